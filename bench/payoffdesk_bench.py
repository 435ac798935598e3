"""MultiPayoffdesk.compute against the raw tensor work of its terms and a straightforward Python manager.

3 reward groups x 8 cheap terms ("sum", "sum", "prod"), 4096 environments, CPU. The three sides run the
same term functions on the same data:
  * raw: the weighted values, the group rewards and the episode sums, written inline over pre-built
    lists (no manager bookkeeping at all);
  * python: a plain Python manager with the same data model walking the same loops;
  * ours: MultiPayoffdesk.compute.
Each round times every side for the same number of calls, alternating; the figures are each side's median
with its spread and the medians of the per-round ratios.
Run: tools/bench payoffdesk [--envs N] [--rounds R] [--calls C]
With --side ours|python|raw one side alone makes --calls calls (default 8000), for timing the whole
process; --side none does the same set-up and no calls (the start-up to subtract).
"""
from __future__ import annotations

import functools
import types

import torch


from isaaclab.managers import RewardTermCfg

from bench.sides import command_line, read_args, time_sides
from orvo_engine_isaacsim.payoffdesk import MultiPayoffdesk
from orvo_engine_isaacsim.payoffdesk_cfg import MultiRewardCfg

DT = 0.02


# -- cheap term functions of (env, **params), as reward terms typically are ------------------------------------

def joint_l2(env, col):
    return torch.square(env.joint_vel[:, col])


def track_exp(env, col, std):
    return torch.exp(-torch.abs(env.joint_pos[:, col]) / std)


def alive(env):
    return env.ones


def height(env, target):
    return env.base_height - target


TERMS = [
    (joint_l2, {"col": 0}), (joint_l2, {"col": 1}), (track_exp, {"col": 2, "std": 0.5}), (alive, {}),
    (height, {"target": 0.3}), (track_exp, {"col": 3, "std": 0.25}), (joint_l2, {"col": 4}), (alive, {}),
]


def make_env(num_envs):
    return types.SimpleNamespace(
        num_envs=num_envs, device="cpu", scene={}, max_episode_length_s=20.0,
        episode_length_buf=torch.zeros(num_envs, dtype=torch.long),
        joint_vel=torch.randn(num_envs, 8), joint_pos=torch.randn(num_envs, 8),
        ones=torch.ones(num_envs), base_height=torch.rand(num_envs))


def make_groups():
    groups = {}
    for g, method in enumerate(("sum", "sum", "prod")):
        terms = {f"t{i}": RewardTermCfg(func=f, weight=0.1 * (i + 1) * (1 if i % 2 else -1) if method == "sum"
                                        else 1.0 + 0.01 * i, params=dict(p))
                 for i, (f, p) in enumerate(TERMS)}
        terms["combine_method"] = method
        groups[f"g{g}"] = types.SimpleNamespace(**terms)
    return groups


class PythonMultiReward:
    """The same manager written plainly in Python: dicts of groups, a loop over groups and terms."""

    def __init__(self, groups, env):
        self._env = env
        self.group_term_names, self.group_term_cfgs, self.combine = {}, {}, {}
        for name, group in groups.items():
            for term_name, cfg in vars(group).items():
                if term_name == "combine_method":
                    self.combine[name] = cfg
                    continue
                self.group_term_names.setdefault(name, []).append(term_name)
                self.group_term_cfgs.setdefault(name, []).append(cfg)
        zeros = lambda: torch.zeros(env.num_envs, dtype=torch.float32)  # noqa: E731
        self._episode_sums = {f"{g}_{t}": zeros() for g, ts in self.group_term_names.items() for t in ts}
        self._reward_buf = {g: zeros() for g in self.group_term_cfgs}
        self._termwise = {g: {t: zeros() for t in ts} for g, ts in self.group_term_names.items()}

    def compute(self, dt):
        for group in self.group_term_cfgs:
            method = self.combine.get(group, "sum")
            if method == "sum":
                self._reward_buf[group][:] = 0.0
            elif method == "prod":
                self._reward_buf[group][:] = dt
            else:
                raise ValueError(f"Invalid term combine method: {method}")
        for group, cfgs in self.group_term_cfgs.items():
            method = self.combine.get(group, "sum")
            for name, cfg in zip(self.group_term_names[group], cfgs):
                if cfg.weight == 0.0:
                    continue
                value = cfg.func(self._env, **cfg.params) * cfg.weight
                scaled = value * dt  # once per term, as a fair plain manager would
                if method == "sum":
                    self._reward_buf[group] += scaled
                else:
                    self._reward_buf[group] *= value
                self._termwise[group][name] = value
                self._episode_sums[f"{group}_{name}"] += scaled
        return self._reward_buf


def make_raw(groups, env):
    """The unavoidable tensor work of one compute, inline over pre-built lists."""
    plan = []
    for name, group in groups.items():
        method = group.combine_method
        buf = torch.zeros(env.num_envs)
        terms = [(cfg.func, cfg.params, cfg.weight, torch.zeros(env.num_envs))
                 for term_name, cfg in vars(group).items() if term_name != "combine_method"]
        plan.append((method == "prod", buf, terms))

    def compute(dt):
        for prod, buf, _ in plan:
            buf.fill_(dt if prod else 0.0)
        for prod, buf, terms in plan:
            for func, params, weight, episode_sum in terms:
                value = func(env, **params) * weight
                scaled = value * dt
                if prod:
                    buf *= value
                else:
                    buf += scaled
                episode_sum += scaled
        return buf

    return compute


def main():
    parser = command_line(__doc__, ("ours", "python", "raw"), rounds=15, calls=(100, 8000))
    parser.add_argument("--envs", type=int, default=4096)
    args = read_args(parser)

    env = make_env(args.envs)
    ours_cfg = MultiRewardCfg()
    for name, group in make_groups().items():
        setattr(ours_cfg, name, group)
    ours = MultiPayoffdesk(ours_cfg, env)
    python = PythonMultiReward(make_groups(), env)
    raw = make_raw(make_groups(), env)

    # same numbers first: the three sides do the same work
    expected = python.compute(DT)
    got = ours.compute(DT)
    assert all(torch.equal(expected[g], got[g]) for g in expected)

    sides = {"raw": raw, "python": python.compute, "ours": ours.compute}
    best = time_sides({name: functools.partial(fn, DT) for name, fn in sides.items()},
                      side=args.side, calls=args.calls, rounds=args.rounds, label="MultiPayoffdesk.compute",
                      ratios=[("ours", "raw"), ("ours", "python")])
    if best is None:
        return

    print(f"MultiPayoffdesk.compute: 3 groups x 8 terms, {args.envs} envs, CPU, torch threads "
          f"{torch.get_num_threads()}")
    for name, seconds in best.items():
        print(f"  {name:<7} {seconds * 1e6:9.1f} us/step")
    print(f"  ours / raw    = {best.ratio('ours', 'raw'):.3f}  (target <= 1.3; median of the per-round ratios)")
    print(f"  ours / python = {best.ratio('ours', 'python'):.3f}  (target <= 1.0)")


if __name__ == "__main__":
    main()
