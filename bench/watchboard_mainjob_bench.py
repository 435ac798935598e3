"""The monitor manager inside the main job's step: this clone's monitors against another build of them.

The main job's task (examples/main.py: its seven monitors, plane, 64 environments, CPU, one torch
thread) is stepped with random actions. Two monitor managers watch the same environment: this clone's
(the one the environment built) and one made of another build of the monitor modules (watchbasis,
watchboard, watchlets), loaded side by side from `--baseline DIR` (the three .so files of, say, the
previous commit's build). Each round lets each manager run the environment's monitors for `--calls`
steps, in alternating order; the time spent in the manager's update and reset is measured, and so is
the whole step. Reported: per side the median monitor time per step and the median share of the step
it takes, and the median of the per-round ratios ours/baseline with its spread (quartiles).

Run: tools/bench watchboard_mainjob --baseline DIR [--envs 64] [--rounds 15] [--calls 40]
     tools/bench watchboard_mainjob --side ours|baseline --baseline DIR [--calls 2000]

With --side one side alone runs its steps (for timing the whole process); --side none sets up only.
"""
from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

import torch

from bench.sides import Figure, command_line, load_build, read_args

MODULES = ("watchbasis", "watchboard", "watchlets")  # in load order: each imports the ones before it


def put_back(saved: dict) -> None:
    for name, module in saved.items():
        if module is None:
            sys.modules.pop(f"orvo_engine_isaacsim.{name}", None)
        else:
            sys.modules[f"orvo_engine_isaacsim.{name}"] = module


def load_baseline(directory: Path) -> dict:
    """The monitor modules of another build, each bound at load to the others of that build (they find
    their neighbours by module name, so the build's modules stand in for ours while they load)."""
    built = {}
    saved = {name: sys.modules.get(f"orvo_engine_isaacsim.{name}") for name in MODULES}
    try:
        for name in MODULES:
            (path,) = directory.glob(f"{name}.*.so")
            built[name] = sys.modules[f"orvo_engine_isaacsim.{name}"] = load_build(f"orvo_engine_isaacsim.{name}",
                                                                                   str(path))
    finally:
        put_back(saved)
    return built


def baseline_manager(built: dict, env):
    """The baseline build's manager over the environment's own monitor configuration (same kinds, same
    resolved parameters)."""
    board, terms = built["watchboard"], built["watchlets"]
    cfg = {name: board.MonitorTermCfg(func=terms.TERM_TYPES[type(term).__name__], params=dict(term.cfg.params))
           for name, term in env.watchboard.active_terms.items()}
    saved = {name: sys.modules.get(f"orvo_engine_isaacsim.{name}") for name in MODULES}
    try:
        sys.modules.update({f"orvo_engine_isaacsim.{name}": module for name, module in built.items()})
        manager = board.Watchboard(cfg, env)
        manager.update(dt=env.step_dt)  # binds whatever the build looks up at first use, while it is in place
    finally:
        put_back(saved)
    return manager


class Timed:
    """Counts the time an environment spends in its monitor manager's update and reset."""

    def __init__(self, manager):
        self.manager, self.seconds = manager, 0.0

    def update(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self.manager.update(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start

    def reset(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self.manager.reset(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start

    def __getattr__(self, name):
        return getattr(self.manager, name)


def run(env, vec_env, timed: Timed, steps: int) -> tuple[float, float]:
    """(monitor seconds, step seconds) per step, with `timed` as the environment's manager."""
    env.watchboard, timed.seconds = timed, 0.0
    start = time.perf_counter()
    for _ in range(steps):
        vec_env.step(torch.rand(vec_env.num_envs, vec_env.num_actions) * 2 - 1)
    total = time.perf_counter() - start
    return timed.seconds / steps, total / steps



def main():
    parser = command_line(__doc__, ("ours", "baseline"), rounds=15, calls=(40, 2000))
    parser.add_argument("--baseline", type=Path, required=True, help="folder with the other build's .so files")
    parser.add_argument("--envs", type=int, default=64)
    args = read_args(parser)
    from bench import mainjob_bench

    built = load_baseline(args.baseline)
    torch.manual_seed(0)
    env, vec_env = mainjob_bench.build(args.envs)
    sides = {"ours": Timed(env.watchboard), "baseline": Timed(baseline_manager(built, env))}
    if args.side != "both":
        if args.side != "none":
            steps = args.calls
            monitors, step = run(env, vec_env, sides[args.side], steps)
            print(f"{args.side}: {steps} steps, {step * 1e3:.3f} ms per step, monitors {monitors * 1e3:.3f} ms")
        vec_env.close()
        return
    steps = args.calls
    for timed in sides.values():  # warm-up
        run(env, vec_env, timed, 10)
    figures = {name: [] for name in sides}
    for r in range(args.rounds):
        for name in (("ours", "baseline") if r % 2 == 0 else ("baseline", "ours")):
            figures[name].append(run(env, vec_env, sides[name], steps))
    vec_env.close()
    print(f"Monitor manager in the main job's step: {args.envs} envs, CPU, torch threads {torch.get_num_threads()}, "
          f"{args.rounds} rounds of {steps} steps per side")
    for name, rows in figures.items():
        monitors = statistics.median(m for m, _ in rows)
        share = statistics.median(m / s for m, s in rows)
        print(f"  {name:<9} monitors {monitors * 1e3:6.3f} ms/step, {share:6.1%} of the step "
              f"(step {statistics.median(s for _, s in rows) * 1e3:.2f} ms)")
    ratio = Figure([o / b for (o, _), (b, _) in zip(figures["ours"], figures["baseline"])])
    print(f"  monitors ours / baseline = {ratio.text(digits=3)} (median [quartiles] (min-max); target <= 0.5)")


if __name__ == "__main__":
    main()
