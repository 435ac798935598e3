"""matching_reference_timing: per-environment weight from the aimed frame and its timing."""
from __future__ import annotations

import math
from types import SimpleNamespace

import pytest
import torch

from orvo_engine_isaacsim.watchbasis import matching_reference_timing
from tests.fixtures.reference_entity import make_reference


def reference(aim, time, **kw):
    ref = make_reference(num_envs=len(aim), **kw)
    ref.aiming_frame_idx = torch.tensor(aim, dtype=torch.long)
    ref.time_to_aiming_frame = torch.tensor(time, dtype=torch.float32)
    return ref


ENV = SimpleNamespace(step_dt=0.01)


@pytest.mark.parametrize("threshold, aim, time, expected", [
    (-1, [0, -1, 2], [5.0, 0.0, float("nan")], [1.0, 0.0, 1.0]),
    (0, [0, 0, 0], [0.0, -0.5, 0.01], [1.0, 1.0, 0.0]),
    (0.5, [1, 1, 1], [0.25, 0.5, 0.75], [1.0, 1.0, 0.0]),
    (float("nan"), [0, 0], [9.0, -1.0], [1.0, 1.0]),
    (0.5, [0, 0], [float("nan"), 0.1], [0.0, 1.0]),
    (0.5, [-1, 0], [0.1, 0.1], [0.0, 1.0]),
])
def test_weight_keeps_aimed_and_due_environments(threshold, aim, time, expected):
    buffer = torch.ones(len(aim))
    out = matching_reference_timing(ENV, buffer, reference(aim, time), threshold, False)
    assert out.dtype == torch.float32
    assert out.tolist() == expected
    assert out is not buffer and buffer.tolist() == [1.0] * len(aim)


@pytest.mark.parametrize("threshold", [-1, 0.5])
def test_scaling_by_the_frame_interval_never_writes_into_the_buffer(threshold):
    buffer = torch.tensor([1.0, 3.0, 1.0])
    ref = reference([0, 0, -1], [0.0, 0.0, 0.0], frame_interval_s=0.02)
    out = matching_reference_timing(env=ENV, buffer=buffer, motion_reference=ref,
                                    check_at_keyframe_threshold=threshold, multiply_by_frame_interval=True)
    assert out.tolist() == [2.0, 6.0, 0.0]
    assert buffer.tolist() == [1.0, 3.0, 1.0]


def test_scaling_without_a_frame_interval_raises_the_attribute_error():
    with pytest.raises(AttributeError):
        matching_reference_timing(ENV, torch.ones(1), reference([0], [0.0]), -1, True)


def test_a_disabled_threshold_reads_no_timing():
    # only the aimed index is read: an entity with nothing else suffices
    ref = SimpleNamespace(aiming_frame_idx=torch.tensor([3, -1]))
    assert matching_reference_timing(None, torch.full((2,), 0.5), ref, -0.1, False).tolist() == [0.5, 0.0]
    assert matching_reference_timing(None, torch.ones(2), ref, math.nan, 0).tolist() == [1.0, 0.0]
