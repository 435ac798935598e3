"""Snapshot state of the monitor manager: capture and checked restore of the terms' plain attributes."""
from __future__ import annotations

import pytest
import torch

from tests.watchboard.conftest import make_env

TERM_SET = "Monitor snapshot terms do not match the active configuration."


@pytest.fixture
def state_term(wb):
    class StateTerm(wb.MonitorTerm):
        def __init__(self, cfg, env):
            super().__init__(cfg, env)
            self.acc = torch.zeros(env.num_envs)
            self.ratio = 0.5
            self.count = 3
            self.active = True
            self.names = ["a", "b"]
            self.nothing = None

        def update(self, dt):
            self.acc += dt
            self.count += 1

        def reset_idx(self, env_ids):
            self._episodic_joint_pos_error = self.acc[env_ids].clone()

        def get_log(self, is_episode=False):
            return {}

    return StateTerm


@pytest.fixture
def manager(wb, env, state_term):
    return wb.Watchboard({"joint_err": wb.MonitorTermCfg(func=state_term),
                          "base_err": wb.MonitorTermCfg(func=state_term)}, env)


def test_capture_takes_tensors_and_plain_numbers_only(manager):
    state = manager.snapshot_state()
    assert list(state) == ["joint_err", "base_err"]
    term_state = state["joint_err"]
    assert list(term_state) == ["acc", "ratio", "count", "active"]
    assert (term_state["ratio"], term_state["count"], term_state["active"]) == (0.5, 3, True)
    term = manager.active_terms["joint_err"]
    assert term_state["acc"] is not term.acc and term_state["acc"].data_ptr() != term.acc.data_ptr()


def test_captured_tensor_is_detached(manager):
    term = manager.active_terms["joint_err"]
    term.acc = torch.ones(4, requires_grad=True) * 2
    captured = manager.snapshot_state()["joint_err"]["acc"]
    assert not captured.requires_grad and captured.grad_fn is None and torch.equal(captured, term.acc.detach())


def test_restore_brings_back_captured_values_as_fresh_copies(manager):
    state = manager.snapshot_state()
    term = manager.active_terms["joint_err"]
    manager.update(dt=0.5)
    term.names.append("c")
    term.nothing = "kept"
    manager.restore_state(state)
    assert torch.equal(term.acc, torch.zeros(4)) and term.count == 3
    assert term.names == ["a", "b", "c"] and term.nothing == "kept"   # not captured: left alone
    term.acc += 1.0                                                    # the snapshot is not shared
    assert torch.equal(state["joint_err"]["acc"], torch.zeros(4))
    manager.restore_state(state)
    assert torch.equal(term.acc, torch.zeros(4))


def test_restored_tensors_land_on_the_manager_device(wb, state_term):
    manager = wb.Watchboard({"t": wb.MonitorTermCfg(func=state_term)}, make_env(device="meta"))
    state = manager.snapshot_state()
    state["t"]["acc"] = torch.ones(4)
    manager.restore_state(state)
    assert manager.active_terms["t"].acc.device.type == "meta"


def test_episode_results_absent_from_the_state_are_removed(manager):
    state = manager.snapshot_state()                        # before any episode ended
    manager.reset([0, 1], is_episode=True)
    term = manager.active_terms["joint_err"]
    term.extra = "kept"
    assert hasattr(term, "_episodic_joint_pos_error")
    manager.restore_state(state)
    assert not hasattr(term, "_episodic_joint_pos_error")
    assert term.extra == "kept"                             # not episodic: kept


def test_episode_results_in_the_state_are_restored(manager):
    manager.reset([0, 1], is_episode=True)
    state = manager.snapshot_state()
    assert "_episodic_joint_pos_error" in state["joint_err"]
    del manager.active_terms["joint_err"]._episodic_joint_pos_error
    manager.restore_state(state)
    assert manager.active_terms["joint_err"]._episodic_joint_pos_error.shape == (2,)


def test_term_order_does_not_matter(manager):
    state = manager.snapshot_state()
    manager.update(dt=0.5)
    manager.restore_state(dict(reversed(list(state.items()))))
    for name in ("joint_err", "base_err"):
        term = manager.active_terms[name]
        assert torch.equal(term.acc, torch.zeros(4)) and term.count == 3


