"""A program that ends while other threads are inside the package: it ends as any other program does, the threads
that the interpreter ends inside a module parked there, after one wait for the whole process.

Each case is a program of its own (exit_program.py), run alone, several times, since where a thread stands as the
interpreter ends it is a race."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tests.fixtures.processes import group_members, kill_group, poll

PROGRAM = Path(__file__).with_name("exit_program.py")
# The package's exit waits this long, at most, for the calls in progress on other threads.
WAIT = 5.0
# What may come on top of the wait before the interpreter finalizes: the other exit functions, a busy machine.
SLACK = 2.5
RUNS = 3

CASES = [
    # A Python override that the module's C++ calls: sleeping, spinning, and blocked for good (that thread never takes
    # the interpreter's lock again, so nothing ends it: not watched).
    ("override", 1),
    ("override spinning", 1),
    ("override blocked", 0),
    ("override on a thread threading does not know", 1),
    # The frame that calls Python holds the only reference to an object: nothing of the frame is freed.
    ("frame holding the only reference", 1),
    # Fits longer than the wait: the lock held between Python draws (greedy, in-process RANSAC draws), the greedy one
    # after the module has thrown a C++ exception; the lock released (the Plücker merge) and taken back as the
    # interpreter finalizes.
    ("greedy", 1),
    ("greedy after an error", 1),
    ("ransac draws", 1),
    ("plucker", 1),
    ("lock taken back as the interpreter finalizes", 1),
    # One call through two modules: one wait, not one per module.
    ("two modules", 1),
]


def run_case(name: str, runs: int = RUNS) -> list[subprocess.CompletedProcess]:
    """The case's program, `runs` copies at once, each in a process group of its own. Nothing of a program's group
    may outlive it."""
    programs = []
    try:
        for _ in range(runs):
            programs.append(subprocess.Popen([sys.executable, str(PROGRAM), name], stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True, start_new_session=True))
        done = []
        for program in programs:
            out, err = program.communicate(timeout=300)
            if not poll(lambda: not group_members(program.pid), 10):
                pytest.fail(f"Left behind by the program: {group_members(program.pid)}")
            done.append(subprocess.CompletedProcess(program.args, program.returncode, out, err))
    finally:
        for program in programs:
            kill_group(program)
    return done


def finalizing(stdout: str) -> tuple[float, list[str]]:
    """How long the exit waited before the interpreter finalized, and the watched threads' ends."""
    found = re.search(r"^finalizing after ([0-9.]+) s: ?(.*)$", stdout, re.M)
    assert found, stdout
    return float(found[1]), found[2].split()


@pytest.mark.parametrize("name, threads", CASES)
def test_a_thread_inside_the_package_at_the_exit_is_parked_after_one_wait(name, threads):
    runs = 2 if name == "plucker" else RUNS  # a merge of 5 million rows holds some GB
    for run in run_case(name, runs):
        assert (run.returncode, run.stderr) == (0, ""), run.stdout
        waited, ends = finalizing(run.stdout)
        assert ends == ["parked"] * threads and "freed" not in run.stdout, run.stdout
        assert waited < WAIT + SLACK, run.stdout


@pytest.mark.parametrize("name", ["fork while a thread is inside", "fork from inside a call"])
def test_a_child_forked_while_another_thread_is_inside_exits_without_waiting(name):
    # The child's calls in progress are its forking thread's own: the other thread's call is not the child's.
    for run in run_case(name):
        assert (run.returncode, run.stderr) == (0, ""), run.stdout
        child = re.search(r"^child exited (\d+) after ([0-9.]+) s$", run.stdout, re.M)
        assert child and child[1] == "0" and float(child[2]) < WAIT - 0.5, run.stdout
        assert finalizing(run.stdout)[1] == ["parked"], run.stdout


REFUSED = "{}() was called on a thread that the interpreter ends as the program exits, and is not run."


@pytest.mark.parametrize(
    "when, outcome",
    [
        ("before", ["None", "0"]),
        ("after", [REFUSED.format("IsaacSimSnapshotProvider.__init__"), REFUSED.format("_fit_segments_for_group")]),
    ],
)
def test_calls_on_other_threads_are_refused_from_the_packages_exit_function_on_in_every_module(when, outcome):
    # A module loaded before the calling exit function was registered, and one loaded after: both answer alike.
    [run] = run_case(f"calls from an exit function that runs {when} the package's", runs=1)
    assert (run.returncode, run.stderr) == (0, ""), run.stdout
    assert run.stdout.splitlines()[1:3] == outcome, run.stdout
