"""A small duck-typed environment for driving monitor terms directly: a robot whose data tensors the
tests write, the motion-reference entity fixture, a reward manager and the step counters."""
from __future__ import annotations

from types import SimpleNamespace

import pytest
import torch

from tests.fixtures.reference_entity import make_reference

JOINTS = ("j0", "j1", "j2")
BODIES = ("base", "l0", "l1")


class DuckRobot:
    """What the monitor terms and the reference readers read of an articulation."""

    def __init__(self, num_envs, joint_names=JOINTS, body_names=BODIES):
        n, j, b = num_envs, len(joint_names), len(body_names)
        self.joint_names = list(joint_names)
        self.body_names = list(body_names)
        quat = torch.tensor([1.0, 0.0, 0.0, 0.0]).repeat(n, 1)
        self.data = SimpleNamespace(
            root_pos_w=torch.zeros(n, 3), root_quat_w=quat, body_link_pos_w=torch.zeros(n, b, 3),
            joint_pos=torch.zeros(n, j), joint_vel=torch.zeros(n, j), joint_pos_target=torch.zeros(n, j),
            applied_torque=torch.zeros(n, j), computed_torque=torch.zeros(n, j))

    def find_bodies(self, name_keys, preserve_order=False):
        ids = [self.body_names.index(name) for name in name_keys]
        return ids, [self.body_names[i] for i in ids]


def make_env(num_envs=2, *, reference=None, robot=None, reward_buf=None, decimation=4, **reference_kw):
    """`reference`: an entity, or None for a proven, mask-free reference over the robot's joints/bodies."""
    robot = robot if robot is not None else DuckRobot(num_envs)
    if reference is None:
        reference = make_reference(num_envs, 3, robot.joint_names, robot.body_names,
                                   **{"proven": True, **reference_kw})
    payoffdesk = SimpleNamespace(_reward_buf=torch.zeros(num_envs) if reward_buf is None else reward_buf)
    return SimpleNamespace(num_envs=num_envs, device="cpu", step_dt=0.02,
                           scene={"robot": robot, "motion_reference": reference}, payoffdesk=payoffdesk,
                           _sim_step_counter=0, cfg=SimpleNamespace(decimation=decimation))


@pytest.fixture
def wl():
    from orvo_engine_isaacsim import watchlets

    return watchlets


@pytest.fixture
def make_term(wl):
    """make_term(kind, env, **params): the term built as the monitor manager builds it."""
    from orvo_engine_isaacsim.watchboard import MonitorTermCfg

    def make(kind, env, **params):
        cls = wl.TERM_TYPES[kind]
        return cls(cfg=MonitorTermCfg(func=cls, params=params), env=env)

    return make
