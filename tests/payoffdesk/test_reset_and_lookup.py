"""The multi-group reward manager: reset and episode log, term lookup, summary and live view."""
from __future__ import annotations

import math

import pytest
import torch

from isaaclab.managers import RewardTermCfg
from tests.fixtures.reward_env import Counter, const, group, make_env

KEYS = ("/max_episode_len_s", "/sum", "/timestep")


def manager_with_sums(pd, env, sums, **groups):
    """A manager whose episode sums are set directly: {key: per-environment values}."""
    manager = pd.MultiPayoffdesk(groups, env)
    for key, values in sums.items():
        manager._episode_sums[key][:] = torch.as_tensor(values, dtype=torch.float32)
    return manager


def test_reset_logs_three_means_per_term_in_order_and_zeroes_the_rows(pd):
    env = make_env(max_episode_length_s=10.0, lengths=[2, 4, 5, 8])
    manager = manager_with_sums(pd, env, {"task_alive": [2.0, 4.0, 6.0, 8.0], "style_x": [1.0, 1.0, 1.0, 1.0]},
                                task=group(alive=const(1.0)), style=group(x=const(1.0)))
    log = manager.reset([0, 2])
    assert list(log) == [f"Episode_Reward/{k}{suffix}" for k in ("task_alive", "style_x") for suffix in KEYS]
    assert log["Episode_Reward/task_alive/sum"].item() == pytest.approx(4.0)
    assert log["Episode_Reward/task_alive/max_episode_len_s"].item() == pytest.approx(0.4)
    assert log["Episode_Reward/task_alive/timestep"].item() == pytest.approx((2.0 / 2 + 6.0 / 5) / 2)
    assert all(value.dim() == 0 for value in log.values())
    assert torch.equal(manager._episode_sums["task_alive"], torch.tensor([0.0, 4.0, 0.0, 8.0]))


def test_reset_without_ids_covers_every_environment_and_hands_terms_a_plain_sequence(pd, env):
    journal = []
    counted = RewardTermCfg(func=Counter, weight=1.0, params={"journal": journal})
    manager = manager_with_sums(pd, env, {"t_a": [1.0, 2.0, 3.0, 4.0]}, t=group(a=const(1.0), c=counted))
    log = manager.reset()
    assert log["Episode_Reward/t_a/sum"].item() == pytest.approx(2.5)
    assert torch.equal(manager._episode_sums["t_a"], torch.zeros(4))
    (term, ids), = journal
    assert ids == [0, 1, 2, 3] and type(ids) is list


def test_reset_before_the_first_step_counts_the_episode_as_one_step(pd):
    env = make_env(lengths=[0, 2, 0, 1])
    manager = manager_with_sums(pd, env, {"t_a": [3.0, 4.0, 0.0, 1.0]}, t=group(a=const(1.0)))
    log = manager.reset([0, 1])
    assert log["Episode_Reward/t_a/timestep"].item() == pytest.approx((3.0 / 1 + 4.0 / 2) / 2)
    assert all(math.isfinite(value.item()) for value in log.values())


@pytest.mark.parametrize("empty", [[], torch.tensor([], dtype=torch.long)])
def test_reset_of_no_environment_logs_nothing_but_still_resets_class_terms(pd, env, empty):
    journal = []
    counted = RewardTermCfg(func=Counter, weight=1.0, params={"journal": journal})
    manager = manager_with_sums(pd, env, {"t_a": [1.0, 2.0, 3.0, 4.0]}, t=group(a=const(1.0), c=counted))
    assert manager.reset(empty) == {}
    assert torch.equal(manager._episode_sums["t_a"], torch.tensor([1.0, 2.0, 3.0, 4.0]))
    assert journal[0][1] is empty if torch.is_tensor(empty) else journal[0][1].tolist() == []


def test_reset_without_terms_returns_an_empty_log(pd):
    env = make_env()
    del env.episode_length_buf                                # never read
    assert pd.MultiPayoffdesk({}, env).reset([0]) == {}


def test_sum_equals_the_spread_log_times_the_longest_episode(pd):
    env = make_env(max_episode_length_s=7.5)
    manager = manager_with_sums(pd, env, {"t_a": [0.3, 0.9, 1.7, 2.2]}, t=group(a=const(1.0)))
    log = manager.reset(torch.tensor([1, 3]))
    assert log["Episode_Reward/t_a/sum"].item() == pytest.approx(
        log["Episode_Reward/t_a/max_episode_len_s"].item() * 7.5)


def test_class_terms_reset_group_by_group_after_the_whole_log(pd, env):
    journal = []

    def counted():
        return RewardTermCfg(func=Counter, weight=1.0, params={"journal": journal})

    first, second, third = counted(), counted(), counted()
    manager = pd.MultiPayoffdesk({"g1": group(x=first, y=const(1.0), z=second), "g2": group(w=third)}, env)
    manager.compute(0.1)

    def failing_reset(env_ids=None):
        assert all(torch.equal(s, torch.zeros(4)) for s in manager._episode_sums.values())
        raise RuntimeError("term reset failed")

    third.func.reset = failing_reset
    with pytest.raises(RuntimeError, match="term reset failed"):
        manager.reset([0, 1, 2, 3])
    assert [entry[0] for entry in journal] == [first.func, second.func]


