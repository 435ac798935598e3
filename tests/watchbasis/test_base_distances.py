"""Base position and rotation distances between the robot's root and the reference base at the aimed frame."""
from __future__ import annotations

import math

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim.watchbasis import get_base_position_distance, get_base_rotation_distance
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_env, make_robot, set_root

TURN_Z = (math.cos(math.pi / 4), 0.0, 0.0, math.sin(math.pi / 4))  # +90 degrees about z


def setup(robot_pos=(1.0, 2.0, 3.0), ref_pos=(1.0, 0.0, 3.0), *, robot_quat=(1.0, 0.0, 0.0, 0.0),
          ref_quat=(1.0, 0.0, 0.0, 0.0), num_envs=2, **ref_kw):
    robot = make_robot(num_envs=num_envs)
    set_root(robot, robot_pos, robot_quat)
    ref = make_reference(num_envs=num_envs, num_frames=3, **ref_kw)
    ref.aiming_frame_idx[:] = torch.tensor([1, 2] * (num_envs // 2))
    ref.write_aimed("base_pos_w", torch.tensor(ref_pos).expand(num_envs, 3))
    ref.write_aimed("base_quat_w", torch.tensor(ref_quat).expand(num_envs, 4))
    return make_env(robot, ref), robot, ref


@pytest.mark.parametrize("robot_pos, ref_pos, squared, return_diff, expected", [
    ((1, 2, 3), (1, 0, 3), False, False, 2.0),
    ((1, 2, 3), (1, 0, 3), True, False, 4.0),
    ((1, 2, 3), (1, 0, 3), False, True, [0.0, 2.0, 0.0]),
    ((1, 2, 3), (1, 0, 3), True, True, [0.0, 2.0, 0.0]),
    ((3, 4, 12), (0, 0, 0), False, False, 13.0),
    ((3, 4, 12), (0, 0, 0), True, False, 169.0),
])
def test_position_distance_squared_and_difference(robot_pos, ref_pos, squared, return_diff, expected):
    env, _, _ = setup(robot_pos, ref_pos)
    out = get_base_position_distance(env, masking=False, squared=squared, return_diff=return_diff)
    assert out.shape == ((2, 3) if return_diff else (2,))
    torch.testing.assert_close(out, torch.tensor(expected, dtype=torch.float32).expand(out.shape))


def test_position_masks_drop_the_horizontal_or_vertical_part_without_touching_inputs():
    env, robot, ref = setup((1.0, 2.0, 3.5), (0.0, 0.0, 3.0),
                            masks={"base_pos_plane_mask": 0.0, "base_pos_height_mask": 1.0})
    before = [t.clone() for t in (robot.data.root_pos_w, ref.data.base_pos_w, ref.data.base_pos_plane_mask)]
    torch.testing.assert_close(get_base_position_distance(env, return_diff=True),
                               torch.tensor([[0.0, 0.0, 0.5]] * 2))
    torch.testing.assert_close(get_base_position_distance(env), torch.tensor([0.5, 0.5]))
    for old, new in zip(before, (robot.data.root_pos_w, ref.data.base_pos_w, ref.data.base_pos_plane_mask)):
        assert torch.equal(old, new)
    ref.data.base_pos_plane_mask.fill_(1.0)
    ref.data.base_pos_height_mask[1, 2] = 0.0  # env 1 aims at frame 2
    torch.testing.assert_close(get_base_position_distance(env, return_diff=True),
                               torch.tensor([[1.0, 2.0, 0.5], [1.0, 2.0, 0.0]]))


def test_position_masking_without_masks_needs_the_full_channel_proof():
    env, _, ref = setup(masks={"base_pos_height_mask": 0.0})
    with pytest.raises(AttributeError, match="no represented base_pos_plane_mask"):
        get_base_position_distance(env)
    assert get_base_position_distance(env, masking=False).tolist() == [2.0, 2.0]
    ref._main_monitor_full_channel_masks = True
    ref.data.base_pos_height_mask = None  # a field holding none counts as absent
    assert get_base_position_distance(env).tolist() == [2.0, 2.0]


def test_an_environment_aiming_at_no_frame_reads_the_last_frame():
    env, _, ref = setup((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), proven=True)
    ref.aiming_frame_idx[:] = torch.tensor([-1, 0])
    ref.data.base_pos_w[0, 2] = torch.tensor([0.0, 0.0, 7.0])
    ref.data.base_pos_w[1, 0] = torch.tensor([0.0, 3.0, 0.0])
    assert get_base_position_distance(env).tolist() == [7.0, 3.0]


@pytest.mark.parametrize("mode", ["axis_angle", "box_minus"])
def test_rotation_distance_is_the_angle_between_the_orientations(mode):
    env, _, _ = setup(robot_quat=TURN_Z, ref_quat=(1.0, 0.0, 0.0, 0.0))
    torch.testing.assert_close(get_base_rotation_distance(env, difference_mode=mode),
                               torch.full((2,), math.pi / 2))
    env, _, _ = setup(robot_quat=TURN_Z, ref_quat=TURN_Z)
    # every argument by position, with selectors of our own
    out = get_base_rotation_distance(env, SceneEntityCfg(name="robot"), SceneEntityCfg(name="motion_reference"),
                                     mode, True)
    torch.testing.assert_close(out, torch.zeros(2), atol=1e-6, rtol=0)


def test_rotation_is_zeroed_at_invalid_frames_when_masking():
    env, _, ref = setup(robot_quat=TURN_Z)
    ref.data.validity[1, 2] = False
    assert get_base_rotation_distance(env).tolist() == pytest.approx([math.pi / 2, 0.0])
    assert get_base_rotation_distance(env, masking=False).tolist() == pytest.approx([math.pi / 2] * 2)


@pytest.mark.parametrize("mode", ["Box_Minus", "axis-angle", None, ""])
def test_an_unknown_difference_mode_is_refused_before_validity_is_read(mode):
    env, _, ref = setup()
    del ref.data.validity
    with pytest.raises(ValueError) as err:
        get_base_rotation_distance(env, difference_mode=mode)
    assert str(err.value) == f"Monitor base rotation difference_mode must be 'axis_angle' or 'box_minus', got {mode!r}."
