"""Monitor reference readers against the raw tensor operations they consist of.

4096 environments, a robot of 29 joints and 14 links, a reference window of 10 frames whose joints and
links are declared in another order than the robot's, every channel mask present. Each measure is timed
beside the same tensor work written directly (inputs read from the same objects, the permutation and the
robot body indices computed beforehand), in paired rounds in one process; the figures are medians of the
rounds and the medians of the per-round ratios.
Run: tools/bench watchbasis [--envs N] [--rounds R] [--calls C] [--threads T] [--baseline SO]
With --baseline (another build of the module, e.g. one built from an earlier commit into a separate build
directory) that build's measures are timed too, interleaved with ours, and ours / baseline is reported.
With --side ours|baseline|raw one side alone calls each measure (or only --measure NAME) --calls times
(default 2000), for timing the whole process; --side none does the same set-up and no calls (the start-up
to subtract).
"""
from __future__ import annotations

from types import SimpleNamespace

import torch


from isaaclab.managers import SceneEntityCfg
from isaaclab.utils import math as math_utils
from isaaclab.utils.string import resolve_matching_names

from bench.sides import command_line, load_build, read_args, time_sides
from orvo_engine_isaacsim import watchbasis
from tests.fixtures.reference_entity import MASK_SHAPES, make_reference

NUM_JOINTS, NUM_LINKS, NUM_FRAMES = 29, 14, 10


class Robot:
    """An articulation whose data are plain tensors, so that both sides pay the same for reading them;
    body lookup by name as the stand-in articulation does it."""

    def __init__(self, n: int, gen: torch.Generator):
        self._joint_names = [f"joint_{i}" for i in range(NUM_JOINTS)]
        self._body_names = ["pelvis"] + [f"link_{i}" for i in range(1, NUM_LINKS + 2)]
        quat = torch.randn(n, 4, generator=gen)
        self.data = SimpleNamespace(
            root_pos_w=torch.randn(n, 3, generator=gen), root_quat_w=quat / quat.norm(dim=-1, keepdim=True),
            joint_pos=torch.randn(n, NUM_JOINTS, generator=gen), joint_vel=torch.randn(n, NUM_JOINTS, generator=gen),
            body_link_pos_w=torch.randn(n, len(self._body_names), 3, generator=gen))

    @property
    def joint_names(self):
        return list(self._joint_names)

    def find_bodies(self, name_keys, preserve_order=False):
        return resolve_matching_names(name_keys, self._body_names, preserve_order)


def build(n: int):
    gen = torch.Generator().manual_seed(0)
    robot = Robot(n, gen)
    joints = list(reversed(robot.joint_names))  # declared in another order than the robot's
    links = [f"link_{i}" for i in range(NUM_LINKS, 0, -1)]
    ref = make_reference(num_envs=n, num_frames=NUM_FRAMES, joint_names=joints, link_names=links,
                         masks=tuple(MASK_SHAPES))
    ref.aiming_frame_idx = torch.randint(-1, NUM_FRAMES, (n,), generator=gen)
    ref.time_to_aiming_frame = torch.rand(n, generator=gen)
    env = SimpleNamespace(scene={"robot": robot, "motion_reference": ref}, step_dt=0.02)
    return env, robot, ref


def ours(wb, env, robot_cfg, ref_cfg, ref, ones):
    return {
        "base position": lambda: wb.get_base_position_distance(env, robot_cfg, ref_cfg, True, False, False),
        "base rotation": lambda: wb.get_base_rotation_distance(env, robot_cfg, ref_cfg, "axis_angle", True),
        "joint position": lambda: wb.get_joint_position_difference(env, robot_cfg, ref_cfg, True),
        "joint velocity": lambda: wb.get_joint_velocity_difference(env, robot_cfg, ref_cfg, True),
        "link position": lambda: wb.get_link_position_distance(env, robot_cfg, ref_cfg, False, True, False, False),
        "timing gate": lambda: wb.matching_reference_timing(env, ones, ref, 0.5, False),
    }


