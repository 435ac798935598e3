"""Every monitor kind under the real monitor manager, on a stand-in environment whose scene holds the
motion-reference entity fixture: requests built by the configuration builder, steps, a time-out reset
and a round trip of the manager's snapshot state."""
from __future__ import annotations

from types import SimpleNamespace

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from tests.fixtures.reference_entity import make_reference
from tests.fixtures.tiny_env import tiny_env_cfg

NUM_ENVS = 4
REQUESTS = {
    "sampling": {"kind": "MotionReferenceMonitorTerm", "params": {"asset_cfg": SceneEntityCfg("motion_reference")}},
    "base_pos": {"kind": "ShadowingPositionMonitorTerm",
                 "params": {"motion_reference_cfg": SceneEntityCfg("motion_reference")}},
    "base_rot": {"kind": "ShadowingRotationMonitorTerm", "params": {"masking": False}},
    "joint_pos": {"kind": "ShadowingJointPosMonitorTerm",
                  "params": {"robot_cfg": SceneEntityCfg("robot", joint_names=["joint_0", "joint_2"])}},
    "joint_vel": {"kind": "ShadowingJointVelMonitorTerm",
                  "params": {"motion_reference_cfg": SceneEntityCfg("motion_reference", joint_names=["joint_1"])}},
    "link_pos": {"kind": "ShadowingLinkPosMonitorTerm",
                 "params": {"motion_reference_cfg": SceneEntityCfg("motion_reference", body_names=["base"]),
                            "check_at_keyframe_threshold": 0.5}},
    "actuator": {"kind": "ActuatorMonitorTerm", "params": {"asset_cfg": SceneEntityCfg("robot")}},
    "reward": {"kind": "RewardSumMonitorTerm"},
    "joint_ref": {"kind": "ShadowingJointReferenceMonitorTerm",
                  "params": {"reference_cfg": SceneEntityCfg("motion_reference", joint_names=["joint_0", "joint_1"])}},
    "base_ref": {"kind": "ShadowingBasePosMonitorTerm"},
}
TRACKING = ("base_pos", "base_rot", "joint_pos", "joint_vel", "link_pos")


@pytest.fixture
def running(capsys):
    """(env, manager, episode logs): the manager closes episodes first in every reset, as the environment
    runtime does."""
    from isaaclab.envs import ManagerBasedRLEnv
    from orvo_engine_isaacsim.watchboard import Watchboard, build_monitor_cfg

    cfg = tiny_env_cfg(num_envs=NUM_ENVS, num_joints=3)
    # declared in another order than the robot's: the readers re-order by name
    reference = make_reference(NUM_ENVS, 4, ("joint_2", "joint_0", "joint_1"), ("link_2", "base"))
    reference.prim_path = "/World/envs/env_.*/MotionReference"
    cfg.scene.motion_reference = reference
    env = ManagerBasedRLEnv(cfg)
    ctx = SimpleNamespace(spec=SimpleNamespace(scene=SimpleNamespace(
        motion_references=[SimpleNamespace(name="motion_reference")])), params=lambda term: dict(term.params))
    manager = Watchboard(build_monitor_cfg(REQUESTS, ctx), env)
    episodes = []
    platform_reset = env._reset_idx

    def reset_idx(env_ids):
        episodes.append(manager.reset(env_ids, is_episode=True))
        platform_reset(env_ids)

    env._reset_idx = reset_idx
    yield env, manager, episodes
    env.close()


def step(env, manager, gen):
    action = torch.randn(env.num_envs, env.action_manager.total_action_dim, generator=gen)
    env.step(action)
    return manager.update(dt=env.step_dt)


