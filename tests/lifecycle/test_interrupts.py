"""What may cut a restore short: the provider tells the lifecycle object of its writes only where that object
offers the two operations for it, and holds a SIGINT on the main thread until its last write is done, whichever
framework calls it."""
from __future__ import annotations

import signal

import pytest
import torch
from orvo_engine.lifecycle import attach_lifecycle, state_tree

from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider
from tests.fixtures.digest import digest
from tests.fixtures.threads import on_thread
from tests.fixtures.tiny_task import ENGINE, tiny_task

from .conftest import actions_for

# The operations every framework's lifecycle object offers; before_restore_writes and after_restore_writes
# are extras of some.
SIX = ("set_snapshot_provider", "before_step", "after_step", "cancel_step", "on_reset", "record_transition")


def _logging(*names):
    """A lifecycle class with the operations `names` alone, each logging its name in `log`."""
    def operation(name):
        return lambda self, *args, **kwargs: self.log.append(name)
    return type("Lifecycle", (), {"__init__": lambda self, log: setattr(self, "log", log),
                                  **{name: operation(name) for name in names}})


LIFECYCLES = {"six": _logging(*SIX), "one-of-two": _logging(*SIX, "before_restore_writes")}

# The steps of a restore that the tests watch, in order: the last check of the components, the service told,
# the writes (the first: the provider's own, of the physics views' properties; the last: the tensor library's
# generator), the service told again. A lifecycle object without the two operations sees the writes alone.
STEPS = ["validate_state_tree", "before_restore_writes", "_restore_native_properties", "reset_to",
         "restore_state_tree", "forward", "set_rng_state", "after_restore_writes"]
WRITES = [step for step in STEPS if not step.endswith("restore_writes")]


class _Restore:
    """A provider of a stepped environment and the tree it captured before the steps (`snapshot`, and `before`
    the state the steps left, as digests). `steps` logs each watched step of a restore as it begins; the step
    named `interrupt_at` raises SIGINT `count` times then, the one named `fail_at` fails."""

    def __init__(self, env, provider):
        self.env, self.provider, self.steps = env, provider, []
        self.interrupt_at = self.fail_at = None
        self.count, self.on_step = 1, lambda: None

    def watched(self, name, real):
        def step(*args, **kwargs):
            self.steps.append(name)
            self.on_step()
            if name == self.interrupt_at:
                for _ in range(self.count):
                    signal.raise_signal(signal.SIGINT)
            if name == self.fail_at:
                raise RuntimeError("the view is gone")
            return real(*args, **kwargs)
        return step

    def state(self):
        return {self.snapshot: "snapshot", self.before: "before"}.get(digest(self.provider.capture()), "a mix")

    @property
    def marked(self):
        return self.env.lifecycle.restore_interrupted


@pytest.fixture
def restoring(make_env, monkeypatch):
    """`restoring(lifecycle)`: a `_Restore` whose environment has the framework's lifecycle service
    ("framework"), a lifecycle object of the `LIFECYCLES` table, or none."""
    def build(lifecycle="framework"):
        env = make_env()
        provider = IsaacSimSnapshotProvider(env)
        restore = _Restore(env, provider)
        owners = {"validate_state_tree": state_tree, "_restore_native_properties": provider,
                  "restore_state_tree": state_tree, "reset_to": env.scene, "forward": env.sim,
                  "set_rng_state": torch.random}
        if lifecycle == "framework":
            attach_lifecycle(env, tiny_task(), engine=ENGINE).set_snapshot_provider(provider)
            owners.update(before_restore_writes=env.lifecycle, after_restore_writes=env.lifecycle)
        elif lifecycle in LIFECYCLES:
            env.lifecycle = LIFECYCLES[lifecycle](restore.steps)
        restore.tree = provider.capture()
        for action in actions_for(env, 3, seed=1):
            env.step(action)
        restore.snapshot, restore.before = digest(restore.tree), digest(provider.capture())
        for name, owner in owners.items():
            monkeypatch.setattr(owner, name, restore.watched(name, getattr(owner, name)))
        return restore

    return build


@pytest.mark.parametrize("lifecycle, steps", [("framework", STEPS), ("six", WRITES), ("one-of-two", WRITES),
                                              ("none", WRITES)])
