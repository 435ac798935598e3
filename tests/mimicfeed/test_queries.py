"""The read side: the aimed frame and its cache, the time left until it, the reference frames with their
staleness test and per-step cache, and the plain views."""
from __future__ import annotations

import pytest
import torch

from tests.mimicfeed.conftest import CLIP_DT, FakeRuntime

INTERVAL = 0.05  # the reference window's frame interval (make_sensor's default)

# per environment: time_to_target_frame of its three frames, elapsed time, aimed index
AIMING = [
    ([0.1, 0.2, 0.3], 0.1, 0),  # elapsed equal to a frame's time: not passed yet
    ([0.1, 0.2, 0.3], 0.15, 1),
    ([0.1, 0.2, 0.3], 0.5, -1),  # every frame passed: none aimed at
    ([0.0, -1.0, 0.2], 5.0, 1),  # frames at 0.0 or below never count
    ([-1.0, -1.0, -1.0], 5.0, 0),  # as after a reset
]


def test_aimed_frame_counts_the_frames_passed_since_the_refresh(make_sensor):
    sensor = make_sensor(num_envs=len(AIMING), runtime=FakeRuntime)
    sensor.data  # the refresh after the initial reset; the gate is closed afterwards
    sensor._data.time_to_target_frame[:] = torch.tensor([row for row, _, _ in AIMING])
    sensor._timestamp[:] = torch.tensor([elapsed for _, elapsed, _ in AIMING])
    idx = sensor.aiming_frame_idx
    assert idx.dtype == torch.int64 and idx.tolist() == [aimed for _, _, aimed in AIMING]
    elapsed = torch.tensor([e for _, e, _ in AIMING])
    expected = (torch.tensor([a for _, _, a in AIMING]) + 1) * INTERVAL - elapsed
    assert torch.allclose(sensor.time_to_aiming_frame, expected)
    assert torch.allclose(sensor.time_to_aiming_frame[2], -elapsed[2])


def test_aimed_frame_is_cached_per_sensor_time(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    # the stored time starts at -1: the first read recomputes even at time 0
    first = sensor.aiming_frame_idx
    assert torch.equal(sensor._aiming_frame_timestamp, torch.zeros(3))
    sensor._data.time_to_target_frame[:] = 0.01  # would change the count, but the time has not moved
    sensor._timestamp_last_update[:] = -1.0
    assert sensor.aiming_frame_idx is first and first.tolist() == [0, 0, 0]
    sensor._timestamp[1] += 1e-6 / 2  # within the tolerance
    assert sensor.aiming_frame_idx is first
    sensor.update(0.01)
    moved = sensor.aiming_frame_idx
    assert moved is not first and moved.tolist() == [-1, -1, -1]


def test_reference_frames_are_refreshed_for_stale_environments_only(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    runtime = sensor._runtime

    def asked():
        calls = [ids.tolist() for name, ids in runtime.calls if name == "refresh_reference"]
        runtime.calls.clear()
        return calls

    # at time 0 a reference time of 0 is stale: every read asks again
    assert sensor._read_reference_frame() is runtime.reference_buffers
    sensor.reference_frame
    assert asked() == [[0, 1, 2], [0, 1, 2]]
    sensor.update(0.1)
    sensor.reference_frame
    sensor.reference_frame
    assert asked() == [[0, 1, 2]]  # stamped at 0.1 by the first read, fresh for the second
    runtime._reference_timestamp[2] = 0.1 + 2e-6
    runtime._reference_timestamp[0] = 0.3
    sensor.reference_frame
    assert asked() == [[0, 2]]


def test_per_step_cache_of_the_reference_frame(make_sensor):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime)
    runtime = sensor._runtime
    cache = {}
    sensor._observation_reference_frames = cache
    frame = sensor.reference_frame
    runtime.calls.clear()
    assert sensor.reference_frame is frame is cache["current"]
    assert runtime.calls == []  # stale (time 0), but the step's cache answers
    sensor.update(0.01)
    sensor.reference_frame
    assert [name for name, _ in runtime.calls] == ["refresh_reference"] and "current" in cache


def test_plain_views(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    indices = sensor.ALL_INDICES
    assert indices.tolist() == [0, 1, 2] and indices.dtype == torch.int64 and sensor.ALL_INDICES is not indices
    assert sensor.time_passed_from_update is not sensor.time_passed_from_update
    assert sensor.num_frames == 3 and sensor.init_reference_state is sensor._runtime.init_buffers
    assert sensor.joint_names == ("j0", "j1")  # the runtime's list, as a tuple
    joints = ("a", "b")
    sensor._runtime.ref.joints = joints
    assert sensor.joint_names is joints
    bare = type(sensor)(sensor.cfg)
    with pytest.raises(AttributeError):
        bare.joint_names


def test_frames_follow_the_clip_on_each_environment_clock(make_sensor, data_root):
    """Over the framework's runtime and a clip whose joint 0 equals its clip time."""
    sensor = make_sensor(num_envs=2, update_period=0.1)
    runtime = sensor._runtime
    assert bool((runtime.start_s >= 0).all()) and bool((runtime.start_s <= 1.0).all())
    runtime.start_s[:] = start = torch.tensor([0.2, 0.4])  # clear of the clip's end
    sensor.data  # refreshed at time 0, previous refresh at 0
    for _ in range(7):
        sensor.update(0.01)
    # no refresh is due before 0.1: the window is the one computed at time 0
    assert torch.allclose(sensor.data.time_to_target_frame, torch.tensor([0.05, 0.10, 0.15]).expand(2, 3))
    assert sensor.aiming_frame_idx.tolist() == [1, 1]  # 0.07 s passed: frame 0 (due at 0.05) is behind
    assert torch.allclose(sensor.data.joint_pos[..., 0], start[:, None] + torch.tensor([0.05, 0.10, 0.15]))
    reference = sensor.reference_frame  # the window starting now, at 0.07
    assert torch.allclose(reference.joint_pos[..., 0], start[:, None] + 0.07 + torch.tensor([0.0, 0.05, 0.10]),
                          atol=1e-6)
    assert torch.allclose(reference.joint_pos[..., 1], 2 * reference.joint_pos[..., 0], atol=1e-6)
    # the time base of the refresh: due times count from the previous refresh (0), while the aimed
    # index compares them with the time passed since the latest one (0.1)
    for _ in range(3):
        sensor.update(0.01)
    sensor.data
    assert torch.allclose(sensor.data.time_to_target_frame, torch.tensor([0.15, 0.20, 0.25]).expand(2, 3))
    assert torch.allclose(sensor.time_passed_from_update, torch.zeros(2))
    for _ in range(7):
        sensor.update(0.01)
    assert sensor.aiming_frame_idx.tolist() == [0, 0]  # 0.07 s after the refresh, below 0.15
    # past the end of the clip the frames repeat the last one and are invalid
    last = (runtime.clips[0].num_frames - 1) * CLIP_DT
    # (the start times are set after the reset, which draws new ones)
    sensor.reset()
    runtime.start_s[:] = last - 0.2
    assert sensor.data.validity.tolist() == [[True, True, True]] * 2
    sensor.reset()
    runtime.start_s[:] = last - 0.12
    assert sensor.data.validity.tolist() == [[True, True, False]] * 2
    assert torch.allclose(sensor.data.joint_pos[:, 2, 0], torch.full((2,), last))
