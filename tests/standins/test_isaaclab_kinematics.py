"""Articulations whose bodies move with their joints: forward kinematics, exact root-pose writes, replays."""

import math
import types

import pytest
import torch

from isaaclab.assets import simple_robot_cfg
from isaaclab.scene import InteractiveScene
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils import math as math_utils

# base -> link_1 (joint_0 about y, 0.5 above the base) -> link_2 (joint_1 about y, 0.4 ahead of link_1)
CHAIN = dict(body_parents=[None, "base", "link_1"], body_joints=[None, "joint_0", "joint_1"],
             body_offsets=[(0.0, 0.0, 0.0), (0.0, 0.0, 0.5), (0.4, 0.0, 0.0)], joint_axes=(0.0, 1.0, 0.0))


def robot_scene(num_envs=2, **description):
    sim = SimulationContext(SimulationCfg(dt=0.01))
    robot = simple_robot_cfg(2, **{**CHAIN, **description})
    scene = InteractiveScene(types.SimpleNamespace(num_envs=num_envs, env_spacing=0.0, robot=robot))
    return sim, scene, scene["robot"]


def quat(angle, axis):
    return math_utils.quat_from_angle_axis(torch.tensor([float(angle)]), torch.tensor([axis], dtype=torch.float32))[0]


def test_two_link_chain_matches_forward_kinematics_by_hand():
    _, _, robot = robot_scene()
    q0, q1, qd0, qd1 = 0.3, -0.7, 1.5, 0.25
    yaw = quat(math.pi / 2, (0.0, 0.0, 1.0))
    v0 = torch.tensor([0.1, 0.2, 0.3])
    root = torch.cat((torch.tensor([1.0, 2.0, 3.0]), yaw, v0, torch.zeros(3))).repeat(2, 1)
    robot.write_root_state_to_sim(root)
    robot.write_joint_state_to_sim(torch.tensor([[q0, q1]] * 2), torch.tensor([[qd0, qd1]] * 2))
    data = robot.data
    # turned 90 degrees about z, the chain's y joint axes point along world -x
    s, c = math.sin(q0), math.cos(q0)
    expected_pos = torch.tensor([[1.0, 2.0, 3.0], [1.0, 2.0, 3.5], [1.0, 2.0 + 0.4 * c, 3.5 - 0.4 * s]])
    expected_quat = torch.stack((yaw, math_utils.quat_mul(yaw, quat(q0, (0.0, 1.0, 0.0))),
                                 math_utils.quat_mul(yaw, quat(q0 + q1, (0.0, 1.0, 0.0)))))
    expected_ang = torch.tensor([[0.0, 0.0, 0.0], [-qd0, 0.0, 0.0], [-(qd0 + qd1), 0.0, 0.0]])
    # link_2 swings about link_1's joint: (-qd0, 0, 0) x (0, 0.4 c, -0.4 s)
    expected_lin = v0 + torch.tensor([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, -0.4 * s * qd0, -0.4 * c * qd0]])
    for env in range(2):
        assert torch.allclose(data.body_pos_w[env], expected_pos, atol=1e-6)
        assert torch.allclose(data.body_quat_w[env], expected_quat, atol=1e-6)
        assert torch.allclose(data.body_ang_vel_w[env], expected_ang, atol=1e-6)
        assert torch.allclose(data.body_lin_vel_w[env], expected_lin, atol=1e-6)


def test_prismatic_joint_and_turned_body_frames():
    # link_1 is turned 90 degrees about z in the base and slides along its own x; link_2 is fixed to it
    _, _, robot = robot_scene(num_envs=1, body_rotations=[(1, 0, 0, 0), tuple(quat(math.pi / 2, (0, 0, 1)).tolist()),
                                                          (1, 0, 0, 0)],
                              body_joints=[None, "joint_0", None], joint_axes=[(1, 0, 0), (0, 0, 1)],
                              joint_types=["prismatic", "revolute"])
    robot.write_root_state_to_sim(torch.tensor([[0.0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2.0]]))  # spins about z
    robot.write_joint_state_to_sim(torch.tensor([[0.25, 1.0]]), torch.tensor([[0.5, 3.0]]))
    data = robot.data
    # link_1's x is the world's y: it sits at (0, 0.25, 0.5); link_2 at (0, 0.25 + 0.4, 0.5)
    assert torch.allclose(data.body_pos_w[0, 1:], torch.tensor([[0.0, 0.25, 0.5], [0.0, 0.65, 0.5]]), atol=1e-6)
    # the slide (0, 0.5, 0) plus the spin (0, 0, 2) x r; joint_1 moves no body
    assert torch.allclose(data.body_lin_vel_w[0, 1:], torch.tensor([[-0.5, 0.5, 0.0], [-1.3, 0.5, 0.0]]), atol=1e-6)
    assert torch.allclose(data.body_ang_vel_w[0], torch.tensor([[0.0, 0.0, 2.0]] * 3))


