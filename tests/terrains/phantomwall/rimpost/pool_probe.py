"""A fitting setting that kills a fitting worker: the newest one, while an older one is busy with a long job.

It reads as 500 where the obstacle reads it; in a worker, taking a job unpickles it, and the two workers that take
the two jobs meet in a directory: the newer one (the larger process number) kills itself, the older one holds its
job for HOLD_SECONDS. Each writes its arrival time (time.time()) into the directory, in a file named by its number.
"""
from __future__ import annotations

import multiprocessing
import os
import signal
import time
from pathlib import Path

HOLD_SECONDS = 120.0


class KillNewestWorker:
    def __init__(self, meeting: Path):
        self.meeting = str(meeting)

    def __index__(self) -> int:
        return 500

    def __reduce__(self):
        return meet_and_kill_newest, (self.meeting,)


def meet_and_kill_newest(meeting: str) -> int:
    number = int(multiprocessing.current_process().name.rsplit("-", 1)[1])
    Path(meeting, str(number)).write_text(repr(time.time()))
    deadline = time.monotonic() + 60.0
    while len(os.listdir(meeting)) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    if number == max(int(name) for name in os.listdir(meeting)):
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(HOLD_SECONDS)
    return 500
