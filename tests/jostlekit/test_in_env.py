"""Stock event terms built by the registered builders, run by the stand-in event manager of a small
environment (the manager checks each configuration against its function's parameters)."""
import pytest

jostlekit = pytest.importorskip("orvo_engine_isaacsim.jostlekit")
plugin = pytest.importorskip("orvo_engine_isaacsim.plugin")
torch = pytest.importorskip("torch")

from isaaclab.envs import ManagerBasedRLEnv  # noqa: E402
from orvo_api.spec.mdp import EntityRef, EventTermSpec  # noqa: E402
from orvo_engine.compile import CompileCtx  # noqa: E402

from tests.fixtures.tiny_env import NS, tiny_env_cfg  # noqa: E402

ROBOT = EntityRef("robot")
EVENTS = {
    "friction": ("_randomize_friction", "startup",
                 {"static_friction_range": (0.6, 0.9), "num_buckets": 4}),
    "mass": ("_randomize_body_mass", "startup", {"add_range": (-0.1, 0.1), "operation": "add"}),
    "inertia": ("_randomize_body_inertia", "startup", {"add_range": (0.9, 1.1), "operation": "scale"}),
    "gains": ("_randomize_actuator_gains", "startup",
              {"stiffness_range": (0.9, 1.1), "damping_range": (0.9, 1.1), "operation": "scale"}),
    "wrench": ("_apply_external_force_torque", "reset", {"force_range": (-1.0, 1.0), "torque_range": (0.0, 0.0)}),
    "root": ("_reset_root_state_uniform", "reset", {"pose_range": {"x": (-0.1, 0.1)}, "velocity_range": {}}),
    "scale": ("_reset_joints_by_scale", "reset", {"position_range": (0.9, 1.1), "velocity_range": (0.0, 0.0)}),
    "offset": ("_reset_joints_by_offset", "reset", {"position_range": (-0.1, 0.1), "velocity_range": (0.0, 0.0)}),
    "push": ("_push_by_setting_velocity", "interval", {"velocity_range": {"x": (-0.5, 0.5)}}),
}


@pytest.fixture
def ctx():
    plugin.register()  # the framework builds selectors through the plugin's entity binding
    profile = {"friction_dr": {"dynamic_friction_range": (0.4, 0.6), "restitution_range": (0.0, 0.1),
                               "num_buckets": 2}}
    return CompileCtx(engine="isaacsim", spec=None, resolution=None, profile=profile, num_envs=2, device="cpu")


def test_stock_events_build_and_run_in_the_environment(ctx):
    events = {}
    for name, (builder, mode, params) in EVENTS.items():
        spec = EventTermSpec(func=builder[1:], mode=mode, target=ROBOT, params=params,
                             interval_range_s=(0.01, 0.02) if mode == "interval" else None)
        events[name] = getattr(jostlekit, builder)(spec, ctx)
    assert events["friction"].params["num_buckets"] == 4           # the term wins over the profile
    assert events["friction"].params["dynamic_friction_range"] == (0.4, 0.6)

    cfg = tiny_env_cfg(num_envs=2)
    cfg.events = NS(**events)
    env = ManagerBasedRLEnv(cfg)
    try:
        assert env.event_manager.active_terms == {
            "startup": ["friction", "mass", "inertia", "gains"],
            "reset": ["wrench", "root", "scale", "offset"],
            "interval": ["push"]}
        for _ in range(6):
            env.step(torch.zeros(env.num_envs, 3))
    finally:
        env.close()


def _within(values, low, high):
    return bool(((values >= low - 1e-6) & (values <= high + 1e-6)).all())


def _view(env):
    return env.scene["robot"].root_physx_view