@pytest.mark.parametrize("ids, kind", [
    ([9], IndexError),
    ([-1], IndexError),                            # not the last environment
    (torch.zeros(4, dtype=torch.bool), TypeError),  # not a mask
    ([0.0], TypeError),
])
def test_bad_ids_are_refused_before_anything_is_reset(pd, env, ids, kind):
    journal = []
    counted = RewardTermCfg(func=Counter, weight=1.0, params={"journal": journal})
    manager = manager_with_sums(pd, env, {"t_a": [1.0, 2.0, 3.0, 4.0]}, t=group(a=const(1.0), c=counted))
    with pytest.raises(kind, match="env_ids"):
        manager.reset(ids)
    assert torch.equal(manager._episode_sums["t_a"], torch.tensor([1.0, 2.0, 3.0, 4.0])) and journal == []


def test_a_tuple_of_ids_selects_environments(pd, env):
    manager = manager_with_sums(pd, env, {"t_a": [1.0, 2.0, 3.0, 4.0]}, t=group(a=const(1.0)))
    assert manager.reset((0, 2))["Episode_Reward/t_a/sum"].item() == pytest.approx(2.0)
    assert torch.equal(manager._episode_sums["t_a"], torch.tensor([0.0, 2.0, 0.0, 4.0]))


@pytest.fixture
def lookup(pd, env):
    return pd.MultiPayoffdesk({"task": group(alive=const(1.0), track=const(2.0)), "style": group(alive=const(3.0))},
                              env)


def test_term_lookup_defaults_to_the_first_group_and_returns_the_stored_object(lookup):
    names = lookup._MultiPayoffdesk__group_term_cfgs
    assert lookup.get_term_cfg("alive") is names["task"][0]
    assert lookup.get_term_cfg("alive", "style") is names["style"][0]
    assert lookup.get_term_cfg(term_name="track", group_name="task") is names["task"][1]


@pytest.mark.parametrize("args, message", [
    (("track", "style"), "Term 'track' not found in group 'style'."),
    (("alive", "nowhere"), "Group 'nowhere' not found."),
    (("missing",), "Term 'missing' not found in group 'task'."),
])
def test_term_lookup_errors_name_what_is_missing(lookup, args, message):
    with pytest.raises(ValueError) as err:
        lookup.get_term_cfg(*args)
    assert str(err.value) == message


def test_term_lookup_without_groups_has_no_first_group(pd, env):
    with pytest.raises(IndexError):
        pd.MultiPayoffdesk({}, env).get_term_cfg("alive")


def test_summary_lists_every_term_with_one_running_index(pd, env):
    manager = pd.MultiPayoffdesk({"task": group(a=const(1.0, 2.0), b=const(1.0, -0.5)),
                                  "style": group(c=const(1.0), d=const(1.0, 0.0), e=const(1.0, 3))}, env)
    assert str(manager) == """\
<MultiPayoffdesk> contains 2 active groups.
and 5 active reward terms.
+-------------------------------+
|   Active Reward Group Terms   |
+-------+-------+------+--------+
| Index | Group | Name | Weight |
+-------+-------+------+--------+
|   0   | task  |  a   |    2.0 |
|   1   | task  |  b   |   -0.5 |
|   2   | style |  c   |    1.0 |
|   3   | style |  d   |    0.0 |
|   4   | style |  e   |      3 |
+-------+-------+------+--------+
"""


def test_live_view_gives_the_latest_weighted_values(pd, env):
    manager = pd.MultiPayoffdesk({"task": group(alive=const(0.5, 2.0), off=const(1.0, 0.0)),
                                  "style": group(x=const(-1.0, 1.5))}, env)
    assert manager.get_active_iterable_terms(0) == [("task-alive", [0.0]), ("task-off", [0.0]), ("style-x", [0.0])]
    manager.compute(0.02)
    view = manager.get_active_iterable_terms(2)
    assert view == [("task-alive", [1.0]), ("task-off", [0.0]), ("style-x", [-1.5])]
    assert all(type(values[0]) is float for _, values in view)
    for outside in (4, -1):
        with pytest.raises(IndexError, match="env_idx"):
            manager.get_active_iterable_terms(outside)
    for env_idx, kind in [(None, "NoneType"), (1.0, "float"), (True, "bool"), (torch.tensor([0, 1]), "Tensor")]:
        with pytest.raises(TypeError) as info:
            manager.get_active_iterable_terms(env_idx)
        assert str(info.value) == f"get_active_iterable_terms() env_idx must be an environment index (int), not {kind}."
