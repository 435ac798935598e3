"""The step and per-environment reset hooks of the made class, around a minimal fake platform base."""
from __future__ import annotations

import pytest
import torch

from orvo_engine_isaacsim.env import QuillonManagerBasedRLEnv
from tests.env.fakes import Calls, FakeBase, FakeLifecycle, install_fake_bridges, install_fake_managers


@pytest.fixture
def calls():
    return Calls()


def make_env(monkeypatch, calls, *, lifecycle=True, fail=None, begin_error=None, **base_kw):
    """A made environment over FakeBase with a fake monitor manager and recording bridges."""
    fakes = install_fake_managers(monkeypatch, calls)
    install_fake_bridges(monkeypatch, calls, begin_error=begin_error)
    env = QuillonManagerBasedRLEnv.wrap(FakeBase)(calls, **base_kw)
    env.watchboard = fakes.Watchboard(None, env)
    calls.clear()
    if lifecycle:
        env.lifecycle = FakeLifecycle(calls, env, fail=fail)
    return env


def names(calls):
    return calls.names()


# -- step ----------------------------------------------------------------------------------------------------------


def test_step_runs_the_lifecycle_around_the_platform_step_and_merges_the_step_log(monkeypatch, calls):
    env = make_env(monkeypatch, calls)
    env.extras["step"] = {"Step_Monitor/fake_dt": -1.0, "Other/key": "kept"}
    action = object()
    result = env.step(action)
    assert result is env.step_result
    assert names(calls) == ["before_step", "begin_terminal_step", "base.step", "watchboard.update", "after_step"]
    assert calls[2][1] is action and calls[3][1] == env.step_dt
    assert calls[-1] == ("after_step", False)  # the flag is already down when the step ends
    assert env.extras["step"] == {"Step_Monitor/fake_dt": 0.02, "Step_Monitor/fake_updates": 1, "Other/key": "kept"}


def test_step_without_lifecycle_does_the_rest_in_the_same_order(monkeypatch, calls):
    env = make_env(monkeypatch, calls, lifecycle=False)
    assert env.step("a") is env.step_result
    assert names(calls) == ["begin_terminal_step", "base.step", "watchboard.update"]
    assert env._terminal_observation_step is False
    assert env.extras["step"] == {"Step_Monitor/fake_dt": 0.02, "Step_Monitor/fake_updates": 1}


def test_resets_inside_the_platform_step_run_between_before_and_after_step(monkeypatch, calls):
    env = make_env(monkeypatch, calls, reset_inside=[1, 2])
    env.step("a")
    assert names(calls) == ["before_step", "begin_terminal_step", "base.step", "watchboard.reset",
                            "capture_terminal_observations", "clear_observation_histories_on_reset",
                            "base._reset_idx", "on_reset", "watchboard.update", "after_step"]
    assert calls[7][1].tolist() == [1, 2] and calls[7][2] is True  # on_reset sees the flag still up inside the step


def test_the_lifecycle_read_at_the_start_is_the_one_told_the_end(monkeypatch, calls):
    other = Calls()
    env = make_env(monkeypatch, calls, on_step=lambda e: setattr(e, "lifecycle", FakeLifecycle(other, e)))
    env.step("a")
    assert names(calls)[-1] == "after_step" and other == []


def _raise(error):
    def fail(*args, **kwargs):
        raise error
    return fail