# One event per environment, and what it must have changed: (the state read before, after) -> check.
EFFECTS = {
    "friction": (lambda env: _view(env).get_material_properties()[..., 0],
                 lambda before, after: _within(after, 0.6, 0.9)),
    "mass": (lambda env: _view(env).get_masses() - env.scene["robot"].data.default_mass.cpu(),
             lambda before, after: _within(after, -0.1, 0.1) and bool(after.ne(0).any())),
    "inertia": (lambda env: _view(env).get_inertias() / env.scene["robot"].data.default_inertia.cpu(),
                lambda before, after: _within(after[after.isfinite()], 0.9, 1.1) and bool(after[after.isfinite()].ne(1).any())),
    "gains": (lambda env: env.scene["robot"].data.joint_stiffness / env.scene["robot"].data.default_joint_stiffness,
              lambda before, after: _within(after, 0.9, 1.1) and bool(after.ne(1).any())),
    "root": (lambda env: env.scene["robot"].data.root_pos_w[:, 0] - env.scene.env_origins[:, 0],
             lambda before, after: _within(after, -0.1, 0.1) and not torch.equal(after, before)),
    "scale": (lambda env: env.scene["robot"].data.joint_pos / env.scene["robot"].data.default_joint_pos,
              lambda before, after: _within(after[after.isfinite()], 0.9, 1.1) and not torch.equal(after, before)),
    "offset": (lambda env: env.scene["robot"].data.joint_pos - env.scene["robot"].data.default_joint_pos,
               lambda before, after: _within(after, -0.1, 0.1) and bool(after.ne(0).any())),
    "wrench": (lambda env: env.scene["robot"].permanent_wrench_composer.composed_force_as_torch.clone(),
               lambda before, after: _within(after, -1.0, 1.0) and bool(after.ne(0).any())),
    "push": (lambda env: env.scene["robot"].data.root_lin_vel_w[:, 0].clone(),
             lambda before, after: not torch.equal(after, before)),
}


@pytest.mark.parametrize("name", list(EVENTS))
def test_each_stock_event_changes_what_it_randomises(ctx, name):
    builder, mode, params = EVENTS[name]
    spec = EventTermSpec(func=builder[1:], mode=mode, target=ROBOT, params=params,
                         interval_range_s=(0.01, 0.02) if mode == "interval" else None)
    cfg = tiny_env_cfg(num_envs=8)
    cfg.events = NS(**{name: getattr(jostlekit, builder)(spec, ctx)})
    torch.manual_seed(3)
    env = ManagerBasedRLEnv(cfg)
    try:
        read, changed = EFFECTS[name]
        before = read(env).clone()
        if mode == "reset":
            env.event_manager.apply(mode="reset", env_ids=torch.arange(env.num_envs))
        elif mode == "interval":
            for _ in range(4):
                env.step(torch.zeros(env.num_envs, 3))
        after = read(env)
        assert changed(before, after), (name, before, after)
    finally:
        env.close()


def test_own_events_build_and_run_in_the_environment(ctx):
    from isaaclab.sensors import RayCasterCfg

    specs = {
        "defaults": ("_randomize_joint_default", "startup", {"range": (0.05, 0.1)}),
        "bias": ("_randomize_encoder_bias", "reset", {"bias_range": (-0.02, 0.02)}),
        "com": ("_randomize_base_com", "startup", {"com_range": {"z": (0.01, 0.02)}}),
        "rays": ("_randomize_ray_offsets", "startup",
                 {"sensor_name": "lidar", "offset_pose_ranges": {"z": (0.1, 0.2), "yaw": (0.5, 0.5)}}),
    }
    events = {name: getattr(jostlekit, builder)(
        EventTermSpec(func=builder[1:], mode=mode, target=ROBOT, params=params), ctx)
        for name, (builder, mode, params) in specs.items()}
    assert events["defaults"].func is jostlekit.randomize_default_joint_pos

    cfg = tiny_env_cfg(num_envs=2)
    cfg.scene.lidar = RayCasterCfg(prim_path="{ENV_REGEX_NS}/Robot/base",
                                   ray_starts=[(0.0, 0.0, 0.0), (0.1, 0.0, 0.0)],
                                   ray_directions=[(1.0, 0.0, 0.0), (0.0, 1.0, 0.0)])
    cfg.events = NS(**events)
    env = ManagerBasedRLEnv(cfg)  # "startup" events run while the environment is built
    try:
        robot, lidar = env.scene["robot"], env.scene["lidar"]
        nominal = robot.data.default_joint_pos_nominal
        shift = robot.data.default_joint_pos - nominal
        assert bool(((shift >= 0.05) & (shift <= 0.1)).all())
        # The platform action's offsets follow the new defaults.
        assert torch.allclose(env.action_manager.get_term("joint_pos")._offset, robot.data.default_joint_pos)
        assert bool((lidar.ray_starts[..., 2] >= 0.1).all())
        assert torch.allclose(lidar.ray_directions[:, 0, :2], torch.tensor([0.8776, 0.4794]).expand(2, 2), atol=1e-4)
        coms_z = robot.root_physx_view.get_coms()[..., 2]
        assert bool(((coms_z >= 0.01) & (coms_z <= 0.02)).all())
        env.reset()
        bias = robot.data.encoder_bias
        assert bias.shape == (2, 3) and bias.abs().max() <= 0.02 and bias.abs().sum() > 0
        for _ in range(3):
            env.step(torch.zeros(env.num_envs, 3))
    finally:
        env.close()
