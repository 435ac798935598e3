"""Fitting settings that act in the fitting workers: each reads as 500 where the obstacle reads it, and a worker
unpickles it as it takes a job.

KillNewestWorker kills a fitting worker: the newest one, while an older one is busy with a long job. The two workers
that take the two jobs meet in a directory: the newer one (the larger process number) kills itself, the older one
holds its job for HOLD_SECONDS. Each writes its arrival time (time.time()) into the directory, in a file named by its
number.

HoldInWorker makes every job a long one: the worker that takes it holds it for HOLD_SECONDS. FailOneHoldOthers
fails the first job at once and holds the others.
"""
from __future__ import annotations

import multiprocessing
import os
import signal
import time
from pathlib import Path

HOLD_SECONDS = 120.0


class WorkerSetting:
    """Reads as 500; a worker that unpickles it runs `in_worker(meeting)`, which gives the value it reads."""

    def __init__(self, meeting: Path):
        self.meeting = str(meeting)

    def __index__(self) -> int:
        return 500

    def __reduce__(self):
        return type(self).in_worker, (self.meeting,)


class KillNewestWorker(WorkerSetting):
    @staticmethod
    def in_worker(meeting: str) -> int:
        return meet_and_kill_newest(meeting)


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


class HoldInWorker(WorkerSetting):
    """A worker that takes a job with it writes a file named by its process id into the directory, then holds the
    job for HOLD_SECONDS."""

    @staticmethod
    def in_worker(meeting: str) -> int:
        return hold_in_worker(meeting)


def hold_in_worker(meeting: str) -> int:
    Path(meeting, str(os.getpid())).touch()
    time.sleep(HOLD_SECONDS)
    return 500


class FailOneHoldOthers(HoldInWorker):
    """Of the workers that take a job with it, the first fails its job at once (writing a file named "failed"
    into the directory); the others hold theirs as with HoldInWorker."""

    @staticmethod
    def in_worker(meeting: str):
        return fail_one_hold_others(meeting)


class NoCount:
    def __index__(self) -> int:
        raise ValueError("This fitting job fails.")


def fail_one_hold_others(meeting: str):
    try:
        os.close(os.open(os.path.join(meeting, "failed"), os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return hold_in_worker(meeting)
    return NoCount()
