"""RewardSumMonitorTerm: mean reward of the latest step, per reward group."""
from __future__ import annotations

import math

import torch

from tests.fixtures.monitor_env import make_env

KIND = "RewardSumMonitorTerm"


def test_single_reward_manager(make_term):
    env = make_env(2)
    term = make_term(KIND, env)
    assert term._reward_buf is env.payoffdesk._reward_buf
    env.payoffdesk._reward_buf[:] = torch.tensor([1.0, 3.0])
    log = term.get_log()
    assert list(log) == ["rewards"] and log["rewards"].dim() == 0 and float(log["rewards"]) == 2.0
    term.update(dt=0.02)
    term.reset_idx(torch.tensor([0]))
    assert term.get_log(is_episode=True) == {}
    env.payoffdesk._reward_buf[:] = torch.tensor([float("nan"), 3.0])  # a new compute, nothing done by the term
    assert math.isnan(float(term.get_log()["rewards"]))


def test_reward_groups(make_term):
    groups = {"task": torch.tensor([1.0, 3.0]), "style": torch.tensor([0.5, 0.5])}
    env = make_env(2, reward_buf=groups)
    term = make_term(KIND, env)
    log = term.get_log()
    assert list(log) == ["task", "style"] and [float(v) for v in log.values()] == [2.0, 0.5]
    assert term.get_log(is_episode=True) == {}


def test_the_log_follows_the_reward_manager_after_its_buffer_was_rebound(make_term):
    # what a snapshot restore does to the term's attribute: a copy the manager no longer writes
    env = make_env(2)
    term = make_term(KIND, env)
    term._reward_buf = env.payoffdesk._reward_buf.clone()
    env.payoffdesk._reward_buf[:] = torch.tensor([2.0, 4.0])
    assert float(term.get_log()["rewards"]) == 3.0
