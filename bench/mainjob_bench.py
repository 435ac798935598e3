"""One step of the main job's own task: the arm task of examples/main.py with all its monitors,
compiled for "isaacsim", on the CPU.

Sides, each doing the same step with the same actions:
  wrapped  the training runner's call: the wrapper's `step` (overflow guard, lifecycle record,
           observation flattening, reward columns) over the environment
  env      the same environment's own `step`, without the wrapper
The ratio wrapped/env is what the training wrap adds to a step of this task. Each round times both sides
back to back (their order alternating from round to round) and gives one ratio; the bench prints each
side's median with its spread and the median of the per-round ratios (the shared timing, bench/sides.py).

Run: tools/bench mainjob [--envs 64 4096] [--rounds 31] [--calls 10] [--threads 1]
     tools/bench mainjob --side wrapped|env|none --envs 4096 [--calls 200] [--threads 1]

With --side one side alone runs (none: set-up only, the start-up to subtract), for timing the
whole process.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import sys
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from bench.sides import command_line, read_args, time_sides  # noqa: E402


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
    parser = command_line(__doc__, ("wrapped", "env"), rounds=31, calls=(10, 200))
    parser.add_argument("--envs", type=int, nargs="+", default=[64, 4096])
    args = read_args(parser)
    calls = args.calls
    print(f"main job task, CPU, torch threads {torch.get_num_threads()}")
    for num_envs in args.envs if args.side == "both" else args.envs[:1]:
        torch.manual_seed(0)
        env, vec_env = build(num_envs)
        actions = torch.rand(num_envs, vec_env.num_actions) * 2 - 1
        sides = {"wrapped": lambda: vec_env.step(actions), "env": lambda: env.step(actions)}
        time_sides(sides, side=args.side, calls=calls, rounds=args.rounds, label=f"{num_envs} envs step",
                   warmup=calls)
        vec_env.close()


if __name__ == "__main__":
    main()
