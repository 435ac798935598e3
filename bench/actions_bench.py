"""apply_actions of the randomly delayed joint-position action against the raw tensor work it does.

4096 environments x 12 joints on the stand-in robot, lags (0, 4) (and (0, 0) for reference). The raw
side is the same sequence of torch operations and the same platform call written inline in Python,
on its own copy of the ring state; both sides alternate over paired rounds in one process, and the
figures are medians with their spread and the median of the per-round ratios.
With --side ours|raw one side alone makes --calls calls (lags (0, 4)), for timing the whole process;
--side none does the same set-up and no calls (the start-up to subtract).

Run: tools/bench actions [--envs 4096] [--joints 12] [--rounds 30] [--calls 50] [--threads N]
     tools/bench actions --side ours|raw|none [--calls 20000] [--threads N]
"""
from __future__ import annotations

import types

import torch


from isaaclab.envs import ManagerBasedRLEnv

from bench.sides import command_line, read_args, time_sides

from orvo_engine_isaacsim.actions import RandomlyDelayedJointPositionActionCfg
from tests.fixtures.tiny_env import ROBOT, tiny_env_cfg


def make_action(num_envs: int, num_joints: int, lags: tuple[int, int]):
    cfg = RandomlyDelayedJointPositionActionCfg(asset_name=ROBOT, joint_names=[".*"], use_default_offset=False,
                                                delay_min_lag=lags[0], delay_max_lag=lags[1])
    env = ManagerBasedRLEnv(tiny_env_cfg(num_envs=num_envs, num_joints=num_joints,
                                         actions=types.SimpleNamespace(joint_pos=cfg)))
    action = env.action_manager.get_term("joint_pos")
    action.process_actions(torch.randn(num_envs, action.action_dim))
    env.scene[ROBOT].data.encoder_bias.uniform_(-0.01, 0.01)
    return env, action


def raw_apply(action):
    """The tensor work of one apply_actions, inline, on a private copy of the ring state."""
    history = action._delay_history
    if history is None:
        def step():
            asset = action._asset
            bias = asset.data.encoder_bias[:, action._joint_ids]
            target = torch.sub(action.processed_actions, bias)
            asset.set_joint_position_target(target, joint_ids=action._joint_ids)
        return step

    history = history.clone()
    valid = action._delay_valid_steps.clone()
    env_ids = action._delay_env_ids
    state = {"write": 0}

    def step():
        asset = action._asset
        joint_ids = action._joint_ids
        cfg = action.cfg
        max_lag = cfg.delay_max_lag
        depth = max_lag + 1
        write = state["write"]
        bias = asset.data.encoder_bias[:, joint_ids]
        torch.sub(action.processed_actions, bias, out=history[write])
        lag = torch.randint_like(valid, cfg.delay_min_lag, depth)
        torch.minimum(lag, valid, out=lag)
        lag.neg_().add_(write).remainder_(depth)
        target = history[lag, env_ids]
        valid.clamp_max_(max_lag - 1).add_(1)
        state["write"] = (write + 1) % depth
        asset.set_joint_position_target(target, joint_ids=joint_ids)

    return step


def compare(num_envs: int, num_joints: int, lags: tuple[int, int], rounds: int, calls: int) -> float:
    env, action = make_action(num_envs, num_joints, lags)
    timings = time_sides({"apply_actions": action.apply_actions, "raw ops": raw_apply(action)}, side="both",
                         calls=calls, rounds=rounds, label=f"lags {lags}")
    env.close()
    return timings.ratio("apply_actions", "raw ops")


def run_side(side: str, num_envs: int, num_joints: int, calls: int) -> None:
    env, action = make_action(num_envs, num_joints, (0, 4))
    time_sides({"ours": action.apply_actions, "raw": raw_apply(action)}, side=side, calls=calls, rounds=1,
               label="apply_actions")
    env.close()


def main() -> None:
    parser = command_line(__doc__, ("ours", "raw"), rounds=30, calls=(50, 20000))
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--joints", type=int, default=12)
    args = read_args(parser)
    print(f"{args.envs} envs x {args.joints} joints, torch {torch.__version__}, {torch.get_num_threads()} threads")
    if args.side != "both":
        run_side(args.side, args.envs, args.joints, args.calls)
        return
    ratio = compare(args.envs, args.joints, (0, 4), args.rounds, args.calls)
    compare(args.envs, args.joints, (0, 0), args.rounds, args.calls)
    print(f"target: within 1.3x for lags (0, 4) -> {'met' if ratio <= 1.3 else 'NOT met'} "
          f"(median of the per-round ratios {ratio:.3f}x)")


if __name__ == "__main__":
    main()
