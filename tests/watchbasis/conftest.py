"""A stand-in robot articulation and a tiny environment holding it beside a fake motion reference."""
from __future__ import annotations

from types import SimpleNamespace

import pytest
import torch

from isaaclab.assets import Articulation, ArticulationCfg, RobotDescriptionCfg
from isaaclab.sim import SimulationCfg, SimulationContext


def make_robot(joint_names=("a", "b", "c"), body_names=("base", "l0", "l1"), *, num_envs=2, body_offsets=None):
    """A stand-in articulation; bodies sit at `body_offsets` (root frame), the root at the origin."""
    sim = SimulationContext(SimulationCfg(device="cpu"))
    desc = RobotDescriptionCfg(joint_names=list(joint_names), body_names=list(body_names),
                               body_offsets=None if body_offsets is None else [tuple(o) for o in body_offsets])
    robot = Articulation(ArticulationCfg(prim_path="/World/envs/env_.*/Robot", description=desc))
    robot._attach(sim, num_envs, name="robot")
    robot._initialize_callback()
    return robot


def set_root(robot, pos=(0.0, 0.0, 0.0), quat=(1.0, 0.0, 0.0, 0.0)):
    """Put every environment's root at `pos`/`quat` (or per-environment rows)."""
    n = robot.num_instances
    pos = torch.as_tensor(pos, dtype=torch.float32).expand(n, 3)
    quat = torch.as_tensor(quat, dtype=torch.float32).expand(n, 4)
    robot.write_root_pose_to_sim(torch.cat((pos, quat), dim=-1))


def set_joints(robot, pos=None, vel=None):
    n, j = robot.num_instances, robot.num_joints
    if pos is not None:
        robot.write_joint_position_to_sim(torch.as_tensor(pos, dtype=torch.float32).expand(n, j))
    if vel is not None:
        robot.write_joint_velocity_to_sim(torch.as_tensor(vel, dtype=torch.float32).expand(n, j))


def make_env(robot=None, reference=None, *, step_dt=0.02, **entities):
    """An environment whose scene holds "robot" and "motion_reference" (a dict: unknown names raise KeyError)."""
    scene = dict(entities)
    if robot is not None:
        scene["robot"] = robot
    if reference is not None:
        scene["motion_reference"] = reference
    return SimpleNamespace(scene=scene, step_dt=step_dt)


@pytest.fixture
def wb():
    from orvo_engine_isaacsim import watchbasis

    return watchbasis


@pytest.fixture(autouse=True)
def fresh_default_selectors():
    """The measures' default selectors live as long as the module and carry the joint-order cache; each
    test starts without one so that robots with other joint orders do not meet a stale permutation."""
    import inspect

    from orvo_engine_isaacsim import watchbasis

    defaults = [p.default for name in ("get_joint_position_difference", "get_joint_velocity_difference")
                for p in inspect.signature(getattr(watchbasis, name)).parameters.values()
                if p.name in ("asset_cfg", "reference_cfg")]
    for cfg in defaults:
        for attr in ("_main_monitor_joint_order", "_main_monitor_joint_order_names"):
            cfg.__dict__.pop(attr, None)
    yield