# (where the exception starts, exception, expected calls, flag afterwards)
FAILURES = {
    "base_step_value_error": (
        dict(step_error=ValueError("bad action")),
        ["before_step", "begin_terminal_step", "base.step", "cancel_step"], False),
    "base_step_interrupt": (
        dict(step_error=KeyboardInterrupt()),
        ["before_step", "begin_terminal_step", "base.step"], False),
    "base_step_exit": (
        dict(step_error=SystemExit(3)),
        ["before_step", "begin_terminal_step", "base.step"], False),
    "before_step": (
        dict(fail={"before_step": RuntimeError("not now")}),
        ["before_step"], "unset"),
    "begin_terminal_step": (
        dict(begin_error=RuntimeError("no terminal step")),
        ["before_step", "begin_terminal_step"], "unset"),
    "after_step": (
        dict(fail={"after_step": RuntimeError("late")}),
        ["before_step", "begin_terminal_step", "base.step", "watchboard.update", "after_step"], False),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_step_failures_cancel_only_ordinary_exceptions_and_always_lower_the_flag(monkeypatch, calls, case):
    kwargs, expected, flag = FAILURES[case]
    env = make_env(monkeypatch, calls, **kwargs)
    error = kwargs.get("step_error") or kwargs.get("begin_error") or next(iter(kwargs["fail"].values()))
    with pytest.raises(BaseException) as info:
        env.step("a")
    assert info.value is error
    assert names(calls) == expected
    assert getattr(env, "_terminal_observation_step", "unset") == flag
    if "cancel_step" in expected:
        assert calls[-1] == ("cancel_step", True)  # cancelled before the flag comes down


def test_monitor_update_failure_cancels_a_completed_platform_step(monkeypatch, calls):
    env = make_env(monkeypatch, calls)
    error = ValueError("monitor broke")
    env.watchboard.update = _raise(error)
    with pytest.raises(ValueError) as info:
        env.step("a")
    assert info.value is error
    assert names(calls) == ["before_step", "begin_terminal_step", "base.step", "cancel_step"]
    assert env._terminal_observation_step is False


def test_merge_failure_into_step_cancels(monkeypatch, calls):
    env = make_env(monkeypatch, calls)
    env.extras["step"] = 5  # not a mapping: the merge fails
    with pytest.raises(AttributeError):
        env.step("a")
    assert names(calls)[-1] == "cancel_step" and env._terminal_observation_step is False


def test_cancel_step_failure_replaces_the_first_exception_and_still_lowers_the_flag(monkeypatch, calls):
    cancel_error = RuntimeError("cancel failed")
    env = make_env(monkeypatch, calls, step_error=ValueError("bad"), fail={"cancel_step": cancel_error})
    with pytest.raises(RuntimeError) as info:
        env.step("a")
    assert info.value is cancel_error
    assert isinstance(info.value.__context__, ValueError)  # the step's own error, as Python chains it
    assert env._terminal_observation_step is False
    assert "after_step" not in names(calls)


def test_lifecycle_lookup_absorbs_only_a_missing_attribute(monkeypatch, calls):
    class Base(FakeBase):
        @property
        def lifecycle(self):
            raise RuntimeError("lifecycle unreadable")

    install_fake_managers(monkeypatch, calls)
    install_fake_bridges(monkeypatch, calls)
    env = QuillonManagerBasedRLEnv.wrap(Base)(calls)
    with pytest.raises(RuntimeError, match="lifecycle unreadable"):
        env.step("a")
    assert names(calls) == []


# -- _reset_idx ------------------------------------------------------------------------------------------------------


def test_reset_closes_the_episode_before_the_platform_reset_and_merges_after(monkeypatch, calls):
    env = make_env(monkeypatch, calls, reset_log={"Episode_Reward/task": 1.5})
    env_ids = torch.tensor([0, 3])  # already an index tensor on the environment's device: passed on as it is
    assert env._reset_idx(env_ids) is None
    assert names(calls) == ["watchboard.reset", "capture_terminal_observations",
                            "clear_observation_histories_on_reset", "base._reset_idx", "on_reset"]
    assert calls[0][1] is env_ids and calls[0][2] is True
    assert calls[1][1:] == (env, env_ids) and calls[1][2] is env_ids
    assert calls[2][1:] == (env, env_ids) and calls[2][2] is env_ids
    assert calls[3][1] is env_ids and calls[4][1] is env_ids
    assert env.extras["log"] == {"Episode_Reward/task": 1.5, "Episode_Monitor/fake_resets": 2}


@pytest.mark.parametrize("env_ids", [[4], [-1], [0.0], [True, False, False, False]])
def test_reset_refuses_bad_ids_before_any_episode_is_closed(monkeypatch, calls, env_ids):
    env = make_env(monkeypatch, calls)
    with pytest.raises((IndexError, TypeError), match="env_ids"):
        env._reset_idx(env_ids)
    assert calls == [] and "log" not in env.extras


def test_reset_creates_the_log_entry_when_absent(monkeypatch, calls):
    env = make_env(monkeypatch, calls, lifecycle=False)
    env._reset_idx([1])
    assert env.extras == {"log": {"Episode_Monitor/fake_resets": 1}}
    assert "on_reset" not in names(calls)


def test_failed_platform_reset_merges_nothing_and_reports_no_reset(monkeypatch, calls):
    error = RuntimeError("reset failed")
    env = make_env(monkeypatch, calls, reset_error=error)
    with pytest.raises(RuntimeError) as info:
        env._reset_idx([2])
    assert info.value is error
    assert names(calls) == ["watchboard.reset", "capture_terminal_observations",
                            "clear_observation_histories_on_reset", "base._reset_idx"]
    assert "log" not in env.extras
