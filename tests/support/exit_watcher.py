"""The report of exit_program.py as the interpreter finalizes: how long the exit waited, and what became of each
watched thread once it settles: "parked" (it stands still for good where the interpreter ended it), "ended" (unwound
and gone) or "running". A module of its own: the interpreter clears an imported module's names as it finalizes, which
runs the report, unless a thread that it ended still holds the module's names (as it holds exit_program's)."""
import os
import time

# How long the report waits, at most, for the watched threads to be parked or gone.
SETTLE_SECONDS = 120.0


class Watcher:
    """Reports as the interpreter finalizes, after its exit functions: its __del__ runs as the interpreter clears
    this module. Everything it uses is bound now: the module's names are gone by then. A forked child, where
    exit_began stays None, reports nothing."""

    def __init__(self):
        self.watched = []  # native ids of the threads whose end is reported
        self.exit_began = None

    def __del__(self, now=time.monotonic, sleep=time.sleep, write=os.write, exists=os.path.exists, open=open,
                settle=SETTLE_SECONDS):
        if self.exit_began is None:
            return
        waited = now() - self.exit_began

        def state(tid):
            if not exists(f"/proc/self/task/{tid}"):
                return "ended"
            with open(f"/proc/self/task/{tid}/wchan") as wchan:
                return "parked" if "pause" in wchan.read() else "running"

        deadline = now() + settle
        while any(state(tid) == "running" for tid in self.watched) and now() < deadline:
            sleep(0.01)
        states = " ".join(state(tid) for tid in self.watched)
        write(1, f"finalizing after {waited:.2f} s: {states}\n".encode())


watcher = Watcher()
