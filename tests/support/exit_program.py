"""A program that ends while other threads are inside the package: `python exit_program.py CASE`.

The case starts its threads, waits until they are inside the call, prints "exiting" and returns. No C++ exception is
thrown in a module before, unless the case throws one. As the interpreter finalizes (after its exit functions, the
package's wait among them), the watcher prints how long the exit waited and what became of each watched thread once
it settles: "parked" (it stands still for good where the interpreter ended it), "ended" (unwound and gone) or
"running".
"""
import atexit
import os
import random
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import exit_watcher  # noqa: E402

inside = threading.Event()


def probe():
    """The test-only support module, built beside this file: loaded by the cases that use it alone, since the first
    module of the package's to load registers the package's exit function."""
    import probe

    return probe


def on_thread(target, *args, watch=True, daemon=True):
    """target(*args) on a daemon thread, reported by the watcher unless `watch` is false."""

    def run():
        if watch:
            exit_watcher.watcher.watched.append(threading.get_native_id())
        target(*args)

    threading.Thread(target=run, daemon=daemon).start()


def entering(then):
    """A callable that tells the main thread the thread is inside the call, then runs then()."""

    def reached(*args):
        inside.set()
        return then(*args)

    return reached


def sleeping(*args):
    while True:
        time.sleep(0.01)


def spinning(*args):
    while True:
        pass


def blocked(*args):
    threading.Event().wait()


def provider_calling(then):
    """A snapshot provider whose native-property capture, called by the module's capture, runs then()."""
    from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider

    class Provider(IsaacSimSnapshotProvider):
        def _capture_native_properties(self):
            return then()

    return Provider(object())


def random_edges(count):
    return np.random.default_rng(0).random((count, 6))


def greedy_fit(edges):
    from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import GreedyconcatRimpostCfg

    cfg = GreedyconcatRimpostCfg()
    return cfg.class_type(cfg).process_edges(edges)


def slow_draws(module, name, pause):
    """module.name replaced by the same draw, `pause` seconds slower: a fit that outlasts the exit's wait."""
    draw = getattr(module, name)

    def slow(*args, **kwargs):
        inside.set()
        time.sleep(pause)
        return draw(*args, **kwargs)

    setattr(module, name, slow)


def throw_in_rimpost():
    from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import PluckerRimpostCfg

    cfg = PluckerRimpostCfg()
    try:
        cfg.class_type(cfg).process_edges(np.zeros((2, 5)))
    except ValueError:
        pass


def report_child(child, forked_at):
    _, status = os.waitpid(child, 0)
    print(f"child exited {os.waitstatus_to_exitcode(status)} after {time.monotonic() - forked_at:.2f} s", flush=True)


def fork_and_report():
    """Forks; the child returns at once (it exits through the interpreter's exit), the parent reports how long the
    child took. True in the child."""
    forked_at = time.monotonic()
    child = os.fork()
    if child == 0:
        return True
    report_child(child, forked_at)
    return False


def calls_on_a_thread():
    """Calls a function of a module loaded before and one loaded after the exit function that calls, each on a
    thread of its own, and prints what each gave."""
    from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider
    from orvo_engine_isaacsim.terrains.phantomwall.rimpost import _fit_segments_for_group

    calls = [lambda: IsaacSimSnapshotProvider(None).env,
             lambda: len(_fit_segments_for_group(np.zeros((0, 3)), {"max_iter": 1, "point_distance_threshold": 1.0,
                                                                    "min_points": 2}))]
    for call in calls:
        outcome = []

        def run():
            try:
                outcome.append(repr(call()))
            except RuntimeError as error:
                outcome.append(str(error))

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(outcome[0], flush=True)


def case(name):
    if name == "override":  # a Python override that the module calls, sleeping
        on_thread(provider_calling(entering(sleeping)).capture)
    elif name == "override spinning":
        on_thread(provider_calling(entering(spinning)).capture)
    elif name == "override blocked":  # never takes the lock again
        on_thread(provider_calling(entering(blocked)).capture, watch=False)
    elif name == "override on a thread threading does not know":
        import _thread

        capture = provider_calling(entering(sleeping)).capture
        _thread.start_new_thread(lambda: (exit_watcher.watcher.watched.append(threading.get_native_id()), capture()), ())
    elif name == "frame holding the only reference":  # nothing of the frame is freed
        class Held:
            def __del__(self):
                os.write(1, b"freed\n")

        on_thread(probe().holding, Held, entering(sleeping))
    elif name in ("greedy", "greedy after an error"):  # the lock held between Python draws
        if name == "greedy after an error":
            throw_in_rimpost()
        slow_draws(random, "randrange", 0.001)
        on_thread(greedy_fit, random_edges(20000))
    elif name == "ransac draws":
        from orvo_engine_isaacsim.terrains.phantomwall import rimpost

        slow_draws(np.random, "choice", 0.001)
        group = np.random.default_rng(0).random((5000, 3))
        settings = {"max_iter": 10**6, "point_distance_threshold": 1e-9, "min_points": 2}
        on_thread(rimpost._fit_segments_for_group, group, settings)
    elif name == "plucker":  # the lock released for longer than the wait
        from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import PluckerRimpostCfg

        cfg = PluckerRimpostCfg()
        edges = random_edges(5_000_000)
        on_thread(cfg.class_type(cfg).process_edges, edges)
        time.sleep(0.5)  # in the merge
        inside.set()
    elif name == "lock taken back as the interpreter finalizes":
        flag = np.zeros(1, dtype=np.uint8)
        on_thread(probe().wait_released, flag, 7.0)
        time.sleep(0.2)
        inside.set()
    elif name == "two modules":  # the module's capture calls an override that fits in the other module
        random.randrange = entering(sleeping)
        on_thread(provider_calling(lambda: greedy_fit(random_edges(10))).capture)
    elif name == "fork while a thread is inside":
        on_thread(provider_calling(entering(sleeping)).capture)
        inside.wait()
        return fork_and_report()
    elif name == "fork from inside a call":
        on_thread(provider_calling(entering(sleeping)).capture)
        inside.wait()
        in_child = []

        def fork_inside():
            in_child.append(fork_and_report())
            raise LookupError("out of the capture")

        try:
            provider_calling(fork_inside).capture()
        except LookupError:
            pass
        return in_child[0]
    elif name.startswith("calls from an exit function"):
        # Registered before the package loads, the exit function runs after the package's (atexit runs the last
        # one registered first); registered after a first module has loaded, it runs before.
        before = name.endswith("that runs after the package's")
        if before:
            atexit.register(calls_on_a_thread)
        import orvo_engine_isaacsim.lifecycle  # noqa: F401  (a module of the package, loaded first)

        if not before:
            atexit.register(calls_on_a_thread)
        import orvo_engine_isaacsim.terrains.phantomwall.rimpost  # noqa: F401  (and one loaded after)
        return False
    else:
        raise SystemExit(f"no case {name!r}")
    inside.wait()
    return False


if __name__ == "__main__":
    if not case(sys.argv[1]):  # a forked child ends through the interpreter's exit too, quietly
        print("exiting", flush=True)
        exit_watcher.watcher.exit_began = time.monotonic()
