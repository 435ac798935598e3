"""Every monitor-term hot path (each kind's update, step log, and reset followed by its episode log), for
checking that a change leaves no path slower: this clone's module against another build of it loaded
side by side in the same process (`--baseline path/to/watchlets*.so`, e.g. one built from an earlier
commit into a separate build directory).

Stand-in robot and the motion-reference entity fixture, CPU, one torch thread, half the environments
reset at a time. Each round times both sides for the same number of calls, alternating; the figures are the
medians of the paired rounds.
Run: tools/bench watchlets_paths [--envs N] [--baseline SO] [--kinds KIND ...]
Without --baseline only this clone's module is timed. With --side ours|baseline one side alone makes
--calls calls of every path (default 2000), for timing the whole process; --side none does the set-up only.
"""
from __future__ import annotations

import contextlib
import io

import torch


from isaaclab.managers import SceneEntityCfg
from bench.sides import command_line, load_build, read_args, time_sides
from orvo_engine_isaacsim import watchlets
from orvo_engine_isaacsim.watchboard import MonitorTermCfg
from tests.fixtures.monitor_env import make_env

# the parameters each kind needs besides the defaults
PARAMS = {
    "MotionReferenceMonitorTerm": lambda: dict(asset_cfg=SceneEntityCfg("motion_reference")),
    "ActuatorMonitorTerm": lambda: dict(asset_cfg=SceneEntityCfg("robot", joint_ids=[0, 2])),
    "ShadowingJointReferenceMonitorTerm": lambda: dict(reference_cfg=SceneEntityCfg("motion_reference",
                                                                                    joint_ids=[0, 1])),
}


def paths(module, kind: str, env, env_ids) -> dict:
    cls = module.TERM_TYPES[kind]
    with contextlib.redirect_stdout(io.StringIO()):  # the plot kinds warn about more than one environment
        term = cls(cfg=MonitorTermCfg(func=cls, params=PARAMS.get(kind, dict)()), env=env)
    return {"update": lambda: term.update(dt=0.02), "step log": lambda: term.get_log(is_episode=False),
            "reset + episode log": lambda: (term.reset_idx(env_ids), term.get_log(is_episode=True))}


def main():
    parser = command_line(__doc__, ("ours", "baseline"), rounds=9, calls=(200, 2000))
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--baseline", help="another build of the watchlets module to compare with")
    parser.add_argument("--kinds", nargs="*", default=list(watchlets.TERM_TYPES), metavar="KIND")
    args = read_args(parser)
    if args.side == "baseline" and not args.baseline:
        parser.error("--side baseline needs --baseline")

    modules = {"ours": watchlets}
    if args.baseline and args.side in ("both", "baseline"):
        modules["baseline"] = load_build(watchlets.__name__, args.baseline)
    env = make_env(args.envs)
    env_ids = torch.arange(0, args.envs, 2)
    if args.side == "both":
        print(f"{args.envs} environments, {args.threads} thread(s), medians of {args.rounds} paired rounds of {args.calls} "
              f"calls, us per call")
        print(f"  {'kind':36s} {'path':20s} " + " ".join(f"{name:>9s}" for name in modules)
              + ("  ours / baseline" if len(modules) == 2 else ""))
    for kind in args.kinds:
        per_module = {name: paths(module, kind, env, env_ids) for name, module in modules.items()}
        for path in per_module["ours"]:
            sides = {name: fns[path] for name, fns in per_module.items()}
            best = time_sides(sides, side=args.side, calls=args.calls, rounds=args.rounds, label=f"{kind} {path}")
            if best is None:
                continue
            row = " ".join(f"{best[name] * 1e6:9.2f}" for name in modules)
            ratio = f"  {best.ratio('ours', 'baseline'):.2f}" if len(modules) == 2 else ""
            print(f"  {kind:36s} {path:20s} {row}{ratio}")


if __name__ == "__main__":
    main()
