"""Steps per second of the compiled task served to the training runner, against the bare stand-in
environment running the same terms.

Wrapped: the tiny portable task compiled by the adapter, created by its environment factory (the
backend's environment class with its managers and hooks, lifecycle service, snapshot provider),
guarded and wrapped by `wrap_for_rl`. Bare: the platform's own ManagerBasedRLEnv built from a copy
of the same compiled configuration, with the platform's own joint-position action in place of the
backend's (no delay on either side, so both do the same action work), stepped directly. Both sides
use the platform's reward manager over the same flattened terms; the multi-group reward manager has
no platform counterpart, so its row is timed on our side only. The task's command is a portable one
on both sides (the platform has none of its own). Both sides step with the same random actions,
alternating over paired rounds in one process; the figures are medians with their spread, and the median
of the per-round ratios is what the backend adds per step.

Run: tools/bench trainshell [--envs 64 4096] [--rounds 7] [--calls 40] [--threads 1]

With --side ours|bare one side alone (ours: the wrapped env) makes --calls steps (default 500) at one
--envs count with --rewards single|multi, for timing the whole process; --side none builds both and
steps neither (the start-up to subtract).

Run: tools/bench trainshell --side ours|bare|none --envs 4096 [--rewards single] [--calls 500]
"""
from __future__ import annotations

import contextlib
import copy
import io
import time

import torch


from isaaclab.envs import ManagerBasedRLEnv

from bench.sides import command_line, read_args, time_sides
from orvo_engine_isaacsim import plugin
from orvo_engine_isaacsim.adapter import IsaacSimAdapter
from tests.fixtures.tiny_task import tiny_task


def _task(manager: str):
    return tiny_task(profile={"payoffdesk": manager})


def _platform_action(cfg):
    """The platform's joint-position action with the same selection and scaling as ours."""
    from isaaclab.envs.mdp import JointPositionActionCfg

    fields = ("asset_name", "joint_names", "preserve_order", "scale", "offset", "clip", "use_default_offset")
    return JointPositionActionCfg(**{name: getattr(cfg, name) for name in fields})


def build(num_envs: int, manager: str):
    adapter = IsaacSimAdapter()
    with contextlib.redirect_stdout(io.StringIO()):  # the managers' summaries
        compiled = adapter.compile(_task(manager), num_envs=num_envs, device="cpu")
        wrapped = IsaacSimAdapter.wrap_for_rl(compiled.env_factory())
        flat = adapter.compile(_task("single"), num_envs=num_envs, device="cpu")
        cfg = copy.deepcopy(flat.env_cfg)
        cfg.actions.joint_pos = _platform_action(cfg.actions.joint_pos)
        bare = ManagerBasedRLEnv(cfg=cfg)
    bare.reset()
    return wrapped, bare


def time_steps(step, actions) -> float:
    start = time.perf_counter()
    for a in actions:
        step(a)
    return (time.perf_counter() - start) / len(actions)


def stepper(step, actions):
    """One step per call, with the next of `actions` (cycling)."""
    index = [0]

    def one():
        step(actions[index[0] % len(actions)])
        index[0] += 1
    return one


def measure(num_envs: int, manager: str, rounds: int, steps: int):
    """Per-step figures of both sides (only the wrapped side for multi-group rewards)."""
    wrapped, bare = build(num_envs, manager)
    actions = [torch.rand(num_envs, wrapped.num_actions) * 2 - 1 for _ in range(steps)]
    sides = {"wrapped": stepper(wrapped.step, actions)}
    if manager == "single":
        sides["bare"] = stepper(bare.step, actions)
    timings = time_sides(sides, side="both", calls=steps, rounds=rounds, warmup=5,
                         label=f"{num_envs} envs, {manager} rewards, per step")
    wrapped.close()
    bare.close()
    return timings


def run_side(side: str, num_envs: int, manager: str, steps: int) -> None:
    wrapped, bare = build(num_envs, manager)
    step = {"ours": wrapped.step, "bare": bare.step, "none": None}[side]
    if step is not None:
        actions = [torch.rand(num_envs, wrapped.num_actions) * 2 - 1 for _ in range(steps)]
        print(f"{side}: {num_envs} envs, {manager} rewards, {steps} steps, {1 / time_steps(step, actions):.1f} steps/s")
    wrapped.close()
    bare.close()


def main() -> None:
    parser = command_line(__doc__, ("ours", "bare"), rounds=7, calls=(40, 500))
    parser.add_argument("--envs", type=int, nargs="+", default=[64, 4096])
    parser.add_argument("--rewards", choices=("single", "multi"), default="single", help="with --side")
    args = read_args(parser)
    plugin.register()
    if args.side != "both":
        if len(args.envs) != 1:
            parser.error("--side takes one --envs count")
        run_side(args.side, args.envs[0], args.rewards, args.calls)
        return
    print(f"torch threads: {torch.get_num_threads()}; {args.rounds} paired rounds x {args.calls} steps")
    rows = []
    for num_envs in args.envs:
        for manager in ("single", "multi"):
            rows.append((num_envs, manager, measure(num_envs, manager, args.rounds, args.calls)))
    print(f"{'envs':>6} {'rewards':>8} {'bare steps/s':>13} {'wrapped steps/s':>16} {'added (median of rounds)':>26}")
    for num_envs, manager, t in rows:
        if manager == "single":
            added = t.ratio("wrapped", "bare")
            print(f"{num_envs:>6} {manager:>8} {1 / t['bare']:>13.1f} {1 / t['wrapped']:>16.1f} "
                  f"{added - 1:>+9.1%} [{added.q1 - 1:+.1%} to {added.q3 - 1:+.1%}]")
        else:  # no platform counterpart: our side only
            print(f"{num_envs:>6} {manager:>8} {'-':>13} {1 / t['wrapped']:>16.1f} {'-':>26}")

if __name__ == "__main__":
    main()
