"""A bare environment and small reward terms for the multi-group reward manager."""
from __future__ import annotations

import types

import pytest
import torch

from isaaclab.managers import ManagerTermBase, RewardTermCfg

NUM_ENVS = 4


def make_env(num_envs=NUM_ENVS, max_episode_length_s=10.0, lengths=None):
    lengths = torch.arange(1, num_envs + 1) if lengths is None else torch.as_tensor(lengths)
    return types.SimpleNamespace(num_envs=num_envs, device="cpu", scene={},
                                 max_episode_length_s=max_episode_length_s, episode_length_buf=lengths)


@pytest.fixture
def env():
    return make_env()


def const(value, weight=1.0, calls=None):
    """A reward term whose function gives `value` in every environment (and counts its calls)."""

    def func(env):
        if calls is not None:
            calls.append(func)
        return torch.full((env.num_envs,), float(value))

    return RewardTermCfg(func=func, weight=weight)


def per_env(values, weight=1.0):
    return RewardTermCfg(func=lambda env: torch.as_tensor(values, dtype=torch.float32), weight=weight)


class Counter(ManagerTermBase):
    """A class-based reward term that records its resets in `cfg.params["journal"]`."""

    def __call__(self, env, journal):
        return torch.ones(env.num_envs)

    def reset(self, env_ids=None):
        self.cfg.params["journal"].append((self, env_ids))


def group(**entries):
    return types.SimpleNamespace(**entries)


@pytest.fixture
def pd():
    from orvo_engine_isaacsim import payoffdesk

    return payoffdesk


@pytest.fixture
def cfgs():
    from orvo_engine_isaacsim import payoffdesk_cfg

    return payoffdesk_cfg