@pytest.mark.parametrize("names", [["joint_err"], ["joint_err", "base_err", "extra"], ["joint_err", "other"]])
def test_a_different_term_set_is_refused(manager, names):
    state = {name: {} for name in names}
    with pytest.raises(ValueError, match=TERM_SET):
        manager.restore_state(state)


def test_manager_without_terms_round_trips_an_empty_state(wb, env):
    manager = wb.Watchboard({}, env)
    assert manager.snapshot_state() == {}
    manager.restore_state({})
    with pytest.raises(ValueError, match=TERM_SET):
        manager.restore_state({"t": {}})


@pytest.mark.parametrize("bad", ["text", None, [1.0], {"nested": 1}])
def test_invalid_value_is_refused_before_any_term_changes(manager, bad):
    state = manager.snapshot_state()
    state["joint_err"]["acc"] = torch.full((4,), 7.0)
    state["base_err"]["count"] = bad                        # the offending term comes last
    with pytest.raises(ValueError) as err:
        manager.restore_state(state)
    assert str(err.value) == "Invalid native monitor state for 'base_err'."
    assert torch.equal(manager.active_terms["joint_err"].acc, torch.zeros(4))


def test_term_state_that_is_not_a_mapping_fails_the_check(manager):
    with pytest.raises(AttributeError):
        manager.restore_state({"joint_err": [1.0], "base_err": {}})


DROP = object()


@pytest.mark.parametrize("key, bad", [
    ("acc", torch.zeros(5)),                        # another number of environments
    ("acc", torch.zeros(4, 1)),
    ("acc", torch.zeros(4, dtype=torch.float64)),
    ("acc", torch.zeros(4, device="meta")),         # a shape and a dtype, but nothing to copy
    ("acc", torch.zeros(4).to_sparse()),
    ("_episodic_joint_pos_error", torch.zeros(2, device="meta")),
    ("count", "3"),
    ("ratio", torch.zeros(3)),                      # a number replaced by rows
    ("acc", 0.0),                                   # rows replaced by a number
    ("active", 1.0),                                # a truth value replaced by a number
    ("count", DROP),                                # a captured attribute missing
    ("fresh", 1.25),                                # an attribute the term does not have
    ("nothing", 1.25),                              # one it has, but never captures
], ids=["shape", "rank", "dtype", "meta", "sparse", "episodic-meta", "type", "number-to-rows", "rows-to-number",
        "truth-to-number", "dropped", "added", "added-uncaptured"])
def test_a_value_that_does_not_fit_the_live_term_is_refused_before_any_write(manager, key, bad):
    state = manager.snapshot_state()
    manager.update(dt=0.5)
    before = manager.snapshot_state()
    state["joint_err"]["count"] = 11                # a valid change in an earlier term
    if bad is DROP:
        del state["base_err"][key]
    else:
        state["base_err"][key] = bad
    for check in (manager.validate_state, manager.restore_state):
        with pytest.raises(ValueError) as err:
            check(state)
        assert str(err.value) == "Invalid native monitor state for 'base_err'."
    after = manager.snapshot_state()
    for name in before:
        assert list(after[name]) == list(before[name])
        for attr, value in before[name].items():
            assert torch.equal(torch.as_tensor(after[name][attr]), torch.as_tensor(value)), (name, attr)


def test_episode_results_of_another_length_and_numbers_held_as_scalar_tensors_pass_the_check(manager):
    manager.reset([0, 1, 2], is_episode=True)
    state = manager.snapshot_state()
    state["base_err"]["count"] = torch.tensor(3)    # a term may hold a number first and a tensor later
    state["base_err"]["active"] = torch.tensor(False)
    assert state["joint_err"]["_episodic_joint_pos_error"].shape == (3,)
    manager.reset([0], is_episode=True)             # now one row
    manager.active_terms["joint_err"].ratio = torch.tensor(0.25)  # and the other way round
    assert manager.validate_state(state) is None
    manager.restore_state(state)
    joint, base = manager.active_terms["joint_err"], manager.active_terms["base_err"]
    assert joint._episodic_joint_pos_error.shape == (3,) and joint.ratio == 0.5
    assert torch.equal(base.count, torch.tensor(3)) and not bool(base.active)
