"""Joint position and velocity differences: robot minus reference at the aimed frame, in the robot's order."""
from __future__ import annotations

import inspect

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim import watchbasis
from orvo_engine_isaacsim.watchbasis import get_joint_position_difference, get_joint_velocity_difference
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_env, make_robot, set_joints

NAN = float("nan")


def setup(declared=("c", "a", "b"), ref_values=(0.75, 0.25, 0.5), robot_values=(1.0, 1.0, 1.0), **ref_kw):
    """Robot joints a, b, c; reference joints `declared`; the same values for positions and velocities."""
    robot = make_robot(joint_names=("a", "b", "c"), num_envs=2)
    set_joints(robot, robot_values, robot_values)
    ref = make_reference(num_envs=2, num_frames=3, joint_names=declared, **ref_kw)
    ref.aiming_frame_idx[:] = torch.tensor([2, 0])
    for field in ("joint_pos", "joint_vel"):
        ref.write_aimed(field, torch.tensor(ref_values).expand(2, len(declared)))
    return make_env(robot, ref), robot, ref


def measures(env, reference_cfg=None, masking=True):
    reference_cfg = reference_cfg or SceneEntityCfg(name="motion_reference")
    robot_cfg = SceneEntityCfg(name="robot")
    return (get_joint_position_difference(env, robot_cfg, reference_cfg, masking),
            get_joint_velocity_difference(env, robot_cfg, reference_cfg, masking))


@pytest.mark.parametrize("declared, ref_values, joint_ids, expected", [
    (("a", "b", "c"), (0.75, 0.25, 0.5), slice(None), [0.25, 0.75, 0.5]),
    (("c", "a", "b"), (0.75, 0.25, 0.5), slice(None), [0.75, 0.5, 0.25]),
    (("c", "a", "b"), (0.75, 0.25, 0.5), [2, 0], [0.5, 0.25]),
    (("c", "a", "b"), (0.75, 0.25, 0.5), [1], [0.75]),
])
def test_difference_in_native_order_for_the_selected_joints(declared, ref_values, joint_ids, expected):
    env, _, _ = setup(declared, ref_values)
    for out in measures(env, SceneEntityCfg(name="motion_reference", joint_ids=joint_ids), masking=False):
        torch.testing.assert_close(out, torch.tensor([expected] * 2))


def test_channel_masks_are_reordered_like_the_values():
    env, _, ref = setup(masks={"joint_pos_mask": 1.0, "joint_vel_mask": 1.0})
    for name in ("joint_pos_mask", "joint_vel_mask"):
        ref.write_aimed(name, torch.tensor([0.0, 1.0, 1.0]).expand(2, 3))  # drops reference joint c
    for out in measures(env):
        torch.testing.assert_close(out, torch.tensor([[0.75, 0.5, 0.0]] * 2))


def test_validity_zeroes_velocities_only():
    env, _, ref = setup(proven=True)  # proven and carrying no masks: no channel mask, no error
    ref.data.validity[0, 2] = False  # env 0 aims at frame 2
    pos, vel = measures(env)
    torch.testing.assert_close(pos, torch.tensor([[0.75, 0.5, 0.25]] * 2))
    torch.testing.assert_close(vel, torch.tensor([[0.0, 0.0, 0.0], [0.75, 0.5, 0.25]]))
    _, vel = measures(env, masking=False)
    torch.testing.assert_close(vel, torch.tensor([[0.75, 0.5, 0.25]] * 2))


def test_masking_asks_for_masks_the_reference_lacks():
    env, _, ref = setup(masks={"joint_pos_mask": 1.0})
    get_joint_position_difference(env)
    with pytest.raises(AttributeError, match="no represented joint_vel_mask"):
        get_joint_velocity_difference(env)
    del ref.data.validity
    with pytest.raises(AttributeError):
        get_joint_velocity_difference(env, masking=True)
    measures(env, masking=False)


@pytest.mark.parametrize("joint_ids, masking, raises", [
    (slice(None), True, True),
    ([1], True, True),  # reference joint a (robot column 0), NaN at an invalid frame
    ([1], False, True),
    ([0, 2], True, False),  # the NaN joint is left out
])
def test_velocity_refuses_nan_in_the_selected_joints(joint_ids, masking, raises):
    env, _, ref = setup(proven=True)
    ref.data.joint_vel[0, 2, 1] = NAN  # env 0, its aimed frame, reference joint a
    ref.data.validity[0, 2] = False
    ref_cfg = SceneEntityCfg(name="motion_reference", joint_ids=joint_ids)
    if raises:
        with pytest.raises(ValueError) as err:
            get_joint_velocity_difference(env, reference_cfg=ref_cfg, masking=masking)
        assert str(err.value) == "Joint velocity difference contains NaN values."
    else:
        assert not get_joint_velocity_difference(env, reference_cfg=ref_cfg, masking=masking).isnan().any()


def test_position_passes_nan_through():
    env, _, ref = setup(proven=True)
    ref.data.joint_pos[1, 0, 0] = NAN  # env 1, frame 0, reference joint c
    pos = get_joint_position_difference(env)
    assert pos[1].isnan().tolist() == [False, False, True]
    assert not pos[0].isnan().any()


def test_an_environment_aiming_at_no_frame_reads_the_last_frame():
    env, _, ref = setup(declared=("a", "b", "c"), masks={"joint_pos_mask": 1.0})
    ref.aiming_frame_idx[:] = torch.tensor([-1, 1])
    ref.data.joint_pos[0, 2] = torch.tensor([1.0, 2.0, 3.0])
    ref.data.joint_pos[1, 1] = torch.tensor([0.0, 0.0, 0.0])
    ref.data.joint_pos_mask[0, 2] = torch.tensor([1.0, 0.0, 1.0])
    torch.testing.assert_close(get_joint_position_difference(env), torch.tensor([[0.0, 0.0, -2.0], [1.0, 1.0, 1.0]]))


def test_differing_inventories_are_refused():
    env, _, _ = setup(declared=("a", "b", "c", "d"), ref_values=(0.0, 0.0, 0.0, 0.0), proven=True)
    for measure in (get_joint_position_difference, get_joint_velocity_difference):
        with pytest.raises(ValueError, match="matching named joint inventories"):
            measure(env, reference_cfg=SceneEntityCfg(name="motion_reference", joint_ids=[0]))


def test_each_measure_caches_the_order_on_its_own_default_robot_selector():
    env, _, _ = setup(proven=True)
    defaults = {f: inspect.signature(f).parameters["asset_cfg"].default
                for f in (get_joint_position_difference, get_joint_velocity_difference)}
    get_joint_position_difference(env)
    assert defaults[get_joint_position_difference]._main_monitor_joint_order.tolist() == [1, 2, 0]
    assert not hasattr(defaults[get_joint_velocity_difference], "_main_monitor_joint_order")
    assert watchbasis.get_joint_velocity_difference(env).shape == (2, 3)
    assert defaults[get_joint_velocity_difference]._main_monitor_joint_order.tolist() == [1, 2, 0]
