"""The update cycle (once-per-step refresh gate, per-step cache) and the reset of environments."""
from __future__ import annotations

import pytest
import torch

from tests.mimicfeed.conftest import FakeRuntime, tensor_fields


def refreshes(runtime):
    return [ids.tolist() for name, ids in runtime.calls if name == "refresh"]


def test_refresh_runs_at_most_once_per_step_and_only_for_outdated_environments(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime, update_period=0.02)
    runtime = sensor._runtime
    sensor.data
    sensor.data
    assert refreshes(runtime) == [[0, 1, 2]]  # the initial reset marked every environment outdated
    assert torch.equal(runtime.last_update, sensor._timestamp)

    sensor.update(0.01)  # the period has not elapsed: nothing is outdated
    sensor.data
    assert refreshes(runtime) == [[0, 1, 2]]
    sensor.reset([1])
    sensor.update(0.01)
    first = sensor.data
    assert sensor.data is first is runtime.buffers
    assert refreshes(runtime) == [[0, 1, 2], [0, 1, 2]]  # period elapsed for 0 and 2, 1 was reset
    # the refresh saw the sensor clock in the current buffer and stamped last_update after it
    assert torch.equal(runtime.last_update, torch.tensor([0.02, 0.01, 0.02]))


def test_gate_closed_pass_does_nothing_and_force_recompute_runs_it_in_the_update(make_sensor):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime)
    runtime = sensor._runtime
    sensor.data
    sensor._is_outdated[:] = True
    sensor._update_outdated_buffers()
    assert len(refreshes(runtime)) == 1 and bool(sensor._is_outdated.all())

    sensor.update(0.01, True)
    assert len(refreshes(runtime)) == 2 and sensor._lookahead_needs_check is False
    sensor.data
    assert len(refreshes(runtime)) == 2


def test_failed_pass_keeps_the_gate_armed(make_sensor):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime)
    runtime = sensor._runtime
    runtime.refresh = lambda ids: (_ for _ in ()).throw(RuntimeError("clip gone"))
    with pytest.raises(RuntimeError, match="clip gone"):
        sensor.data
    assert sensor._lookahead_needs_check is True
    del runtime.refresh
    sensor.data
    assert sensor._lookahead_needs_check is False


@pytest.mark.parametrize("hook", ["update", "reset"])
def test_update_and_reset_empty_an_installed_cache_and_keep_it(make_sensor, hook):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime)
    call = (lambda: sensor.update(0.01)) if hook == "update" else (lambda: sensor.reset())
    call()
    assert sensor._observation_reference_frames is None
    cache = {"current": object()}
    sensor._observation_reference_frames = cache
    call()
    assert sensor._observation_reference_frames is cache and cache == {}


def test_reset_clears_the_rows_of_the_reset_environments_by_field(make_sensor):
    sensor = make_sensor(num_envs=6, runtime=FakeRuntime)
    runtime = sensor._runtime
    runtime._reference_timestamp[:] = torch.arange(6.0)
    records = (runtime.buffers, runtime.reference_buffers, runtime.init_buffers)
    for fill, record in zip((7.0, 8.0, 9.0), records):
        for name, value in tensor_fields(record).items():
            if name != "timestamp":
                value.fill_(fill)
    before = {id(r): {k: v.clone() for k, v in tensor_fields(r).items()} for r in records}
    sensor.update(0.5)

    sensor.reset([2, 5])
    ids = runtime.calls[-2][1]
    assert runtime.names()[-2:] == ["reset_sampling", "refresh_initial"] and ids.tolist() == [2, 5]
    assert ids.dtype == torch.int64 and ids.device == torch.device("cpu")
    rows, others = [2, 5], [0, 1, 3, 4]
    for record in records[:2]:
        old = before[id(record)]
        assert torch.equal(record.time_to_target_frame[rows], torch.full((2, 3), -1.0))
        assert torch.equal(record.base_quat_w[rows], torch.tensor([1.0, 0, 0, 0]).expand(2, 3, 4))
        assert not bool(record.joint_pos[rows].any()) and not bool(record.validity[rows].any())
        for kept in ("start_s", "motion_id"):
            assert torch.equal(getattr(record, kept), old[kept])
        for name, value in tensor_fields(record).items():
            if name != "timestamp":
                assert torch.equal(value[others], old[name][others]), name
        assert record.note == "not a tensor"
    assert torch.equal(runtime.reference_buffers.timestamp, before[id(runtime.reference_buffers)]["timestamp"])
    # the current clock restarted for the reset environments only
    assert torch.equal(runtime.buffers.timestamp, torch.tensor([0.5, 0.5, 0.0, 0.5, 0.5, 0.0]))
    for name, value in tensor_fields(runtime.init_buffers).items():
        assert torch.equal(value, before[id(runtime.init_buffers)][name])
    # reset_sampling wrote 123 into the reference times; the sensor put the old ones back
    assert torch.equal(runtime._reference_timestamp, torch.arange(6.0))
    assert bool(sensor._is_outdated[rows].all()) and sensor._lookahead_needs_check is True


def test_reset_of_every_environment_and_before_initialisation(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    sensor.reset()
    assert sensor._runtime.calls[-2][1].tolist() == [0, 1, 2]
    sensor.reset(torch.tensor([1]))
    assert sensor._runtime.calls[-2][1].tolist() == [1]

    bare = type(sensor)(sensor.cfg)
    assert bare.reset([0]) is None and not hasattr(bare, "_runtime")
