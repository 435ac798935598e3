"""The lifecycle service: step bookkeeping, transitions and snapshots of a running environment."""

from __future__ import annotations

from collections import deque
from typing import Any

from .runtime import LifecycleManifest, lifecycle_manifest
from .snapshot import SnapshotError


class LifecycleError(RuntimeError):
    """A lifecycle call out of order (a step begun twice, ended without beginning, ...)."""


# An interrupt (KeyboardInterrupt, SystemExit) raised inside a step does not cancel it: the step stays in progress
# until the caller ends it, so what refuses to go on says how.
_UNFINISHED = "; if an earlier step was interrupted, call env.lifecycle.cancel_step() to end it first."

# A restore whose writes began and did not end leaves the environment partly restored (the writes are not
# undone): nothing may step or capture it until a restore has ended whole.
_PARTLY_RESTORED = ("a snapshot restore was interrupted and may have left the environment partly restored; "
                    "restore a snapshot again.")


class Lifecycle:
    """Bound to one environment as `env.lifecycle`.

    `calls` records every call in order as (operation, details) pairs; it keeps the most recent
    `LOG_LIMIT` entries so long runs stay bounded. A transition is logged without its tensors: the
    service keeps only the latest one (`last_transition`) and the count, so a run's memory does not
    grow with the whole environment's step data.

    `restore_interrupted` is true from the moment a restore begins to write until a restore has written
    everything (the snapshot provider says when, see `before_restore_writes`): a restore that ended with an
    exception in between may have left the environment partly restored, and steps and captures are refused
    until a restore ends whole.
    """

    LOG_LIMIT = 10_000

    def __init__(self, env: Any, spec: Any, *, engine: str):
        self.env = env
        self.spec = spec
        self.engine = engine
        self.manifest: LifecycleManifest = lifecycle_manifest(spec)
        self.provider: Any = None
        self.in_step = False
        self.restore_interrupted = False
        self.steps_completed = 0
        self.steps_cancelled = 0
        self.transitions = 0
        self.last_transition: dict[str, Any] | None = None
        self.calls: deque = deque(maxlen=self.LOG_LIMIT)

    def _log(self, operation: str, details: Any = None) -> None:
        self.calls.append((operation, details))

    def call_names(self) -> list[str]:
        return [op for op, _ in self.calls]

    def set_snapshot_provider(self, provider: Any) -> None:
        for needed in ("capture", "restore"):
            if not callable(getattr(provider, needed, None)):
                raise TypeError(f"a snapshot provider needs a callable {needed!r}; got {provider!r}")
        self._log("set_snapshot_provider", provider)
        self.provider = provider

    def before_step(self) -> None:
        self._log("before_step")
        if self.restore_interrupted:
            raise LifecycleError("Cannot step: " + _PARTLY_RESTORED)
        if self.in_step:
            raise LifecycleError("before_step called while a step is already in progress" + _UNFINISHED)
        self.in_step = True

    def after_step(self) -> None:
        self._log("after_step")
        if not self.in_step:
            raise LifecycleError("after_step called without a step in progress")
        self.in_step = False
        self.steps_completed += 1

    def cancel_step(self) -> None:
        self._log("cancel_step")
        if not self.in_step:
            raise LifecycleError("cancel_step called without a step in progress")
        self.in_step = False
        self.steps_cancelled += 1

    def on_reset(self, env_ids: Any) -> None:
        self._log("on_reset", env_ids)

    def record_transition(self, *, actions, observations, rewards, dones, timeouts) -> None:
        if self.in_step:
            raise LifecycleError("record_transition called before the step ended" + _UNFINISHED)
        transition = dict(actions=actions, observations=observations, rewards=rewards, dones=dones, timeouts=timeouts)
        self._log("record_transition")
        self.last_transition = transition
        self.transitions += 1

    def capture(self) -> Any:
        self._check_snapshot("capture")
        self._log("capture")
        return self.provider.capture()

    def restore(self, tree: Any) -> None:
        """Restore through the provider. Whatever interrupts the provider's writes leaves the environment
        marked (`restore_interrupted`) until a restore ends whole. A tree the provider refuses before writing
        changes nothing, the mark included. A Ctrl-C is the provider's to hold: the snapshot provider holds a
        SIGINT on the main thread until its writes are done, so the service does not hold it again."""
        self._check_snapshot("restore")
        self._log("restore")
        self.provider.restore(tree)

    def before_restore_writes(self) -> None:
        """Called by the snapshot provider when its restore has passed its checks and begins to write."""
        self.restore_interrupted = True

    def after_restore_writes(self) -> None:
        """Called by the snapshot provider when its restore has written everything."""
        self.restore_interrupted = False

    def _check_snapshot(self, operation: str) -> None:
        if self.provider is None:
            raise SnapshotError(f"Cannot {operation} a snapshot: no snapshot provider is set.")
        if self.in_step:
            raise SnapshotError(f"Cannot {operation} a snapshot while a step is in progress" + _UNFINISHED)
        if self.restore_interrupted and operation != "restore":
            raise SnapshotError(f"Cannot {operation} a snapshot: " + _PARTLY_RESTORED)


def attach_lifecycle(env: Any, spec: Any, *, engine: str) -> Lifecycle:
    """Make the lifecycle object of `env` and bind it as `env.lifecycle`."""
    lifecycle = Lifecycle(env, spec, engine=engine)
    env.lifecycle = lifecycle
    return lifecycle


__all__ = [
    "Lifecycle",
    "LifecycleError",
    "LifecycleManifest",
    "SnapshotError",
    "attach_lifecycle",
    "lifecycle_manifest",
]
