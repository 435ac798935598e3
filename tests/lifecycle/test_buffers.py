"""The environment's episode buffers and step counters in a snapshot."""
from __future__ import annotations

import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider

from .conftest import NS

ALL_KEYS = ["episode_length_buf", "reset_buf", "reset_terminated", "reset_time_outs", "reward_buf",
            "common_step_counter", "_sim_step_counter"]


def buffers_env(n=4, **overrides):
    env = NS(episode_length_buf=torch.arange(n), reset_buf=torch.zeros(n, dtype=torch.bool),
             reset_terminated=torch.zeros(n, dtype=torch.bool), reset_time_outs=torch.ones(n, dtype=torch.bool),
             reward_buf=torch.linspace(0, 1, n), common_step_counter=7, _sim_step_counter=28)
    for key, value in overrides.items():
        if value is ...:
            delattr(env, key)
        else:
            setattr(env, key, value)
    return env


def test_capture_copies_buffers_and_counters_in_table_order():
    env = buffers_env(common_step_counter=True)
    entry = IsaacSimSnapshotProvider(env)._capture_environment()
    assert list(entry) == ALL_KEYS
    assert entry["common_step_counter"] == 1 and type(entry["common_step_counter"]) is int
    assert entry["reward_buf"] is not env.reward_buf and torch.equal(entry["reward_buf"], env.reward_buf)
    env.episode_length_buf += 5  # a later step leaves the captured entry alone
    assert torch.equal(entry["episode_length_buf"], torch.arange(4))


@pytest.mark.parametrize("overrides, missing", [
    ({"reward_buf": {"task": torch.zeros(4)}}, "reward_buf"),  # multi-group rewards: not a tensor
    ({"reset_buf": ...}, "reset_buf"),
    ({"_sim_step_counter": ...}, "_sim_step_counter"),
])
def test_absent_or_non_tensor_attributes_have_no_key(overrides, missing):
    entry = IsaacSimSnapshotProvider(buffers_env(**overrides))._capture_environment()
    assert list(entry) == [k for k in ALL_KEYS if k != missing]


def _replace(key, value):
    def damage(entry):
        entry[key] = value
    return damage


def _drop(key):
    def damage(entry):
        del entry[key]
    return damage


@pytest.mark.parametrize("damage, message", [
    (_drop("reward_buf"), "Isaac environment buffer schema changed."),
    (_replace("extra", 1), "Isaac environment buffer schema changed."),
    (_replace("reset_buf", [False] * 4), "Isaac environment field reset_buf is not a tensor."),
    (_replace("episode_length_buf", torch.zeros(8, dtype=torch.long)),
     "Isaac environment field episode_length_buf is incompatible."),
    (_replace("reward_buf", torch.zeros(4, dtype=torch.float64)),
     "Isaac environment field reward_buf is incompatible."),
    (_replace("common_step_counter", torch.tensor([3])),
     "Isaac environment field common_step_counter is not an integer."),
    (_replace("_sim_step_counter", 2.0), "Isaac environment field _sim_step_counter is not an integer."),
])
def test_validation_rejects_with_the_first_failing_field(damage, message):
    provider = IsaacSimSnapshotProvider(buffers_env())
    entry = provider._capture_environment()
    damage(entry)
    with pytest.raises(SnapshotError) as info:
        provider._validate_environment(entry)
    assert str(info.value) == message


def test_a_reward_mapping_on_either_side_is_a_schema_change():
    with_tensor = IsaacSimSnapshotProvider(buffers_env())
    with_groups = IsaacSimSnapshotProvider(buffers_env(reward_buf={"task": torch.zeros(4)}))
    for source, target in ((with_tensor, with_groups), (with_groups, with_tensor)):
        with pytest.raises(SnapshotError, match="^Isaac environment buffer schema changed.$"):
            target._validate_environment(source._capture_environment())


def test_values_are_not_checked_and_a_negative_counter_passes():
    provider = IsaacSimSnapshotProvider(buffers_env())
    entry = provider._capture_environment()
    entry["reward_buf"] = torch.full((4,), float("nan"))
    entry["common_step_counter"] = -3
    provider._validate_environment(entry)
    provider._restore_environment(entry)
    assert provider.env.common_step_counter == -3


def test_restore_writes_in_place_and_can_repeat():
    env = buffers_env()
    provider = IsaacSimSnapshotProvider(env)
    entry = provider._capture_environment()
    held = {k: getattr(env, k) for k in ALL_KEYS[:5]}
    for _ in range(2):
        for key in ALL_KEYS[:5]:
            getattr(env, key).zero_() if getattr(env, key).dtype != torch.bool else getattr(env, key).fill_(True)
        env.common_step_counter, env._sim_step_counter = 100, 400
        provider._restore_environment(entry)
        for key, buffer in held.items():
            assert getattr(env, key) is buffer and torch.equal(buffer, entry[key])
            assert buffer.data_ptr() != entry[key].data_ptr()  # never shared with the snapshot
        assert (env.common_step_counter, env._sim_step_counter) == (7, 28)


def test_restore_takes_the_kind_from_the_live_attribute():
    env = buffers_env()
    provider = IsaacSimSnapshotProvider(env)
    provider._restore_environment({"common_step_counter": True, "reward_buf": torch.ones(4, dtype=torch.float64)})
    assert env.common_step_counter == 1 and type(env.common_step_counter) is int
    assert env.reward_buf.dtype == torch.float32 and torch.equal(env.reward_buf, torch.ones(4))
