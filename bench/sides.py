"""Timing of benchmark "sides" (our code, the raw work it wraps, a plain-Python version).

`time_sides` runs every side for the same number of calls in each of many paired rounds, the order of
the sides reversed from one round to the next (so no side always follows the same one), and prints per
side the median time per call with its interquartile range and its min-max over the rounds, and for
each pair compared the median of the per-round ratios with the same spread. It returns the figures as
a `Timings`: each side's `Figure` is a float (the median) that also carries its spread, and
`Timings.ratio(a, b)` gives the per-round ratio's figure. With `side` other than "both" it runs that
one side alone (for timing the whole process) or, with "none", nothing (the start-up to subtract),
and returns None.

A per-round ratio compares two sides timed next to each other under the same load, so it stays steady
on a busy machine where the sides' own medians drift; quote ratios, not single times.

`command_line` gives every bench the same options (`--side`, `--threads`, `--rounds`, `--calls`) and
`read_args` reads them and sets the torch thread count. Run a bench through `tools/bench NAME [OPTIONS]`,
which builds the package if needed and puts this clone on the import path.
"""
from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import math
import statistics
import time
from collections.abc import Sequence


def per_call(fn, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


class Figure(float):
    """The median of some samples (the float's own value) with their quartiles and extremes."""

    def __new__(cls, samples: Sequence[float]):
        values = sorted(float(v) for v in samples)
        if not values:
            raise ValueError("A figure needs at least one sample.")
        if len(values) == 1:
            q1 = median = q3 = values[0]
        else:
            q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
        self = super().__new__(cls, median)
        self.samples, self.q1, self.q3, self.low, self.high = tuple(samples), q1, q3, values[0], values[-1]
        return self

    @property
    def median(self) -> float:
        return float(self)

    def text(self, scale: float = 1.0, unit: str = "", digits: int = 3) -> str:
        """`median unit [q1-q3] (min-max)`, every value multiplied by `scale`, all with the decimals that
        give the median `digits` significant digits."""
        lead = math.floor(math.log10(abs(self.median * scale))) if self.median else 0
        decimals = max(0, digits - 1 - lead)

        def f(v):
            return f"{v * scale:.{decimals}f}"
        return f"{f(self.median)}{unit} [{f(self.q1)}-{f(self.q3)}] ({f(self.low)}-{f(self.high)})"

    def time(self) -> str:
        """The figure as a time in the unit that suits its median."""
        return self.text(*time_unit(self.median))

    def __repr__(self) -> str:
        return f"Figure({self.text()})"


def time_unit(seconds: float) -> tuple[float, str]:
    for scale, unit in ((1.0, " s"), (1e3, " ms"), (1e6, " us")):
        if abs(seconds) * scale >= 1.0:
            return scale, unit
    return 1e9, " ns"


class Timings(dict):
    """Side name -> `Figure` of its seconds per call; `rounds` keeps the per-round samples in order."""

    def __init__(self, rounds: dict[str, list[float]]):
        super().__init__((name, Figure(samples)) for name, samples in rounds.items())
        self.rounds = rounds

    def ratio(self, a: str, b: str) -> Figure:
        """Side `a` over side `b`, round by round."""
        return Figure([x / y for x, y in zip(self.rounds[a], self.rounds[b])])

    def report(self, label: str, ratios: Sequence[tuple[str, str]] | None = None, calls: int | None = None) -> None:
        names = list(self)
        if ratios is None:
            ratios = [(names[0], other) for other in names[1:]]
        per = f" x {calls} call(s)" if calls else ""
        print(f"{label}: {len(self.rounds[names[0]])} paired rounds{per}; median [interquartile] (min-max) "
              f"per call")
        width = max([len(n) for n in names] + [len(a) + len(b) + 3 for a, b in ratios])
        for name in names:
            print(f"  {name:<{width}}  {self[name].time()}")
        for a, b in ratios:
            print(f"  {a + ' / ' + b:<{width}}  {self.ratio(a, b).text(digits=3)}")


def time_sides(sides: dict, *, side: str, calls: int, rounds: int, label: str,
               ratios: Sequence[tuple[str, str]] | None = None, warmup: int = 20,
               quiet: bool = False) -> Timings | None:
    """Time every side over `rounds` paired rounds of `calls` calls each (after `warmup` calls per side)
    and print the figures (unless `quiet`); `ratios` names the pairs compared (default: the first side
    over each other one)."""
    if side != "both":
        if side != "none":
            seconds = per_call(sides[side], calls)
            scale, unit = time_unit(seconds)
            print(f"{label} {side}: {calls} calls, {seconds * scale:.4g}{unit} per call")
        return None
    if warmup > 0:
        for fn in sides.values():
            per_call(fn, warmup)
    order = list(sides)
    samples: dict[str, list[float]] = {name: [] for name in order}
    for r in range(max(1, rounds)):
        for name in (order if r % 2 == 0 else reversed(order)):
            samples[name].append(per_call(sides[name], calls))
    timings = Timings(samples)
    if not quiet:
        timings.report(label, ratios, calls)
    return timings


def command_line(doc: str, sides: Sequence[str], *, rounds: int, calls: tuple[int, int] | None = None,
                 side: str = "both") -> argparse.ArgumentParser:
    """The options every bench shares: `--side` (`side` runs the sides paired in one process, one of
    `sides` runs that side alone for timing the whole process, "none" only the set-up), `--threads`,
    `--rounds` and, with `calls` = (per side and round, with one side alone in all), `--calls`. Add the
    bench's own options to the parser it returns, then read them with `read_args`."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", choices=(side, *sides, "none"), default=side,
                        help=f"{side} (default): paired in one process; otherwise one side alone, or none: "
                        "the set-up only")
    parser.add_argument("--threads", type=int, default=1,
                        help="torch intra-op threads (default 1: steady on a machine doing other work)")
    parser.add_argument("--rounds", type=int, default=rounds, help=f"paired rounds (default {rounds})")
    if calls is not None:
        parser.add_argument("--calls", type=int, default=None,
                            help=f"per side and round (default {calls[0]}); with one side alone, in all "
                            f"(default {calls[1]})")
    parser.set_defaults(_calls=calls, _paired=side)
    return parser


def read_args(parser: argparse.ArgumentParser, argv: Sequence[str] | None = None) -> argparse.Namespace:
    """The options read, `--calls` given its default for the side chosen, torch set to `--threads`."""
    import torch

    args = parser.parse_args(argv)
    defaults, paired = args._calls, args._paired
    del args._calls, args._paired
    if defaults is not None and args.calls is None:
        args.calls = defaults[0] if args.side == paired else defaults[1]
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    torch.set_num_threads(args.threads)
    return args


def load_build(name: str, path: str):
    """Another build of the extension module `name` (its .so at `path`), under the module's own name but
    apart from the imported one, for timing two builds side by side in one process."""
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(module)
    return module
