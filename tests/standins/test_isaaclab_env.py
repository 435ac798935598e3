"""The stand-in manager-based RL environment, scene and physics views, where backend tests would not
notice a fault of the stand-in itself."""

import types

import pytest
import torch

from isaaclab.assets import RigidObjectCfg
from isaaclab.assets.articulation import simple_robot_cfg
from isaaclab.envs import ManagerBasedRLEnv, ManagerBasedRLEnvCfg, mdp
from isaaclab.managers import (EventTermCfg, ObservationGroupCfg, ObservationTermCfg, RewardTermCfg, SceneEntityCfg,
                               TerminationTermCfg)
from isaaclab.scene import InteractiveSceneCfg
from isaaclab.sim import SimulationCfg

NUM_ENVS = 4


def make_cfg(seed=7, robot=None, **scene_entities):
    scene = InteractiveSceneCfg(num_envs=NUM_ENVS, env_spacing=2.0)
    scene.robot = robot or simple_robot_cfg(3)
    for name, entity in scene_entities.items():
        setattr(scene, name, entity)
    policy = ObservationGroupCfg()
    policy.joint_pos = ObservationTermCfg(func=mdp.joint_pos_rel)
    policy.joint_vel = ObservationTermCfg(func=mdp.joint_vel)
    policy.actions = ObservationTermCfg(func=mdp.last_action)
    return ManagerBasedRLEnvCfg(
        sim=SimulationCfg(dt=0.005, device="cpu"),
        scene=scene,
        decimation=4,
        episode_length_s=0.5,
        observations=types.SimpleNamespace(policy=policy),
        actions=types.SimpleNamespace(
            joint_pos=mdp.JointPositionActionCfg(asset_name="robot", joint_names=[".*"], scale=0.5)),
        rewards=types.SimpleNamespace(
            alive=RewardTermCfg(func=mdp.is_alive, weight=1.0),
            joint_vel=RewardTermCfg(func=mdp.joint_vel_l2, weight=-0.01, params={"asset_cfg": SceneEntityCfg("robot")})),
        terminations=types.SimpleNamespace(time_out=TerminationTermCfg(func=mdp.time_out, time_out=True)),
        events=types.SimpleNamespace(
            reset_joints=EventTermCfg(func=mdp.reset_joints_by_offset, mode="reset",
                                      params={"position_range": (-0.2, 0.2), "velocity_range": (-0.1, 0.1)})),
        seed=seed,
    )


@pytest.fixture
def env():
    env = ManagerBasedRLEnv(cfg=make_cfg())
    yield env
    env.close()


def _rollout(seed, steps=300):
    env = ManagerBasedRLEnv(cfg=make_cfg(seed=seed))
    try:
        env.reset()
        actions = torch.Generator().manual_seed(seed)
        rewards, joint_pos, resets = [], [], 0
        for _ in range(steps):
            action = torch.rand(NUM_ENVS, 3, generator=actions) * 2.0 - 1.0
            obs, reward, terminated, truncated, extras = env.step(action)
            rewards.append(reward.clone())
            joint_pos.append(env.scene["robot"].data.joint_pos.clone())
            resets += int((terminated | truncated).sum())
        return torch.stack(rewards), torch.stack(joint_pos), obs["policy"].clone(), resets, extras
    finally:
        env.close()


