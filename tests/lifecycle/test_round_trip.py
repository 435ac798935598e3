"""Whole-environment snapshots on the stand-in platform: a restored environment replays the same
steps bit for bit, and a rejected tree leaves the environment exactly as it was."""
from __future__ import annotations

import random

import numpy as np
import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider

from .conftest import actions_for, assert_same

STEPS = 16  # several episodes of 5 steps: resets, reset events and interval events all fire


def run(env, actions):
    out = []
    for action in actions:
        obs, rew, terminated, truncated, _ = env.step(action)
        out.append({"obs": obs["policy"].clone(), "rew": rew.clone(), "done": (terminated | truncated).clone()})
    return out


@pytest.mark.parametrize("rich", [False, True], ids=["bare", "events"])
def test_capture_step_restore_step_is_bit_identical(make_env, rich):
    env = make_env(rich=rich)
    actions = actions_for(env, 3 + STEPS)
    run(env, actions[:3])
    provider = IsaacSimSnapshotProvider(env)
    tree = provider.capture()
    first = run(env, actions[3:])
    assert any(bool(step["done"].any()) for step in first)
    provider.restore(tree)
    assert_same(run(env, actions[3:]), first, "second run")
    provider.restore(tree)  # the snapshot is not consumed by a restore
    assert_same(run(env, actions[3:]), first, "third run")


def test_a_restore_brings_back_a_different_episode(make_env):
    env = make_env()
    actions = actions_for(env, 10, seed=3)
    provider = IsaacSimSnapshotProvider(env)
    tree = provider.capture()
    first = run(env, actions)
    run(env, actions_for(env, 7, seed=4))  # elsewhere in time, with other draws and other properties
    provider.restore(tree)
    assert_same(run(env, actions), first)


def test_body_poses_read_right_after_a_restore_are_the_captured_ones():
    # Body poses follow the restored root and joint state when next read, without a step in between.
    from isaaclab.assets import simple_robot_cfg
    from isaaclab.envs import ManagerBasedRLEnv

    from .conftest import lifecycle_env_cfg

    cfg = lifecycle_env_cfg(rich=False)
    cfg.scene.robot = simple_robot_cfg(3, body_parents=[None, "base", "link_1", "link_2"],
                                       body_joints=[None, "joint_0", "joint_1", "joint_2"], joint_axes=(0.0, 1.0, 0.0))
    env = ManagerBasedRLEnv(cfg)
    try:
        env.reset()
        run(env, actions_for(env, 3))
        robot = env.scene["robot"]
        provider = IsaacSimSnapshotProvider(env)
        tree = provider.capture()
        captured = robot.data.body_state_w.clone()
        run(env, actions_for(env, 4, seed=5))
        assert not torch.equal(robot.data.body_state_w, captured)
        provider.restore(tree)
        assert torch.equal(robot.data.body_state_w, captured)
    finally:
        env.close()


def fingerprint(env):
    """Everything a restore could write, read without going through the provider."""
    views = {}
    for name, asset in list(env.scene.articulations.items()) + list(env.scene.propkit.items()):
        view = asset.root_physx_view
        views[name] = {k: v.clone() for k, v in vars(view).items() if isinstance(v, torch.Tensor)}
        views[name]["props"] = {k: v.clone() for k, v in view._props.items()}
    from orvo_engine.lifecycle.state_tree import capture_state_tree

    return {"views": views,
            "scene": env.scene.get_state(is_relative=False),
            "buffers": {k: getattr(env, k).clone() for k in ("episode_length_buf", "reset_buf", "reset_terminated",
                                                             "reset_time_outs", "reward_buf")},
            "counters": (env.common_step_counter, env._sim_step_counter, env.sim._forward_count),
            "components": capture_state_tree(IsaacSimSnapshotProvider(env)._component_roots()),
            "rng": (random.getstate(), np.random.get_state(), torch.random.get_rng_state())}


def _set(path, value):
    def damage(tree):
        node = tree
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value(node[path[-1]]) if callable(value) else value
    return damage


@pytest.mark.parametrize("damage", [
    _set(("rng", "numpy"), ("MT19937", np.zeros(3, dtype=np.uint32), 0, 0, 0.0)),  # the mended check
    _set(("rng", "torch_cpu"), lambda s: s[:-1]),
    _set(("rng", "torch_cuda"), (torch.zeros(1, dtype=torch.uint8),)),
    _set(("environment", "reward_buf"), lambda t: t.double()),
    _set(("components", "actuators"), {}),
    _set(("components", "articulation_data", "robot", "joint_pos"), lambda t: t[:1]),
    _set(("native_properties", "propkit", "crate", "masses"), lambda t: t[..., None]),
    _set(("scene", "rigid_object"), {}),
], ids=["rng-numpy", "rng-torch", "rng-cuda", "buffer-dtype", "components", "component-tensor", "native", "scene"])
def test_a_rejected_tree_leaves_the_environment_exactly_as_it_was(make_env, damage):
    env = make_env()
    provider = IsaacSimSnapshotProvider(env)
    actions = actions_for(env, 6, seed=5)
    run(env, actions[:3])
    tree = provider.capture()
    run(env, actions[3:])
    damage(tree)
    random.seed(1), np.random.seed(1), torch.manual_seed(1)
    before = fingerprint(env)
    with env.sim.record_physics_calls() as log, pytest.raises(SnapshotError):
        provider.restore(tree)
    assert [c.name for c in log if not c.name.startswith("get_")] == []
    after = fingerprint(env)
    assert_same(after, before, "environment")
