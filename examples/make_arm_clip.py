"""Writes the example arm's motion clip, examples/data/motions/arm_wave.json: one period of a slow
wave of the 3-joint arm of the main job about its default pose, 41 frames 0.05 s apart (2 s, one
episode).

The arm is fixed at its root (identity pose); its joints turn about the y axis and its links form
the planar chain of its articulation (examples/arm_task.py), which gives the clip's link positions:
each link's origin, where its joint sits.

    python examples/make_arm_clip.py [--out PATH]
"""
from __future__ import annotations

import argparse
import math
from pathlib import Path

import torch
from orvo_engine.motion_reference import save_clip

from arm_task import BODIES, DEFAULT_POSE, JOINTS, LINK_LENGTHS, SHOULDER_HEIGHT

LINKS = BODIES[1:]
# amplitude (rad), phase (rad) of each joint's wave about its default position
WAVE = ((0.4, 0.0), (0.3, math.pi / 3), (0.2, 2 * math.pi / 3))
FRAMES, INTERVAL = 41, 0.05
OUT = Path(__file__).resolve().parent / "data" / "motions" / "arm_wave.json"


def arm_wave():
    t = torch.arange(FRAMES, dtype=torch.float64) * INTERVAL
    omega = 2 * math.pi / ((FRAMES - 1) * INTERVAL)
    joint_pos = torch.stack([DEFAULT_POSE[name] + a * torch.sin(omega * t + p)
                             for name, (a, p) in zip(JOINTS, WAVE)], dim=1)
    joint_vel = torch.stack([a * omega * torch.cos(omega * t + p) for a, p in WAVE], dim=1)
    # planar chain in the x-z plane: each link starts where the previous one ends
    angle = torch.zeros(FRAMES, dtype=torch.float64)
    point = torch.zeros(FRAMES, 3, dtype=torch.float64)
    point[:, 2] = SHOULDER_HEIGHT
    links = []
    for joint, length in enumerate(LINK_LENGTHS):
        links.append(point.clone())
        angle = angle + joint_pos[:, joint]
        point = point + torch.stack([length * torch.cos(angle), torch.zeros_like(angle),
                                     -length * torch.sin(angle)], dim=1)
    root_quat = torch.zeros(FRAMES, 4, dtype=torch.float64)
    root_quat[:, 0] = 1.0
    return dict(frame_interval_s=INTERVAL, joint_names=JOINTS, link_names=LINKS,
                root_pos=torch.zeros(FRAMES, 3, dtype=torch.float64), root_quat_wxyz=root_quat,
                joint_pos=joint_pos, joint_vel=joint_vel, link_pos=torch.stack(links, dim=1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=OUT)
    args = parser.parse_args()
    print(f"Wrote {save_clip(args.out, **arm_wave())}")


if __name__ == "__main__":
    main()