def raw(env, robot, ref, ones):
    scene = env.scene
    perm = torch.tensor([list(reversed(robot.joint_names)).index(j) for j in robot.joint_names])
    # Looked up once, as a tensor: indexing by a Python list converts it on every call.
    body_ids = torch.tensor(robot.find_bodies(list(ref._runtime.ref.links), preserve_order=True)[0])

    def aimed(reference):
        return reference.ALL_INDICES, reference.aiming_frame_idx

    def base_position():
        r, m = scene["robot"], scene["motion_reference"]
        data = m.data
        idx = aimed(m)
        diff = r.data.root_pos_w - data.base_pos_w[idx]
        diff[:, :2] *= data.base_pos_plane_mask[idx].unsqueeze(-1)
        diff[:, 2] *= data.base_pos_height_mask[idx]
        return torch.linalg.vector_norm(diff, dim=-1)

    def base_rotation():
        r, m = scene["robot"], scene["motion_reference"]
        data = m.data
        idx = aimed(m)
        value = math_utils.quat_error_magnitude(r.data.root_quat_w, data.base_quat_w[idx])
        return value * data.validity[idx]

    def joint(field, mask_name, validity):
        r, m = scene["robot"], scene["motion_reference"]
        data = m.data
        idx = aimed(m)
        diff = getattr(r.data, field) - getattr(data, field)[idx].index_select(-1, perm)
        diff = diff * getattr(data, mask_name)[idx].index_select(-1, perm)
        if validity:
            diff = diff * data.validity[idx].unsqueeze(-1)
            if bool(diff.amax().isnan()):  # one pass: a max reduction propagates NaN
                raise ValueError("NaN")
        return diff

    def link_position():
        r, m = scene["robot"], scene["motion_reference"]
        data = m.data
        idx = aimed(m)
        diff = r.data.body_link_pos_w[:, body_ids] - data.link_pos_w[idx]
        diff = diff * data.link_pos_mask[idx].unsqueeze(-1)
        return torch.linalg.vector_norm(diff, dim=-1)

    def timing_gate():
        m = scene["motion_reference"]
        return ones * (m.time_to_aiming_frame <= 0.5).float() * (m.aiming_frame_idx >= 0)

    return {
        "base position": base_position, "base rotation": base_rotation,
        "joint position": lambda: joint("joint_pos", "joint_pos_mask", False),
        "joint velocity": lambda: joint("joint_vel", "joint_vel_mask", True),
        "link position": link_position, "timing gate": timing_gate,
    }


def main():
    parser = command_line(__doc__, ("ours", "baseline", "raw"), rounds=15, calls=(50, 2000))
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--baseline", help="another build of the watchbasis module to compare with")
    parser.add_argument("--measure", action="append", help="with --side: only this measure (repeatable)")
    args = read_args(parser)

    if args.side == "baseline" and not args.baseline:
        parser.error("--side baseline needs --baseline")
    env, robot, ref = build(args.envs)
    robot_cfg, ref_cfg = SceneEntityCfg(name="robot"), SceneEntityCfg(name="motion_reference")
    ones = torch.ones(args.envs)
    sides = {"ours": ours(watchbasis, env, robot_cfg, ref_cfg, ref, ones)}
    if args.baseline and args.side in ("both", "baseline"):
        other = load_build(watchbasis.__name__, args.baseline)
        # its own selectors: a joint-order cache is kept on the selector
        sides["baseline"] = ours(other, env, SceneEntityCfg(name="robot"), SceneEntityCfg(name="motion_reference"),
                                 ref, ones)
    sides["raw"] = raw(env, robot, ref, ones)
    for name in sides["ours"]:  # same results, and the joint order is cached before timing
        for side in sides.values():
            torch.testing.assert_close(side[name](), sides["raw"][name](), equal_nan=True)
    if args.side != "both":
        unknown = [name for name in args.measure or () if name not in sides["ours"]]
        if unknown:
            parser.error(f"unknown measure {unknown[0]!r}: one of {', '.join(sides['ours'])}")
        for name in (args.measure or list(sides["ours"])) if args.side != "none" else ():
            time_sides({args.side: sides[args.side][name]}, side=args.side, calls=args.calls, rounds=1, label=name)
        return

    print(f"watchbasis: {args.envs} envs, {NUM_JOINTS} joints, {NUM_LINKS} links, {NUM_FRAMES}-frame window, "
          f"{torch.get_num_threads()} torch threads, medians of {args.rounds} paired rounds x {args.calls} calls")
    baseline = "baseline" in sides
    print(f"{'measure':<16}{'ours (us)':>12}" + (f"{'base (us)':>12}" if baseline else "")
          + f"{'raw (us)':>12}{'ratio':>8}" + (f"{'vs base':>9}" if baseline else ""), flush=True)
    for name in sides["ours"]:
        timings = time_sides({side: fns[name] for side, fns in sides.items()}, side="both", calls=args.calls,
                             rounds=args.rounds, label=name, quiet=True)
        t = {side: figure * 1e6 for side, figure in timings.items()}
        print(f"{name:<16}{t['ours']:>12.1f}" + (f"{t['baseline']:>12.1f}" if baseline else "")
              + f"{t['raw']:>12.1f}{timings.ratio('ours', 'raw'):>8.2f}"
              + (f"{timings.ratio('ours', 'baseline'):>9.2f}" if baseline else ""), flush=True)

if __name__ == "__main__":
    main()
