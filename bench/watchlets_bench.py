"""Tracking monitor update against the same term written plainly in Python, against the reference
readers alone (the work every tracking monitor must do anyway), and against the raw tensor work of
one update written inline (the floor: read the aimed reference frame, difference, gate, accumulate).

Joint-position tracking monitor, stand-in robot and the motion-reference entity fixture, CPU. Each round
times every side for the same number of calls, alternating; the figures are medians of the paired rounds
with their spread and the medians of the per-round ratios.
Run: tools/bench watchlets [--envs N] [--rounds R] [--calls C] [--threads T]
With --side ours|python|readers|raw one side alone makes --calls calls (default 20000), for timing the whole
process; --side none does the same set-up and no calls (the start-up to subtract).
"""
from __future__ import annotations


import torch


from orvo_engine_isaacsim import watchbasis as wb
from orvo_engine_isaacsim.watchboard import MonitorTerm, MonitorTermCfg
from orvo_engine_isaacsim.watchlets import ShadowingJointPosMonitorTerm
from bench.sides import command_line, read_args, time_sides
from tests.fixtures.monitor_env import make_env


class PythonJointPos(MonitorTerm):
    """The same monitor in plain Python (update only)."""

    def __init__(self, cfg, env):
        super().__init__(cfg, env)
        n = env.num_envs
        self._joint_pos_error = torch.zeros(n, device=self.device)
        self._joint_pos_error_currently = torch.zeros(n, device=self.device)
        self._joint_pos_error_max = torch.zeros(n, device=self.device)
        self._num_frames_should_reach = torch.zeros(n, dtype=torch.int32, device=self.device)
        self._all_ones = torch.ones(n, device=self.device)

    def update(self, dt):
        params = self.cfg.params
        robot_cfg, reference_cfg = params["robot_cfg"], params["motion_reference_cfg"]
        gate = wb.matching_reference_timing(self._env, self._all_ones, self._env.scene[reference_cfg.name],
                                            check_at_keyframe_threshold=params.get("check_at_keyframe_threshold", -1),
                                            multiply_by_frame_interval=False)
        diff = wb.get_joint_position_difference(self._env, robot_cfg, reference_cfg, masking=True)
        if not isinstance(robot_cfg.joint_ids, slice):
            diff = diff[:, robot_cfg.joint_ids]
        magnitude = diff.abs()
        admitted = gate != 0
        current = torch.where(admitted, magnitude.mean(-1), 0.0)
        self._joint_pos_error.add_(current)
        self._joint_pos_error_currently = current
        self._joint_pos_error_max = torch.maximum(self._joint_pos_error_max,
                                                  torch.where(admitted, magnitude.amax(-1), 0.0))
        self._num_frames_should_reach.add_(admitted)

    def get_log(self, is_episode=False):
        return {}


def main():
    parser = command_line(__doc__, ("ours", "python", "readers", "raw"), rounds=7, calls=(300, 20000))
    parser.add_argument("--envs", type=int, default=4096)
    args = read_args(parser)

    env = make_env(args.envs)
    ours = ShadowingJointPosMonitorTerm(cfg=MonitorTermCfg(func=ShadowingJointPosMonitorTerm, params={}), env=env)
    plain = PythonJointPos(cfg=MonitorTermCfg(func=PythonJointPos, params=dict(ours.cfg.params)), env=env)
    params = ours.cfg.params

    def readers():
        wb.matching_reference_timing(env, ours._all_ones, env.scene["motion_reference"],
                                     check_at_keyframe_threshold=-1, multiply_by_frame_interval=False)
        wb.get_joint_position_difference(env, params["robot_cfg"], params["motion_reference_cfg"], masking=True)

    robot, reference = env.scene["robot"], env.scene["motion_reference"]
    rows = torch.arange(args.envs)
    raw_sum, raw_max = torch.zeros(args.envs), torch.zeros(args.envs)
    raw_count = torch.zeros(args.envs, dtype=torch.int32)

    def raw():
        aim = reference.aiming_frame_idx
        diff = robot.data.joint_pos - reference.data.joint_pos[rows, aim]
        magnitude = diff.abs()
        admitted = aim >= 0
        current = torch.where(admitted, magnitude.mean(-1), 0.0)
        raw_sum.add_(current)
        torch.maximum(raw_max, torch.where(admitted, magnitude.amax(-1), 0.0), out=raw_max)
        raw_count.add_(admitted)

    sides = {"raw": raw, "readers": readers, "python": lambda: plain.update(dt=0.02),
             "ours": lambda: ours.update(dt=0.02)}
    best = time_sides(sides, side=args.side, calls=args.calls, rounds=args.rounds, label="tracking monitor update",
                      ratios=[("ours", "python"), ("ours", "readers"), ("ours", "raw")])
    if best is not None:
        print(f"{args.envs} environments, {args.threads} thread(s)")

if __name__ == "__main__":
    main()
