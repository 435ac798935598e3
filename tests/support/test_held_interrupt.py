"""HeldInterrupt (orvo/interrupt.hpp), through `probe.held(body, release=True, before=None)`: a SIGINT on the
main thread waits for the end of the hold, then reaches the program's handler once."""
import _thread
import contextlib
import functools
import signal
import sys

import pytest

import probe
from tests.fixtures.threads import on_thread

SIGINT, SIGUSR1 = signal.SIGINT, signal.SIGUSR1


class _Program:
    """The program's SIGINT handler of one case, and what happened, in order, in `log`."""

    def __init__(self, kind):
        self.log = []
        self.handler = {"default": self._default, "custom": self._custom, "ignored": signal.SIG_IGN,
                        "system": signal.SIG_DFL}[kind]

    def _custom(self, signum, frame):
        handling = sys.exception()
        self.log.append("handler" + (f" in {type(handling).__name__}" if handling else ""))

    def _default(self, signum, frame):
        self._custom(signum, frame)
        signal.default_int_handler(signum, frame)

    def body(self, *signums, then=lambda: None):
        """A body that raises `signums`, calls `then()`, then logs whether SIGINT is held at its end."""
        def run():
            for signum in signums:
                signal.raise_signal(signum)
            then()
            self.log.append("body" + ("" if signal.getsignal(SIGINT) is self.handler else ", held"))
        return run


def _came(*signums):
    """Makes each signal pending as if it had just come. Called from C (as `body` or `before`), it leaves them
    pending there: no check of signals, so no handler, runs until the hold itself checks."""
    return functools.partial(list, map(_thread.interrupt_main, signums))


def _came_then_failed(*signums):
    """As `_came`, then fails there (a TypeError), still with no check of signals."""
    return _came(*signums, "no signal number")


def _fail():
    raise RuntimeError("the step failed")


def _caught(call):
    try:
        call()
    except RuntimeError:
        pass


CASES = {
    # it holds nothing where Python runs no handler of its own, or on another thread (where a failing step's error
    # still reaches its caller)
    "ignored": ("ignored", lambda p: probe.held(p.body(SIGINT, SIGINT)), ["body"], None),
    "left-to-the-system": ("system", lambda p: probe.held(p.body()), ["body"], None),
    "other-thread": ("custom", lambda p: on_thread(lambda: probe.held(p.body())), ["body"], None),
    "other-thread-error": ("custom", lambda p: on_thread(lambda: probe.held(p.body(then=_fail))), [], RuntimeError),
    # release() runs the program's handler once, however many came
    "default": ("default", lambda p: probe.held(p.body(SIGINT)), ["body, held", "handler"], KeyboardInterrupt),
    "two-signals": ("custom", lambda p: probe.held(p.body(SIGINT, SIGINT)), ["body, held", "handler"], None),
    # a scope left without release(): the signal is pending, the handler runs at the next check (for an error,
    # while it is handled: the error is a KeyboardInterrupt's context)
    "error": ("custom", lambda p: probe.held(p.body(SIGINT, then=_fail)), ["handler in RuntimeError"],
              RuntimeError),
    "no-release": ("custom", lambda p: probe.held(p.body(SIGINT), release=False), ["body, held", "handler"], None),
    # nested holds: the inner hands the signal on to the outer, whose release runs the handler once
    "nested": ("custom", lambda p: probe.held(p.body(then=lambda: probe.held(p.body(SIGINT, SIGINT)))),
               ["body, held", "body, held", "handler"], None),
    "nested-inner-error": ("custom", lambda p: probe.held(p.body(then=lambda: _caught(
        lambda: probe.held(p.body(SIGINT, then=_fail))))), ["body, held", "handler"], None),
    # a SIGINT already pending as the hold begins is not held: it ends the step before it starts
    "pending-at-start": ("default", lambda p: probe.held(p.body(), before=_came(SIGINT)), ["handler"],
                         KeyboardInterrupt),
    # another signal's handler that raises as the hold begins or ends: its error reaches the caller (reported
    # as unraisable where the scope is left by an error of its own), and the program's SIGINT handler is in
    # place afterwards (a held SIGINT runs it at the next check)
    "other-signal-at-start": ("custom", lambda p: probe.held(p.body(), before=_came(SIGUSR1)), [], ValueError),
    "other-signal-at-end": ("custom", lambda p: probe.held(_came(SIGINT, SIGUSR1)), ["handler in ValueError"],
                            ValueError),
    "other-signal-at-a-failed-end": ("custom", lambda p: probe.held(_came_then_failed(SIGINT, SIGUSR1)),
                                     ["unraisable ValueError", "handler in TypeError"], TypeError),
}


@pytest.fixture
def handlers():
    """Puts the SIGINT and SIGUSR1 handlers back after the test."""
    previous = signal.getsignal(SIGINT), signal.getsignal(SIGUSR1)
    yield
    signal.signal(SIGINT, previous[0])
    signal.signal(SIGUSR1, previous[1])


def _other_signal(signum, frame):
    raise ValueError("another signal's handler")


@pytest.mark.parametrize("kind, call, log, error", CASES.values(), ids=list(CASES))
def test_a_held_sigint_reaches_the_programs_handler_once_when_the_hold_ends(handlers, monkeypatch, kind, call, log,
                                                                           error):
    program = _Program(kind)
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda report: program.log.append(f"unraisable {type(report.exc_value).__name__}"))
    signal.signal(SIGINT, program.handler)
    signal.signal(SIGUSR1, _other_signal)
    with pytest.raises(error) if error else contextlib.nullcontext():
        call(program)
    assert program.log == log
    assert signal.getsignal(SIGINT) is program.handler
