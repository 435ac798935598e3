"""Timing of benchmark "sides" (our code, the raw work it wraps, a plain-Python version).

`time_sides` times every side for the same number of calls, alternating, and keeps each side's
best round; with `side` other than "both" it runs that one side alone (for timing the whole
process) or, with "none", nothing (the start-up to subtract), and returns None.
"""
from __future__ import annotations

import importlib.machinery
import importlib.util
import time


def per_call(fn, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def time_sides(sides: dict, *, side: str, calls: int, rounds: int, label: str) -> dict | None:
    if side != "both":
        if side != "none":
            seconds = per_call(sides[side], calls)
            print(f"{label} {side}: {calls} calls, {seconds * 1e6:.1f} us per call")
        return None
    for fn in sides.values():  # warm-up
        per_call(fn, 20)
    best = {name: float("inf") for name in sides}
    for _ in range(rounds):
        for name, fn in sides.items():
            best[name] = min(best[name], per_call(fn, calls))
    return best


def load_build(name: str, path: str):
    """Another build of the extension module `name` (its .so at `path`), under the module's own name but
    apart from the imported one, for timing two builds side by side in one process."""
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(module)
    return module
