"""Watchboard.update against the raw tensor work of its terms and a straightforward Python manager.

10 cheap monitor terms (an absolute error per step, accumulated, and two means logged), 4096
environments, CPU. The three sides run the same tensor work on the same data:
  * raw: the terms' tensor operations written inline over pre-built lists (no term objects, no logs);
  * python: a plain Python manager that calls each term's update and get_log and builds the step log;
  * ours: Watchboard.update.
Each round times every side for the same number of calls, alternating; the figures are medians of the
paired rounds and the medians of the per-round ratios.
Run: tools/bench watchboard [--envs N] [--terms T] [--rounds R] [--calls C]
With --side ours|python|raw one side alone makes --calls calls (default 15000), for timing the whole
process; --side none does the same set-up and no calls (the start-up to subtract).
"""
from __future__ import annotations

import functools
import types

import torch


from bench.sides import command_line, read_args, time_sides
from orvo_engine_isaacsim.watchboard import MonitorTerm, MonitorTermCfg, Watchboard

DT = 0.02


class TrackingError(MonitorTerm):
    """Cheap tracking monitor: |robot - reference| of one column, accumulated over the episode."""

    def __init__(self, cfg, env):
        super().__init__(cfg, env)
        self.col = cfg.params["col"]
        self.error = torch.zeros(env.num_envs, device=self.device)
        self.error_sum = torch.zeros(env.num_envs, device=self.device)

    def update(self, dt):
        env = self._env
        self.error = torch.abs(env.robot[:, self.col] - env.reference[:, self.col])
        self.error_sum.add_(self.error, alpha=dt)

    def get_log(self, is_episode=False):
        return {"error": self.error.mean(), "error_sum": self.error_sum.mean()}


class PythonWatchboard:
    """The same manager loop written plainly in Python."""

    def __init__(self, terms):
        self._terms = terms

    def update(self, *args, dt, **kwargs):
        log = {}
        for name, term in self._terms.items():
            if isinstance(term, MonitorTerm):
                term.update(*args, dt=dt, **kwargs)
            for key, value in term.get_log(is_episode=False).items():
                log[f"Step_Monitor/{name}_{key}"] = value
        return log


def make_raw(env, num_terms):
    state = [(col, torch.zeros(env.num_envs)) for col in range(num_terms)]

    def update(dt):
        for col, error_sum in state:
            error = torch.abs(env.robot[:, col] - env.reference[:, col])
            error_sum.add_(error, alpha=dt)
            error.mean()
            error_sum.mean()

    return update


def main():
    parser = command_line(__doc__, ("ours", "python", "raw"), rounds=15, calls=(200, 15000))
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--terms", type=int, default=10)
    args = read_args(parser)

    env = types.SimpleNamespace(num_envs=args.envs, device="cpu", scene={},
                                robot=torch.randn(args.envs, args.terms), reference=torch.randn(args.envs, args.terms))
    cfg = {f"track_{i}": MonitorTermCfg(func=TrackingError, params={"col": i}) for i in range(args.terms)}
    # The readers module the manager prepares terms with is the package's own; these terms name no reference.
    ours = Watchboard(cfg, env)
    python = PythonWatchboard({name: TrackingError(MonitorTermCfg(func=TrackingError, params={"col": i}), env)
                               for i, name in enumerate(cfg)})
    raw = make_raw(env, args.terms)

    expected, got = python.update(dt=DT), ours.update(dt=DT)
    assert list(expected) == list(got) and all(torch.equal(expected[k], got[k]) for k in expected)

    sides = {"raw": raw, "python": python.update, "ours": ours.update}
    best = time_sides({name: functools.partial(fn, dt=DT) for name, fn in sides.items()},
                      side=args.side, calls=args.calls, rounds=args.rounds, label="Watchboard.update")
    if best is None:
        return

    print(f"Watchboard.update: {args.terms} terms, {args.envs} envs, CPU, torch threads {torch.get_num_threads()}")
    for name, seconds in best.items():
        print(f"  {name:<7} {seconds * 1e6:9.1f} us/step")
    print(f"  ours / raw    = {best.ratio('ours', 'raw'):.3f}  (target <= 1.3)")
    print(f"  ours / python = {best.ratio('ours', 'python'):.3f}  (target <= 1.0)")


if __name__ == "__main__":
    main()