def test_every_kind_steps_resets_and_round_trips_its_state(running, capsys):
    env, manager, episodes = running
    warnings = capsys.readouterr().out.splitlines()
    assert warnings == [f"\x1b[93mWarning: {kind} is designed to work with a single environment. \x1b[0m"
                        for kind in ("ActuatorMonitorTerm", "ShadowingJointReferenceMonitorTerm",
                                     "ShadowingBasePosMonitorTerm")]
    terms = manager.active_terms
    assert list(terms) == list(REQUESTS)
    assert [type(t).__name__ for t in terms.values()] == [r["kind"] for r in REQUESTS.values()]
    # the configuration builder made the reference selectors reference-aware, the manager resolved them
    assert terms["joint_vel"].cfg.params["motion_reference_cfg"].joint_ids == [2]
    assert env.scene["motion_reference"]._main_monitor_full_channel_masks is True

    gen = torch.Generator().manual_seed(0)
    log = step(env, manager, gen)
    assert {key.split("/")[1].split("_")[0] for key in log} >= {"base", "joint", "link", "actuator", "reward"}
    for name in TRACKING:
        error = [k for k in log if k.startswith(f"Step_Monitor/{name}_")]
        assert error and all(type(log[k]) is float for k in error)
    assert float(log["Step_Monitor/reward_rewards"]) == pytest.approx(float(env.payoffdesk._reward_buf.mean()))
    assert log["Step_Monitor/actuator_zeros"] == 0.0
    assert not any(k.startswith("Step_Monitor/sampling_") for k in log)  # no weighted buffer on this entity
    assert "Step_Monitor/base_ref_robot_base_pos_z" in log and "Step_Monitor/joint_ref_joint_vel_ref" in log

    # a snapshot before any episode closed
    before_reset = manager.snapshot_state()
    assert set(before_reset) == set(REQUESTS)
    assert list(before_reset["sampling"]) == ["num_env_reset", "num_motion_reference_exhausted"]
    assert list(before_reset["joint_pos"]) == ["_joint_pos_error", "_joint_pos_error_currently",
                                              "_joint_pos_error_max", "_num_frames_should_reach", "_all_ones"]
    assert list(before_reset["actuator"]) == ["torque_plot_scale", "joint_vel_plot_scale", "joint_power_plot_scale",
                                              "_joint_pos_cmd", "_applied_torque", "_computed_torque",
                                              "_joint_pos_skeleton", "_joint_vel", "_joint_power"]
    assert list(before_reset["reward"]) == ["_reward_buf"]
    logs_at_capture = {name: terms[name].get_log() for name in TRACKING}

    env.scene["motion_reference"]._buffers.validity[3] = False
    while not episodes:  # the tiny task times out after a few steps
        log = step(env, manager, gen)
    episode = episodes[0]
    assert episode["Episode_Monitor/sampling_exhausted_count"] == 1
    assert float(episode["Episode_Monitor/sampling_exhausted_ratio"]) == pytest.approx(1 / NUM_ENVS)
    for name in TRACKING:
        keys = [k for k in episode if k.startswith(f"Episode_Monitor/{name}_")]
        assert keys and all(type(episode[k]) is float for k in keys)
    assert all(hasattr(terms[name], next(k for k in vars(terms[name]) if k.startswith("_episodic_")))
               for name in TRACKING)
    # every environment timed out: one step counted since
    assert all(int(terms[name]._num_frames_should_reach.max()) <= 1 for name in TRACKING)

    # back to the state before the reset: episode values go, accumulators come back
    manager.restore_state(before_reset)
    for name in TRACKING:
        assert not any(k.startswith("_episodic_") for k in vars(terms[name]))
        assert terms[name].get_log() == pytest.approx(logs_at_capture[name], nan_ok=True)
    for name, state in before_reset.items():
        for key, value in state.items():
            live = getattr(terms[name], key)
            if isinstance(value, torch.Tensor):
                assert torch.equal(live, value) and live is not value
            else:
                assert live == value

    # stepping goes on from the restored accumulators, and the reward log follows the reward manager
    counts = {name: terms[name]._num_frames_should_reach.clone() for name in TRACKING}
    log = step(env, manager, gen)
    assert terms["reward"]._reward_buf is not env.payoffdesk._reward_buf
    assert float(log["Step_Monitor/reward_rewards"]) == pytest.approx(float(env.payoffdesk._reward_buf.mean()))
    for name in TRACKING:
        grown = terms[name]._num_frames_should_reach - counts[name]
        assert bool(((grown == 0) | (grown == 1)).all()) and int(grown.sum()) > 0

    # a snapshot with episode values restores them as well
    manager.reset(torch.tensor([0, 1]), is_episode=True)
    with_episodes = manager.snapshot_state()
    assert "_episodic_joint_pos_error" in with_episodes["joint_pos"]
    step(env, manager, gen)
    manager.reset(torch.tensor([2]), is_episode=True)
    manager.restore_state(with_episodes)
    assert terms["joint_pos"]._episodic_joint_pos_error.shape == (2,)
    assert terms["sampling"].num_env_reset == 2