def test_revolute_joint_in_a_turned_body_frame():
    # link_1 is turned 90 degrees about z in the base and turns about its own x (the world's y); link_2 sits 0.4
    # along link_1's z
    q0, qd0 = 0.6, 2.0
    _, _, robot = robot_scene(num_envs=1, body_rotations=[(1, 0, 0, 0), tuple(quat(math.pi / 2, (0, 0, 1)).tolist()),
                                                          (1, 0, 0, 0)],
                              body_offsets=[(0.0, 0.0, 0.0), (0.0, 0.0, 0.5), (0.0, 0.0, 0.4)],
                              body_joints=[None, "joint_0", None], joint_axes=[(1, 0, 0), (0, 0, 1)])
    robot.write_joint_state_to_sim(torch.tensor([[q0, 0.0]]), torch.tensor([[qd0, 0.0]]))
    data = robot.data
    s, c = math.sin(q0), math.cos(q0)
    turned = math_utils.quat_mul(quat(math.pi / 2, (0, 0, 1))[None], quat(q0, (1, 0, 0))[None])[0]
    assert torch.allclose(data.body_quat_w[0, 1:], torch.stack((turned, turned)), atol=1e-6)
    assert torch.allclose(data.body_pos_w[0, 2] - data.body_pos_w[0, 0], torch.tensor([0.4 * s, 0.0, 0.5 + 0.4 * c]),
                          atol=1e-6)
    assert torch.allclose(data.body_ang_vel_w[0, 1:], torch.tensor([[0.0, qd0, 0.0]] * 2), atol=1e-6)
    assert torch.allclose(data.body_lin_vel_w[0, 2], torch.tensor([0.4 * c * qd0, 0.0, -0.4 * s * qd0]), atol=1e-6)


@pytest.mark.parametrize("description, message", [
    (dict(body_parents=["base", "base", "link_1"]), "first"),
    (dict(body_parents=[None, "link_2", "link_1"]), "listed before"),
    (dict(body_joints=[None, "joint_0", "joint_0"]), "one body"),
    (dict(body_joints=[None, "joint_0", "knee"]), "unknown joints"),
    (dict(joint_axes=[(0, 0, 0), (0, 1, 0)]), "non-zero"),
    (dict(joint_types="ball"), "revolute"),
    (dict(body_rotations=[(0, 0, 0, 0)] * 3), "non-zero quaternions"),
    (dict(body_offsets=[(0, 0, 0)]), "body_offsets"),
])
def test_bad_kinematic_trees_are_refused(description, message):
    with pytest.raises(ValueError, match=message):
        robot_scene(**description)


def run(sim, scene, robot, steps):
    """Step with fixed joint targets; return every body state of every step, bit for bit."""
    states = []
    for _ in range(steps):
        robot.set_joint_position_target(torch.tensor([[0.8, -0.4]] * scene.num_envs))
        robot.set_joint_velocity_target(torch.zeros(scene.num_envs, 2))
        scene.write_data_to_sim()
        sim.step(render=False)
        scene.update(sim.get_physics_dt())
        states.append(robot.data.body_state_w.clone())
    return torch.stack(states)


def test_a_replay_after_restore_with_a_moving_base_is_bit_identical():
    sim, scene, robot = robot_scene(num_envs=4)
    root = robot.data.root_state_w.clone()
    root[:, 7:13] = torch.tensor([0.3, -0.2, 0.1, 0.7, -1.1, 2.3])  # the base drifts and tumbles
    root[:, 10:13] *= torch.tensor([1.0, 1.3, 1.7, 2.1])[:, None]
    robot.write_root_state_to_sim(root)
    run(sim, scene, robot, 5)
    # here some orientations are not their own normalisation to the last bit: a write must not touch them
    quat = robot.data.root_state_w[:, 3:7]
    assert bool((quat / torch.linalg.norm(quat, dim=-1, keepdim=True) != quat).any())
    state = scene.get_state()
    first = run(sim, scene, robot, 12)
    scene.reset_to(state)
    second = run(sim, scene, robot, 12)
    assert torch.equal(first, second)
    assert not torch.equal(first[0], first[-1])  # the bodies did move


def test_a_root_pose_write_keeps_the_exact_value_and_refuses_no_rotation():
    _, _, robot = robot_scene(num_envs=1)
    pose = torch.tensor([[0.1, 0.2, 0.3, 0.6, 0.0, 0.0, 0.80000013]])  # not quite unit length
    robot.write_root_pose_to_sim(pose)
    assert torch.equal(robot.data.root_state_w[:, 0:7], pose)
    assert torch.equal(robot.root_physx_view._root_state[:, 0:7], pose)
    for bad in ([[0.0, 0, 0, 0, 0, 0, 0]], [[0.0, 0, float("nan"), 1, 0, 0, 0]]):
        with pytest.raises(ValueError, match="orientation"):
            robot.write_root_pose_to_sim(torch.tensor(bad))
    assert torch.equal(robot.data.root_state_w[:, 0:7], pose)


def test_body_positions_follow_every_write_whatever_was_read_before():
    """Positions alone are kept apart from velocities: a read of one never serves a stale other. After every
    write, a robot read all along agrees bit for bit with one given the same writes and read only then."""
    writes = [("joint", [[0.3, -0.7]] * 2, [[1.5, 0.25]] * 2), ("joint", [[0.1, 0.2]] * 2, [[1.5, 0.25]] * 2),
              ("velocity", [[3.0, 0.0]] * 2), ("root", [[1.0, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 0, 1]] * 2)]

    def write(robot, kind, first, second=None):
        if kind == "joint":
            robot.write_joint_state_to_sim(torch.tensor(first), torch.tensor(second))
        elif kind == "velocity":
            robot.write_joint_velocity_to_sim(torch.tensor(first))
        else:
            robot.write_root_state_to_sim(torch.tensor(first))

    read = robot_scene()[2]
    for done in range(1, len(writes) + 1):
        write(read, *writes[done - 1])
        fresh = robot_scene()[2]
        for w in writes[:done]:
            write(fresh, *w)
        assert torch.equal(read.data.body_link_pos_w, fresh.data.body_link_pos_w)
        assert torch.equal(read.data.body_state_w, fresh.data.body_state_w)