def test_rollout_with_resets_is_reproducible_under_a_seed():
    rewards, joint_pos, obs, resets, extras = _rollout(seed=3)
    # 25 steps per episode: 12 episode ends per environment in 300 steps
    assert resets == NUM_ENVS * (300 // 25)
    assert set(extras["log"]) == {"Episode_Reward/alive", "Episode_Reward/joint_vel", "Episode_Termination/time_out"}
    assert torch.isfinite(rewards).all() and torch.isfinite(joint_pos).all()
    assert joint_pos.abs().max() <= 2.0  # the joint limits of the stand-in robot
    assert joint_pos.std() > 0.01  # the joints really move
    again = _rollout(seed=3)
    assert torch.equal(rewards, again[0]) and torch.equal(joint_pos, again[1]) and torch.equal(obs, again[2])
    other = _rollout(seed=4)
    assert not torch.equal(joint_pos, other[1])


def test_step_order_counters_and_spaces(env):
    assert env.max_episode_length == 25 and env.step_dt == pytest.approx(0.02)
    assert list(env.manager_visualizers) == ["action_manager", "observation_manager"]
    assert list(env.single_observation_space.spaces) == ["policy"]
    assert env.single_observation_space["policy"].shape == (9,)
    assert env.single_action_space.shape == (3,) and env.action_space.shape == (NUM_ENVS, 3)
    env.reset()
    extras = env.extras
    for _ in range(24):
        _, reward, _, truncated, out = env.step(torch.zeros(NUM_ENVS, 3))
    assert out is extras and env._sim_step_counter == 24 * 4 and env.common_step_counter == 24
    assert not truncated.any() and (env.episode_length_buf == 24).all()
    assert reward is env.payoffdesk._reward_buf or torch.equal(reward, env.reward_buf)
    log_before = extras.get("log")
    _, _, _, truncated, _ = env.step(torch.zeros(NUM_ENVS, 3))
    assert truncated.all() and (env.episode_length_buf == 0).all()
    assert extras["log"] is not log_before  # replaced by a fresh mapping on every reset


def test_joints_track_position_targets(env):
    env.reset()
    target = torch.tensor([[0.4, -0.3, 0.1]]).repeat(NUM_ENVS, 1)
    for _ in range(20):
        env.step(target / 0.5)  # action scale 0.5, default offset 0
    robot = env.scene["robot"]
    assert torch.allclose(robot.data.joint_pos, target, atol=0.02)
    assert torch.allclose(robot.data.joint_pos_target, target)


def test_physics_view_rows_and_call_log(env):
    robot = env.scene["robot"]
    view = robot.root_physx_view
    with env.sim.record_physics_calls() as log:
        masses = view.get_masses()
        masses[1] += 5.0
        masses[2] += 7.0
        view.set_masses(masses, torch.tensor([1], dtype=torch.int32))
        after = view.get_masses()
        assert torch.equal(after[1], masses[1]) and not torch.equal(after[2], masses[2])
        after.zero_()  # getters hand out copies
        assert view.get_masses().sum() > 0
    assert log is env.scene.physics_call_log
    assert [call.name for call in log] == ["get_masses", "set_masses", "get_masses", "get_masses"]
    assert all(call.view == "robot" for call in log)
    assert torch.equal(log[1].args[1], torch.tensor([1], dtype=torch.int32))
    with pytest.raises(ValueError):
        view.set_masses(masses[:2], torch.tensor([0], dtype=torch.int32))  # values must cover all instances
    with pytest.raises(TypeError):
        view.set_masses(masses, torch.tensor([0.0]))
    # a view configured without some accessors configured without some accessors does not offer them; attributes stay replaceable
    robot_cfg = simple_robot_cfg(3, view_accessors=("masses", "coms"), max_shapes=0)
    small = ManagerBasedRLEnv(cfg=make_cfg(robot=robot_cfg))
    try:
        small_view = small.scene["robot"].root_physx_view
        assert small_view.max_shapes == 0 and not hasattr(small_view, "get_inertias")
        small_view.get_coms = lambda: "patched"
        assert small_view.get_coms() == "patched"
    finally:
        small.close()


def test_physics_calls_are_recorded_only_inside_a_recording_block(env):
    robot = env.scene["robot"]
    view, rows = robot.root_physx_view, robot._ALL_INDICES
    log = env.scene.physics_call_log

    def calls():
        view.set_masses(view.get_masses() + 1.0, rows)
        view.set_dof_position_targets(torch.full((NUM_ENVS, 3), 0.5), rows)
        view.apply_forces_and_torques_at_position(force_data=torch.ones(NUM_ENVS, robot.num_bodies, 3),
                                                  indices=rows)

    for _ in range(3):
        calls()  # a long run keeps no record (and no clone of any tensor it wrote)
    assert log == []
    with env.sim.record_physics_calls() as recorded:
        calls()
        with pytest.raises(RuntimeError, match="recorded already"):
            env.sim.record_physics_calls().__enter__()
    names = ["get_masses", "set_masses", "set_dof_position_targets", "apply_forces_and_torques_at_position"]
    assert recorded is log and [c.name for c in log] == names
    calls()
    assert [c.name for c in log] == names  # kept for inspection, not grown
    with env.sim.record_physics_calls():
        assert log == []  # a new record starts empty


@pytest.mark.parametrize("setter, values, indices, error, message", [
    ("set_masses", None, torch.tensor([1]), TypeError, "indices must be a 1-D int32 tensor, got torch.int64 (1,)."),
    ("set_masses", None, [1], TypeError, "indices must be an integer tensor, got list."),
    ("set_masses", None, torch.tensor([1], dtype=torch.int32, device="meta"), ValueError,
     "indices must be on cpu, got meta."),
    ("set_masses", torch.float64, torch.tensor([1], dtype=torch.int32), TypeError,
     "values must be torch.float32 on cpu, got torch.float64 on cpu."),
    ("set_dof_position_targets", torch.float16, torch.tensor([1], dtype=torch.int32), TypeError,
     "values must be torch.float32 on cpu, got torch.float16 on cpu."),
    ("set_dof_position_targets", None, torch.tensor([[1]], dtype=torch.int32), TypeError,
     "indices must be a 1-D int32 tensor, got torch.int32 (1, 1)."),
], ids=["int64-ids", "list-ids", "ids-elsewhere", "other-dtype", "half-targets", "2d-ids"])
def test_physics_views_refuse_indices_and_values_they_would_have_to_cast(env, setter, values, indices, error,
                                                                         message):
    view = env.scene["robot"].root_physx_view
    getter = {"set_masses": view.get_masses,
              "set_dof_position_targets": lambda: view._pos_target.clone()}[setter]
    before = getter()
    data = before + 1.0 if values is None else (before + 1.0).to(values)
    with pytest.raises(error) as info:
        getattr(view, setter)(data, indices)
    assert str(info.value) == f"{setter}: {message}"
    assert torch.equal(getter(), before)


def test_joint_targets_and_wrenches_reach_the_physics(env):
    robot = env.scene["robot"]
    view = robot.root_physx_view
    with env.sim.record_physics_calls() as log:
        view.set_dof_position_targets(torch.full((NUM_ENVS, 3), 0.5), robot._ALL_INDICES)
    assert [c.name for c in log] == ["set_dof_position_targets"]
    force = torch.zeros(NUM_ENVS, robot.num_bodies, 3)
    force[:, 0, 0] = 10.0
    robot.instantaneous_wrench_composer.add_forces_and_torques(forces=force)
    assert robot.instantaneous_wrench_composer.active
    robot.write_data_to_sim()
    env.sim.step()
    robot.update(env.physics_dt)
    assert not robot.instantaneous_wrench_composer.active  # applied once
    assert (robot.data.root_lin_vel_w[:, 0] > 0).all()


def test_a_command_an_actuator_hands_back_changed_in_place_reaches_the_physics(env):
    from isaaclab.actuators import ImplicitActuator

    class Halving(ImplicitActuator):
        def compute(self, control_action, joint_pos, joint_vel):
            control_action.joint_positions.mul_(0.5)  # the articulation's own target buffer, in place
            return super().compute(control_action, joint_pos, joint_vel)

    robot = env.scene["robot"]
    actuator = robot.actuators["joints"]
    actuator.__class__ = Halving
    robot.set_joint_position_target(torch.full((NUM_ENVS, 3), 0.8))
    robot.write_data_to_sim()
    assert torch.equal(robot.root_physx_view._pos_target, torch.full((NUM_ENVS, 3), 0.4))
    actuator.__class__ = ImplicitActuator
    robot.write_data_to_sim()  # handed back untouched: the target as it is now
    assert torch.equal(robot.root_physx_view._pos_target, torch.full((NUM_ENVS, 3), 0.4))


@pytest.mark.parametrize("order", [[0, 1, 2, 3], [3, 1, 0, 2], [2, 0]], ids=["all", "all-shuffled", "some"])
def test_view_writes_land_on_the_named_rows_however_they_are_named(env, order):
    view = env.scene["robot"].root_physx_view
    before = view.get_masses()
    values = before + torch.arange(1.0, NUM_ENVS + 1)[:, None]
    view.set_masses(values, torch.tensor(order, dtype=torch.int32))
    expected = before.clone()
    expected[order] = values[order]
    assert torch.equal(view.get_masses(), expected)


@pytest.mark.parametrize("rows", [None, [3, 2, 1, 0]], ids=["all", "all-shuffled"])
def test_wrenches_turn_into_the_world_frame_and_a_zero_wrench_clears_them(env, rows):
    robot = env.scene["robot"]
    view = robot.root_physx_view
    env.reset()
    for _ in range(3):  # bodies turned away from the world axes
        env.step(torch.ones(NUM_ENVS, 3))
    indices = robot._ALL_INDICES if rows is None else torch.tensor(rows, dtype=torch.int32)
    force = torch.zeros(NUM_ENVS, robot.num_bodies, 3)
    force[..., 0] = 1.0
    view.apply_forces_and_torques_at_position(force_data=force.view(-1, 3), torque_data=force.view(-1, 3),
                                              position_data=None, indices=indices, is_global=False)
    _, quat, _, _ = view._body_frames()
    from isaaclab.sim.physics import quat_apply
    assert torch.allclose(view._ext_force, quat_apply(quat, force))
    assert torch.allclose(view._ext_torque, quat_apply(quat, force))
    zero = torch.zeros(NUM_ENVS * robot.num_bodies, 3)
    view.apply_forces_and_torques_at_position(force_data=zero, torque_data=zero, position_data=None,
                                              indices=indices, is_global=False)
    assert not view._ext_force.any() and not view._ext_torque.any()


def test_indices_once_found_to_be_every_row_are_looked_at_again_after_a_change(env):
    view = env.scene["robot"].root_physx_view
    before = view.get_masses()
    rows = torch.arange(NUM_ENVS, dtype=torch.int32)
    view.set_masses(before + 1.0, rows)  # every row, in order
    rows.data = torch.tensor([0, 1, 2, 2], dtype=torch.int32)  # new storage, the version counter kept
    view.set_masses(before + 2.0, rows)
    assert torch.equal(view.get_masses()[:3], before[:3] + 2.0) and torch.equal(view.get_masses()[3], before[3] + 1.0)
    rows.copy_(torch.arange(NUM_ENVS, dtype=torch.int32))
    view.set_masses(before + 3.0, rows)
    rows[0] = NUM_ENVS
    with pytest.raises(IndexError, match=r"set_masses: indices must lie in \[0, 4\)"):
        view.set_masses(before + 4.0, rows)
    assert torch.equal(view.get_masses(), before + 3.0)


@pytest.mark.parametrize("values", [[0.0, 0.0], [-0.0, 0.0], [1.0, -1.0], [float("nan"), 0.0], [0.0, float("-inf")],
                                    [1e-45, 0.0], []],
                         ids=["zeros", "negative-zero", "cancelling", "nan", "infinite", "subnormal", "empty"])
def test_views_tell_zero_wrenches_as_any_would(values):
    from isaaclab.sim.physics import _any_nonzero

    tensor = torch.tensor(values, dtype=torch.float32)
    assert _any_nonzero(tensor) is bool(tensor.any())


@pytest.mark.parametrize("row, value, accepted", [
    ((1, 0), float("nan"), False), ((2, 5), float("inf"), False), ((0, 3), float("-inf"), False),
    ((3, slice(3, 7)), 0.0, False), ((3, slice(3, 7)), -0.0, False),
    ((slice(None), slice(0, 7)), 3e38, True),  # the sum of the magnitudes overflows; every value is finite
    ((1, slice(3, 7)), 1e-45, True),  # a subnormal quaternion still names a direction
], ids=["nan", "inf", "minus-inf", "zero-quaternion", "negative-zero-quaternion", "huge", "subnormal-quaternion"])
def test_root_pose_writes_refuse_non_finite_values_and_zero_quaternions(env, row, value, accepted):
    robot = env.scene["robot"]
    view = robot.root_physx_view
    before, before_view = robot.data.root_state_w.clone(), view._root_state.clone()
    pose = before[:, 0:7].clone()
    pose[row] = value
    if accepted:
        robot.write_root_pose_to_sim(pose)
        assert torch.equal(robot.data.root_state_w[:, 0:7], pose) and torch.equal(view._root_state[:, 0:7], pose)
        return
    with pytest.raises(ValueError, match="finite values and a non-zero orientation quaternion"):
        robot.write_root_pose_to_sim(pose)
    assert torch.equal(robot.data.root_state_w, before) and torch.equal(view._root_state, before_view)


def test_scene_reset_to_leaves_the_given_state_as_it_was(env):
    saved = env.scene.get_state(is_relative=True)
    kept = {k: v.clone() for k, v in saved["articulation"]["robot"].items()}
    env.scene.reset_to(saved, is_relative=True)
    for key, value in saved["articulation"]["robot"].items():
        assert torch.equal(value, kept[key]), key


def test_scene_state_round_trip_uses_fresh_tensors(env):
    scene = env.scene
    env.reset()
    for _ in range(3):
        env.step(torch.ones(NUM_ENVS, 3))
    saved = scene.get_state(is_relative=False)
    robot = saved["articulation"]["robot"]
    assert robot["joint_position"] is not scene["robot"].data.joint_pos
    assert saved["rigid_object"] == {}
    snapshot = {k: v.clone() for k, v in robot.items()}
    for _ in range(5):
        env.step(-torch.ones(NUM_ENVS, 3))
    for key, value in robot.items():  # the stored state did not follow the simulation
        assert torch.equal(value, snapshot[key])
    scene.reset_to(saved, is_relative=False)
    again = scene.get_state(is_relative=False)["articulation"]["robot"]
    for key in snapshot:
        assert torch.equal(again[key], snapshot[key]), key
    relative = scene.get_state(is_relative=True)["articulation"]["robot"]["root_pose"]
    assert torch.allclose(relative[:, :3] + scene.env_origins, snapshot["root_pose"][:, :3])
    with pytest.raises(KeyError):
        scene["no_such_entity"]


def test_rigid_objects_live_in_propkit():
    cube = RigidObjectCfg(prim_path="{ENV_REGEX_NS}/Cube", mass=2.0,
                          init_state=RigidObjectCfg.InitialStateCfg(pos=(0.0, 0.0, 1.0)))
    env = ManagerBasedRLEnv(cfg=make_cfg(cube=cube))
    try:
        assert list(env.scene.propkit) == ["cube"] and list(env.scene.articulations) == ["robot"]
        obj = env.scene["cube"]
        assert torch.allclose(obj.data.root_pos_w, env.scene.env_origins + torch.tensor([0.0, 0.0, 1.0]))
        assert not any(name.startswith("get_dof") for name in vars(obj.root_physx_view))
        state = env.scene.get_state()
        assert set(state["rigid_object"]["cube"]) == {"root_pose", "root_velocity"}
    finally:
        env.close()


def _robot_view_state(env):
    robot = env.scene["robot"]
    view = robot.root_physx_view
    return {
        "masses": view.get_masses(), "inertias": view.get_inertias(), "materials": view.get_material_properties(),
        "stiffness": robot.data.joint_stiffness.clone(), "joint_pos": robot.data.joint_pos.clone(),
        "root_state": robot.data.root_state_w.clone(), "force": robot.permanent_wrench_composer.composed_force_as_torch.clone(),
    }


ROBOT = SceneEntityCfg("robot")
STOCK_EVENTS = {
    "materials": (mdp.randomize_rigid_body_material,
                  dict(asset_cfg=ROBOT, static_friction_range=(0.2, 0.4), dynamic_friction_range=(0.1, 0.3),
                       restitution_range=(0.0, 0.1), num_buckets=4, make_consistent=True)),
    "masses": (mdp.randomize_rigid_body_mass, dict(asset_cfg=ROBOT, mass_distribution_params=(0.5, 1.0), operation="add")),
    "stiffness": (mdp.randomize_actuator_gains,
                  dict(asset_cfg=ROBOT, stiffness_distribution_params=(1.5, 2.0), damping_distribution_params=None,
                       operation="scale", distribution="uniform")),
    "joint_pos": (mdp.reset_joints_by_scale, dict(asset_cfg=ROBOT, position_range=(0.0, 0.0), velocity_range=(0.0, 0.0))),
    "root_state": (mdp.reset_root_state_uniform,
                   dict(asset_cfg=ROBOT, pose_range={"x": (1.0, 2.0)}, velocity_range={"y": (0.5, 1.0)})),
    "force": (mdp.apply_external_force_torque, dict(asset_cfg=ROBOT, force_range=(1.0, 2.0), torque_range=(0.0, 0.0))),
}


@pytest.mark.parametrize("changed", list(STOCK_EVENTS))
def test_stock_events_change_what_they_randomise_and_only_the_selected_envs(changed):
    func, params = STOCK_EVENTS[changed]
    cfg = make_cfg()
    cfg.events = types.SimpleNamespace(term=EventTermCfg(func=func, mode="manual", params=params))
    env = ManagerBasedRLEnv(cfg=cfg)
    try:
        robot = env.scene["robot"]
        robot.write_joint_state_to_sim(torch.full((NUM_ENVS, 3), 0.5), torch.zeros(NUM_ENVS, 3))
        before = _robot_view_state(env)
        env.event_manager.apply(mode="manual", env_ids=torch.tensor([1, 3]))
        after = _robot_view_state(env)
        for key in before:
            same_rows = torch.equal(after[key][[0, 2]], before[key][[0, 2]])
            assert same_rows, f"{changed} changed {key} of unselected environments"
            expected_change = key == changed or (changed, key) == ("masses", "inertias")  # inertia follows mass
            assert torch.equal(after[key][[1, 3]], before[key][[1, 3]]) != expected_change, key
    finally:
        env.close()


def test_randomize_prop_by_op_operations():
    from isaaclab.envs.mdp.events import _randomize_prop_by_op

    data = torch.ones(4, 3)
    out = _randomize_prop_by_op(data, (2.0, 2.0), torch.tensor([0, 2]), torch.tensor([1], dtype=torch.int32),
                                operation="add", distribution="uniform")
    assert out is data and data.sum() == 12 + 4 and data[0, 1] == 3.0 and data[1, 1] == 1.0
    _randomize_prop_by_op(data, (0.5, 0.5), torch.arange(4), slice(None), operation="scale", distribution="log_uniform")
    assert torch.allclose(data[3], torch.full((3,), 0.5))
    _randomize_prop_by_op(data, (7.0, 0.0), torch.tensor([3]), slice(None), operation="abs", distribution="gaussian")
    assert torch.equal(data[3], torch.full((3,), 7.0))
    with pytest.raises(NotImplementedError):
        _randomize_prop_by_op(data, (0.0, 1.0), None, slice(None), operation="mul", distribution="uniform")
