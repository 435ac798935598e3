"""The reference plot monitors: frame-0 reference joint values and base positions."""
from __future__ import annotations

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from tests.fixtures.monitor_env import make_env

JOINT, BASE = "ShadowingJointReferenceMonitorTerm", "ShadowingBasePosMonitorTerm"


def warning(kind):
    return f"\x1b[93mWarning: {kind} is designed to work with a single environment. \x1b[0m\n"


@pytest.mark.parametrize("kind", [JOINT, BASE])
@pytest.mark.parametrize("num_envs", [1, 2])
def test_single_environment_warning(make_term, capsys, kind, num_envs):
    make_term(kind, make_env(num_envs), reference_cfg=SceneEntityCfg("motion_reference", joint_ids=[0]))
    assert capsys.readouterr().out == ("" if num_envs == 1 else warning(kind))


def test_joint_reference_selects_reference_joints_at_frame_zero(make_term):
    env = make_env(1)
    ref = env.scene["motion_reference"]
    term = make_term(JOINT, env, reference_cfg=SceneEntityCfg("motion_reference", joint_ids=[2, 0, 1]))
    assert term._motion_reference is ref and term._reference_joint_ids == [2, 0, 1]
    assert term._joint_pos_ref.shape == (1, 3) and term._joint_vel_ref.shape == (1, 3)
    ref.reference_frame.joint_pos[0, 0] = torch.tensor([0.2, 0.6, 0.1])
    ref.reference_frame.joint_pos[0, 1] = 9.0
    ref.reference_frame.joint_vel[0, 0] = torch.tensor([1.0, 0.0, 2.0])
    term.update(dt=0.02)
    assert term._joint_pos_ref[0].tolist() == pytest.approx([0.1, 0.2, 0.6])
    log = term.get_log()
    assert list(log) == ["joint_pos_ref", "joint_vel_ref"] and all(type(v) is float for v in log.values())
    assert log == pytest.approx({"joint_pos_ref": 0.3, "joint_vel_ref": 1.0})
    assert term.get_log(is_episode=True) == log
    term.reset_idx(torch.tensor([0]))
    assert term.get_log() == log


@pytest.mark.parametrize("params, error", [({}, KeyError),
                                           ({"reference_cfg": SceneEntityCfg("motion_reference")}, TypeError)])
def test_joint_reference_needs_an_explicit_joint_selection(make_term, params, error):
    with pytest.raises(error):
        make_term(JOINT, make_env(1), **params)


def test_base_positions_at_frame_zero(make_term):
    env = make_env(2)
    ref, robot = env.scene["motion_reference"], env.scene["robot"]
    term = make_term(BASE, env)
    assert term.cfg.params == {}  # the defaults name the entities and are not stored
    assert term._motion_reference is ref and term._robot is robot
    robot.data.root_pos_w[:] = torch.tensor([[1.0, 2.0, 3.0], [3.0, 2.0, 3.0]])
    ref.reference_frame.base_pos_w[:, 0] = torch.tensor([4.0, 5.0, 6.0])
    ref.reference_frame.base_pos_w[:, 1] = -7.0
    term.update(dt=0.02)
    log = term.get_log()
    assert log == {"robot_base_pos_x": 2.0, "robot_base_pos_y": 2.0, "robot_base_pos_z": 3.0,
                   "reference_base_pos_x": 4.0, "reference_base_pos_y": 5.0, "reference_base_pos_z": 6.0}
    assert all(type(v) is float for v in log.values()) and term.get_log(is_episode=True) == log


def test_base_positions_read_the_named_entities(make_term):
    env = make_env(1)
    env.scene["other_robot"], env.scene["other_ref"] = env.scene.pop("robot"), env.scene.pop("motion_reference")
    term = make_term(BASE, env, robot_cfg=SceneEntityCfg("other_robot"), reference_cfg=SceneEntityCfg("other_ref"))
    assert term._robot is env.scene["other_robot"] and term._motion_reference is env.scene["other_ref"]
    with pytest.raises(KeyError):
        make_term(BASE, env)
