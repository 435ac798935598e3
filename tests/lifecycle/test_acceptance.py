"""A compiled portable task (multi-group rewards, a monitor, the randomly delayed action, reset and
interval events) snapshotted through the framework's lifecycle service: after a restore the same
actions give bit-identical observations, rewards, dones and monitor logs."""
from __future__ import annotations

import importlib.util

import pytest
import torch

from tests.fixtures.tiny_task import tiny_task

from .conftest import assert_same

NEEDED = ("adapter", "terms", "env", "trainshell", "actions", "jostlekit", "payoffdesk", "payoffdesk_cfg",
          "watchboard", "watchbasis", "watchlets")
NUM_ENVS, BEFORE, AFTER = 4, 5, 24


def _built(name):
    spec = importlib.util.find_spec(f"orvo_engine_isaacsim.{name}")
    return spec is not None and str(spec.origin or "").endswith(".so")


pytestmark = pytest.mark.skipif(not all(map(_built, NEEDED)), reason="the environment's neighbours are not built")


def _copy(value):
    if isinstance(value, torch.Tensor):
        return value.clone()
    if isinstance(value, dict):
        return {k: _copy(v) for k, v in value.items()}
    return value


def _nan_safe(record):
    """NaN != NaN: compare logged floats by their text."""
    return {k: (repr(v) if isinstance(v, float) else v) for k, v in record.items()}


@pytest.mark.parametrize("payoffdesk", ["multi", "single"])
def test_restored_environment_replays_observations_rewards_dones_and_monitor_logs(payoffdesk):
    from orvo_engine_isaacsim import plugin
    from orvo_engine_isaacsim.adapter import IsaacSimAdapter

    plugin.register()
    spec = tiny_task(profile={"payoffdesk": payoffdesk}, action_params={"delay_range": (1, 3)},
                     monitors={"reward_sum": {"kind": "RewardSumMonitorTerm"}}, portable_event=True,
                     class_reward=True, episode_length_s=0.2)
    env = IsaacSimAdapter().compile(spec, num_envs=NUM_ENVS, device="cpu").env_factory()
    wrapper = IsaacSimAdapter.wrap_for_rl(env)
    try:
        g = torch.Generator().manual_seed(7)
        actions = [torch.rand(NUM_ENVS, wrapper.num_actions, generator=g) * 2 - 1 for _ in range(BEFORE + AFTER)]
        for action in actions[:BEFORE]:
            wrapper.step(action)
        tree = env.lifecycle.capture()
        assert "watchboard" in tree["components"] and "payoffdesk" in tree["components"]

        def run():
            out = []
            for action in actions[BEFORE:]:
                obs, rewards, dones, extras = wrapper.step(action)
                step = {"obs": obs.clone(), "critic": extras["observations"]["critic"].clone(),
                        "rewards": rewards.clone(), "dones": dones.clone(),
                        "monitor": _nan_safe(_copy(extras["step"]))}
                if dones.any():  # the episode log belongs to the steps that reset something
                    step["episode"] = _nan_safe(_copy(extras["log"]))
                out.append(step)
            return out

        first = run()
        assert sum("episode" in step for step in first) >= 2
        env.lifecycle.restore(tree)
        assert_same(run(), first, "after restore")
    finally:
        wrapper.close()
