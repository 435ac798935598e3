"""Reads of a reference shared within one monitor step: the aimed frame and the fields at it are read once
while the sharing is open, never kept past its close, and read anew when what they came from changed."""
from __future__ import annotations

import contextlib

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim import watchbasis as wb
from tests.fixtures.monitor_env import DuckRobot
from tests.fixtures.reference_entity import FakeMotionReference, make_reference

NUM_ENVS = 4


class CountingReference(FakeMotionReference):
    """Counts reads of the aimed frames and of the index of every environment."""

    aims = rows = 0

    @property
    def aiming_frame_idx(self):
        self.aims += 1
        return self._aim

    @aiming_frame_idx.setter
    def aiming_frame_idx(self, value):
        self._aim = value

    @property
    def ALL_INDICES(self):  # noqa: N802 - the sensor's name
        self.rows += 1
        return super().ALL_INDICES


@contextlib.contextmanager
def step_reads():
    wb._open_step_reads()
    try:
        yield
    finally:
        wb._close_step_reads()


@pytest.fixture
def env():
    from types import SimpleNamespace

    reference = make_reference(NUM_ENVS, 3, ("j0", "j1", "j2"), ("base", "l0", "l1"), proven=True)
    reference.__class__ = CountingReference
    reference.aiming_frame_idx = torch.tensor([0, 1, 2, -1])
    robot = DuckRobot(NUM_ENVS)
    robot.data.root_pos_w.copy_(torch.randn(NUM_ENVS, 3, generator=torch.Generator().manual_seed(3)))
    return SimpleNamespace(scene={"robot": robot, "motion_reference": reference}, step_dt=0.02)


def measures(env):
    robot, ref = SceneEntityCfg("robot"), SceneEntityCfg("motion_reference")
    return [wb.get_base_position_distance(env, robot, ref, return_diff=True),
            wb.get_base_rotation_distance(env, robot, ref),
            wb.get_joint_position_difference(env, robot, ref),
            wb.get_joint_velocity_difference(env, robot, ref),
            wb.get_link_position_distance(env, robot, ref)]


def test_measures_in_one_step_read_the_aimed_frame_once_and_agree_with_unshared_reads(env):
    reference = env.scene["motion_reference"]
    alone = measures(env)
    assert reference.aims == len(alone)  # without sharing: once per measure
    reference.aims = reference.rows = 0
    with step_reads():
        shared = measures(env)
        shared_again = measures(env)
    assert (reference.aims, reference.rows) == (1, 1)
    for a, b, c in zip(alone, shared, shared_again):
        assert torch.equal(a, b) and torch.equal(b, c)


def test_nothing_is_kept_past_the_close(env):
    reference = env.scene["motion_reference"]
    with step_reads():
        before = wb.get_base_position_distance(env, return_diff=True)
    reference.aiming_frame_idx = torch.tensor([2, 2, 2, 2])
    reference.data.base_pos_w[:, 2] += 1.0
    after = wb.get_base_position_distance(env, return_diff=True)
    with step_reads():
        shared = wb.get_base_position_distance(env, return_diff=True)
    assert not torch.equal(before, after) and torch.equal(after, shared)
    assert torch.equal(after, env.scene["robot"].data.root_pos_w - reference.data.base_pos_w[:, 2])


@pytest.mark.parametrize("change", ["write the aimed indices", "write the field", "rebind the field",
                                    "write the robot"])
def test_a_read_is_made_anew_when_its_source_changed_within_the_step(env, change):
    reference, robot = env.scene["motion_reference"], env.scene["robot"]
    with step_reads():
        wb.get_base_position_distance(env, return_diff=True)
        if change == "write the aimed indices":
            reference.aiming_frame_idx[:] = torch.tensor([1, 0, 0, 2])
        elif change == "write the field":
            reference.data.base_pos_w.mul_(2.0)
        elif change == "rebind the field":
            reference.data.base_pos_w = reference.data.base_pos_w + 5.0
        else:
            robot.data.root_pos_w.add_(1.0)
        shared = wb.get_base_position_distance(env, return_diff=True)
    assert torch.equal(shared, wb.get_base_position_distance(env, return_diff=True))


def test_references_do_not_share_their_reads(env):
    other = make_reference(NUM_ENVS, 3, ("j0", "j1", "j2"), ("base", "l0", "l1"), proven=True, seed=7)
    other.aiming_frame_idx[:] = torch.tensor([2, 0, 1, 1])
    env.scene["other"] = other
    robot, ref, oth = SceneEntityCfg("robot"), SceneEntityCfg("motion_reference"), SceneEntityCfg("other")
    alone = [wb.get_joint_position_difference(env, robot, name) for name in (ref, oth)]
    with step_reads():
        shared = [wb.get_joint_position_difference(env, robot, name) for name in (ref, oth)]
    assert all(torch.equal(a, b) for a, b in zip(alone, shared)) and not torch.equal(*shared)


def test_openings_nest_and_only_the_outermost_close_drops_the_reads(env):
    reference = env.scene["motion_reference"]
    with step_reads():
        with step_reads():
            wb.get_joint_position_difference(env)
        wb.get_joint_velocity_difference(env)
        assert reference.aims == 1
    wb._close_step_reads()  # an unmatched close is harmless
    wb.get_joint_position_difference(env)
    assert reference.aims == 2


@pytest.mark.parametrize("threshold", [-1, -0.5, 0, 0.0, 0.25, 0.5, float("nan"), torch.tensor(0.25)])
@pytest.mark.parametrize("shared", [False, True])
def test_admitted_steps_are_the_timing_gate_as_truth_values(env, threshold, shared):
    reference = env.scene["motion_reference"]
    reference.time_to_aiming_frame = torch.tensor([0.25, 0.5, float("nan"), 0.0])
    gate = wb.matching_reference_timing(env, torch.ones(NUM_ENVS), reference, threshold, False)
    with step_reads() if shared else contextlib.nullcontext():
        admitted = wb._admitted_steps(reference, threshold)
        again = wb._admitted_steps(reference, threshold)
    assert admitted.dtype == torch.bool and torch.equal(admitted, gate.bool()) and torch.equal(again, admitted)
