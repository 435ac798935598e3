"""One step of the main job's own task: the arm task of examples/main.py with all its monitors,
compiled for "isaacsim", on the CPU.

Sides, each doing the same step with the same actions:
  wrapped  the training runner's call: the wrapper's `step` (overflow guard, lifecycle record,
           observation flattening, reward columns) over the environment
  env      the same environment's own `step`, without the wrapper
The ratio wrapped/env is what the training wrap adds to a step of this task. Each round times both sides
back to back (their order alternating from round to round) and gives one ratio; the bench prints the
medians over the rounds with their spread (the middle half of the rounds, 25th to 75th percentile), so a
drift of a shared machine's speed moves both sides of a pair alike.

    python bench/mainjob_bench.py [--envs 64 4096] [--rounds 31] [--calls 10] [--threads 1]
    python bench/mainjob_bench.py --side wrapped|env|none --envs 4096 [--calls 200] [--threads 1]

With --side one side alone runs (none: set-up only, the start-up to subtract), for timing the
whole process.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import sys
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))

from sides import per_call, time_sides  # noqa: E402


def paired_rounds(sides: dict, *, calls: int, rounds: int) -> dict:
    """Seconds per call of every side in each round; within a round the sides run back to back, in an order that
    alternates from round to round."""
    names = list(sides)
    for fn in sides.values():  # warm-up
        per_call(fn, calls)
    times = {name: [] for name in names}
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            times[name].append(per_call(sides[name], calls))
    return times


def spread(values) -> tuple[float, float, float]:
    """Median, 25th and 75th percentile."""
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q1, q3


def build(num_envs: int):
    from orvo_api.data import set_data_root
    from orvo_engine.actuators import ACTUATOR_MODELS
    from orvo_engine.plugins import adapter_class

    import main as job
    from arm_task import ARM_ASSET, arm_task, register_arm_asset
    from orvo_engine_isaacsim import jointdock, plugin

    plugin.register()
    jointdock.register(ACTUATOR_MODELS)
    adapter = adapter_class("isaacsim")()
    parser = argparse.ArgumentParser()
    adapter.add_cli_args(parser)
    adapter.bootstrap(parser.parse_args([]))
    set_data_root(job.DATA_ROOT)
    register_arm_asset()
    spec = arm_task(robot=adapter.robot_spec(ARM_ASSET), monitors=job.MONITORS)
    with contextlib.redirect_stdout(io.StringIO()):  # the managers' summaries
        compiled = adapter.compile(spec, num_envs=num_envs, device="cpu")
        env = compiled.env_factory()
        vec_env = adapter.wrap_for_rl(env)
    return env, vec_env


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", type=int, nargs="+", default=[64, 4096])
    parser.add_argument("--rounds", type=int, default=31, help="paired rounds (default 31)")
    parser.add_argument("--calls", type=int, default=None, help="per side and round (default 10); with --side, in "
                        "all (default 200)")
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads (1: steady on a shared machine)")
    parser.add_argument("--side", choices=("both", "wrapped", "env", "none"), default="both")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    if args.side == "both" and args.rounds < 2:
        parser.error("--rounds must be 2 or more")
    calls = args.calls or (200 if args.side != "both" else 10)
    print(f"main job task, CPU, torch threads {torch.get_num_threads()}")
    if args.side == "both":
        print(f"medians of {args.rounds} paired rounds x {calls} steps [25th-75th percentile]")
    for num_envs in args.envs if args.side == "both" else args.envs[:1]:
        torch.manual_seed(0)
        env, vec_env = build(num_envs)
        actions = torch.rand(num_envs, vec_env.num_actions) * 2 - 1
        sides = {"wrapped": lambda: vec_env.step(actions), "env": lambda: env.step(actions)}
        if args.side != "both":
            time_sides(sides, side=args.side, calls=calls, rounds=1, label=f"{num_envs} envs")
        else:
            times = paired_rounds(sides, calls=calls, rounds=args.rounds)
            ratio = spread([w / e for w, e in zip(times["wrapped"], times["env"])])
            (wrapped, *_), (plain, *_) = spread(times["wrapped"]), spread(times["env"])
            print(f"{num_envs:>5} envs: wrapped {wrapped * 1e3:8.2f} ms, env {plain * 1e3:8.2f} ms per step, "
                  f"ratio {ratio[0]:.3f} [{ratio[1]:.3f}-{ratio[2]:.3f}]")
        vec_env.close()


if __name__ == "__main__":
    main()