def test_a_restore_tells_the_lifecycle_object_of_its_writes_only_where_it_offers_both_operations(
        restoring, lifecycle, steps):
    restore = restoring(lifecycle)
    restore.provider.restore(restore.tree)
    assert restore.state() == "snapshot"
    assert restore.steps == steps  # nothing else of the lifecycle object is called
    assert lifecycle != "framework" or not restore.marked


@pytest.fixture
def sigint():
    """`sigint(kind)` sets the program's SIGINT handler for the test: "default" (KeyboardInterrupt), "custom" (no
    exception) or "ignored"; the first two log "handler" in the restore's steps when they run."""
    previous = signal.getsignal(signal.SIGINT)
    installed = []

    def install(kind, restore):
        def custom(signum, frame):
            restore.steps.append("handler")

        def default(signum, frame):
            custom(signum, frame)
            signal.default_int_handler(signum, frame)

        installed.append({"default": default, "custom": custom, "ignored": signal.SIG_IGN}[kind])
        signal.signal(signal.SIGINT, installed[-1])
        return installed[-1]

    yield install
    signal.signal(signal.SIGINT, previous)


# The steps watched with the framework's lifecycle service and with a lifecycle object of the six operations
# alone (a framework's without the two).
WATCHED = {"framework": STEPS, "six": WRITES}

# The lifecycle, where the SIGINT lands, the program's handler, how many come. In the checks it ends the restore
# at once with nothing written; anywhere from the first write (or the service's first call) to the last (or its
# last call) it waits, then reaches the handler once.
CASES = [(lifecycle, step, "default", 1) for lifecycle, steps in WATCHED.items() for step in steps] + [
    (lifecycle, "reset_to", handler, count) for lifecycle in WATCHED for handler in ("default", "custom", "ignored")
    for count in (1, 2) if (handler, count) != ("default", 1)]


@pytest.mark.parametrize("lifecycle, step, handler, count", CASES, ids=["-".join(map(str, case)) for case in CASES])
def test_a_sigint_during_a_restore_leaves_the_snapshot_or_the_state_before_then_reaches_the_handler_once(
        restoring, sigint, lifecycle, step, handler, count):
    restore = restoring(lifecycle)
    installed = sigint(handler, restore)
    restore.interrupt_at, restore.count = step, count
    if handler == "default":
        with pytest.raises(KeyboardInterrupt):
            restore.provider.restore(restore.tree)
    else:
        restore.provider.restore(restore.tree)
    checked, steps = step == "validate_state_tree", WATCHED[lifecycle]
    assert restore.state() == ("before" if checked else "snapshot")
    assert lifecycle != "framework" or not restore.marked
    # With the six operations alone, the log also shows that nothing of the lifecycle object is called.
    assert restore.steps == (steps[:1] if checked else steps) + ([] if handler == "ignored" else ["handler"])
    assert signal.getsignal(signal.SIGINT) is installed


def _ended_by(call):
    """call(), which must end in a KeyboardInterrupt, raised in it or by a SIGINT it left pending at the next
    check: returns that interrupt's context (the error it followed, or None)."""
    try:
        try:
            call()
        except Exception:  # noqa: BLE001 - a pending SIGINT is raised here at the latest
            signal.getsignal(signal.SIGINT)
            raise
        signal.getsignal(signal.SIGINT)
    except KeyboardInterrupt as interrupt:
        return interrupt.__context__
    raise AssertionError("no KeyboardInterrupt")


def test_a_sigint_held_through_a_write_that_fails_follows_the_failure_and_the_mark_stays(restoring, sigint):
    restore = restoring()
    installed = sigint("default", restore)
    restore.interrupt_at, restore.fail_at = "reset_to", "restore_state_tree"
    failure = _ended_by(lambda: restore.provider.restore(restore.tree))
    assert isinstance(failure, RuntimeError) and str(failure) == "the view is gone"
    failed = STEPS.index("restore_state_tree") + 1
    assert restore.steps == STEPS[:failed] + ["handler"] and restore.marked and restore.state() == "a mix"
    assert signal.getsignal(signal.SIGINT) is installed


def test_a_restore_on_another_thread_leaves_the_sigint_handler_alone(restoring, sigint):
    restore = restoring()
    installed = sigint("default", restore)
    seen = []
    restore.on_step = lambda: seen.append(signal.getsignal(signal.SIGINT))
    on_thread(lambda: restore.provider.restore(restore.tree))
    assert seen == [installed] * len(STEPS) and restore.state() == "snapshot" and not restore.marked
