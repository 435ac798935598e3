"""Scene binding and snapshots: origins from the scene or its terrain, the sensor's snapshot, its
validation before anything is written, partial restores, and a round trip over the real runtime."""
from __future__ import annotations

from types import SimpleNamespace

import pytest
import torch

from tests.mimicfeed.conftest import FakeRuntime

KEYS = ["runtime", "timestamp_last_update", "is_outdated", "aiming_frame_idx", "aiming_frame_timestamp"]


@pytest.mark.parametrize("kind, expected", [("terrain", "match_terrain_origins"), ("retargetted", "bind_origins"),
                                            ("Terrain", "bind_origins")])
def test_match_scene_calls_exactly_one_runtime_binding(make_sensor, kind, expected):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime, dataset_kind=kind)
    runtime = sensor._runtime
    runtime.calls.clear()
    scene = SimpleNamespace(terrain="the terrain", env_origins=torch.ones(2, 3))
    assert sensor.match_scene(scene) is None
    assert runtime.names() == [expected]
    assert runtime.calls[0][1] is scene.terrain or torch.equal(runtime.calls[0][1], scene.env_origins)
    origins = torch.zeros(2, 3)
    assert sensor.bind_origins(origins) is None and runtime.calls[-1][0] == "bind_origins"


def test_snapshot_holds_copies_of_whole_tensors_and_the_runtime_state(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    sensor.aiming_frame_idx
    state = sensor.snapshot_state(env_ids=[1])
    assert list(state) == KEYS and state["runtime"] == {"marker": 1}
    name, ids = sensor._runtime.calls[-1]
    assert name == "snapshot_state" and ids.tolist() == [1] and ids.dtype == torch.int64
    for key, attribute in zip(KEYS[1:], ("_timestamp_last_update", "_is_outdated", "_aiming_frame_idx",
                                          "_aiming_frame_timestamp")):
        live = getattr(sensor, attribute)
        assert state[key] is not live and torch.equal(state[key], live) and state[key].shape == (3,)
    sensor.update(0.5)
    sensor.aiming_frame_idx
    assert torch.equal(state["aiming_frame_timestamp"], torch.zeros(3))


def _wrong(state, key, value):
    state = dict(state)
    if value is KeyError:
        del state[key]
    else:
        state[key] = value
    return state


@pytest.mark.parametrize("change, message", [
    (lambda s: _wrong(s, "extra", 1), "Motion-reference sensor snapshot schema changed."),
    (lambda s: _wrong(s, "runtime", KeyError), "Motion-reference sensor snapshot schema changed."),
    (lambda s: _wrong(s, "aiming_frame_idx", s["aiming_frame_idx"].int()),
     "Motion-reference sensor aiming_frame_idx snapshot is incompatible."),
    (lambda s: _wrong(_wrong(s, "aiming_frame_idx", s["aiming_frame_idx"].int()), "timestamp_last_update",
                      torch.zeros(4)), "Motion-reference sensor timestamp_last_update snapshot is incompatible."),
    (lambda s: _wrong(s, "is_outdated", [True, False, True]),
     "Motion-reference sensor is_outdated snapshot is incompatible."),
    (lambda s: _wrong(s, "aiming_frame_timestamp", torch.zeros(3, dtype=torch.float64)),
     "Motion-reference sensor aiming_frame_timestamp snapshot is incompatible."),
    (lambda s: _wrong(s, "aiming_frame_idx", s["aiming_frame_idx"].to("meta")),  # no data to copy
     "Motion-reference sensor aiming_frame_idx snapshot is incompatible."),
])
def test_rejected_snapshot_writes_nothing_but_empties_the_cache(make_sensor, change, message):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    state = change(sensor.snapshot_state())
    sensor.update(0.25)
    sensor.data
    live = {k: getattr(sensor, "_" + k).clone() for k in KEYS[1:]}
    cache = {"current": 1}
    sensor._observation_reference_frames = cache
    sensor._runtime.calls.clear()
    with pytest.raises(ValueError) as raised:
        sensor.restore_state(state)
    assert str(raised.value) == message
    assert cache == {} and sensor._runtime.calls == [] and sensor._lookahead_needs_check is False
    assert all(torch.equal(getattr(sensor, "_" + k), v) for k, v in live.items())


def test_restore_writes_in_place_and_rearms_the_refresh(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    sensor.update(0.01)
    sensor.aiming_frame_idx
    state = sensor.snapshot_state()
    sensor.update(0.02)
    sensor.aiming_frame_idx  # recomputed at 0.03
    targets = {k: getattr(sensor, "_" + k) for k in KEYS[1:]}
    sensor.restore_state(state)
    assert sensor._runtime.calls[-1] == ("restore_state", ({"marker": 1}, None))
    assert all(getattr(sensor, "_" + k) is targets[k] for k in KEYS[1:])
    for key in KEYS[1:]:
        assert torch.equal(getattr(sensor, "_" + key), state[key])
    assert sensor._lookahead_needs_check is True
    # the restored cache answers while the time equals its timestamp, and recomputes once it does not
    # (the framework's runtime restores the clock; this fake leaves that to the test)
    restored = sensor._aiming_frame_idx
    sensor._timestamp[:] = 0.01
    assert sensor.aiming_frame_idx is restored
    sensor._timestamp[0] = 0.5
    assert sensor.aiming_frame_idx is not restored


def test_partial_restore_writes_only_the_given_environments(make_sensor):
    sensor = make_sensor(num_envs=4, runtime=FakeRuntime)
    sensor.aiming_frame_idx
    state = sensor.snapshot_state()
    sensor.update(0.05)
    sensor.data
    sensor._aiming_frame_idx[:] = 7
    before = {k: getattr(sensor, "_" + k).clone() for k in KEYS[1:]}
    sensor.restore_state(state, [1, 3])
    ids = sensor._runtime.calls[-1][1][1]  # the subset reaches the runtime as the rows the sensor writes
    assert ids.tolist() == [1, 3] and ids.dtype == torch.int64
    for key in KEYS[1:]:
        live = getattr(sensor, "_" + key)
        assert torch.equal(live[[1, 3]], state[key][[1, 3]]), key
        assert torch.equal(live[[0, 2]], before[key][[0, 2]]), key  # the others keep their live state


# Ids that would pick other rows than meant (truncated, taken as a mask, wrapped, out of range), each
# refused with one error; the sensor has two environments.
BAD_IDS = [([5], IndexError), ([-1], IndexError), ([0.5], TypeError), ([True, False], TypeError),
           (torch.tensor([0.0]), TypeError), (torch.tensor([0], device="meta"), ValueError)]


@pytest.mark.parametrize("ids, error", BAD_IDS, ids=["large", "negative", "float", "bools", "float-tensor",
                                                       "other-device"])
def test_bad_environment_ids_fail_before_anything_is_touched(make_sensor, ids, error):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime)
    state = sensor.snapshot_state()
    state["aiming_frame_idx"][:] = 3
    sensor._runtime.calls.clear()
    for call in (lambda: sensor.restore_state(state, ids), lambda: sensor.validate_state(state, ids),
                 lambda: sensor.snapshot_state(ids), lambda: sensor.reset(ids)):
        with pytest.raises(error, match="env_ids"):
            call()
    assert sensor._runtime.calls == [] and sensor._aiming_frame_idx.tolist() == [0, 0]


def _tensors(tree):
    """Every tensor of a nested mapping by its path, copied."""
    out = {}
    for key, value in tree.items():
        if isinstance(value, dict):
            out.update({f"{key}.{k}": v for k, v in _tensors(value).items()})
        elif isinstance(value, torch.Tensor):
            out[key] = value.clone()
    return out


@pytest.mark.parametrize("call", [
    lambda sensor, state: sensor.reset([]),
    lambda sensor, state: sensor.restore_state(state, []),
    lambda sensor, state: sensor.restore_state(state, ()),
    lambda sensor, state: sensor.restore_state(state, torch.tensor([], dtype=torch.int32)),
], ids=["reset", "restore", "restore-tuple", "restore-tensor"])
def test_no_environments_change_nothing(make_sensor, data_root, call):
    sensor = make_sensor(num_envs=3, update_period=0.02)
    sensor.match_scene(sensor.scene)
    for _ in range(3):
        sensor.update(0.01)
        sensor.data
    state = sensor.snapshot_state()
    for _ in range(2):  # the live state now differs from the snapshot
        sensor.update(0.01)
        sensor.data
    before = _tensors(sensor.snapshot_state())
    call(sensor, state)
    after = _tensors(sensor.snapshot_state())
    assert list(after) == list(before) and all(torch.equal(after[k], before[k]) for k in before)
    assert sensor.snapshot_state([])["runtime"]["env_ids"].numel() == 0


def test_runtime_rejection_leaves_the_sensor_tensors(make_sensor):
    sensor = make_sensor(num_envs=2, runtime=FakeRuntime)
    state = sensor.snapshot_state()
    state["aiming_frame_idx"][:] = 3
    sensor._runtime.restore_state = lambda s, e: (_ for _ in ()).throw(ValueError("runtime says no"))
    with pytest.raises(ValueError, match="runtime says no"):
        sensor.restore_state(state)
    assert sensor._aiming_frame_idx.tolist() == [0, 0]


def test_round_trip_over_the_framework_runtime_replays_identically(make_sensor, data_root):
    sensor = make_sensor(num_envs=3, update_period=0.02)
    sensor.match_scene(sensor.scene)

    def run():
        out = []
        for step in range(12):
            sensor.update(0.01)
            if step == 5:
                sensor.reset([1])
            out.append((sensor.aiming_frame_idx.clone(), sensor.data.joint_pos.clone(),
                        sensor.reference_frame.link_pos_b.clone(), sensor.time_to_aiming_frame))
        return out

    run()
    rng = torch.get_rng_state()
    state = sensor.snapshot_state()
    first = run()
    sensor.restore_state(state)
    torch.set_rng_state(rng)  # the environment's snapshot restores the generators
    second = run()
    assert all(torch.equal(a, b) for x, y in zip(first, second) for a, b in zip(x, y))


def _runtime_rows(state):
    return state["runtime"]["rows"]


@pytest.mark.parametrize("change, message", [
    (lambda s: _wrong(s, "is_outdated", s["is_outdated"].float()),
     "Motion-reference sensor is_outdated snapshot is incompatible."),
    (lambda s: _runtime_rows(s).update({k: v[:, None] for k, v in list(_runtime_rows(s).items())[:1]}) or s,
     None),
    (lambda s: _runtime_rows(s).popitem() and s, "Motion-reference runtime state does not fit this runtime."),
    (lambda s: _runtime_rows(s).update({k: v.to("meta") for k, v in list(_runtime_rows(s).items())[:1]}) or s,
     None),
], ids=["sensor", "runtime-shape", "runtime-keys", "runtime-meta"])
def test_validation_runs_the_sensor_and_runtime_checks_and_writes_nothing(make_sensor, data_root, change, message):
    from orvo_engine.lifecycle.snapshot import SnapshotError
    from orvo_engine.lifecycle.state_tree import capture_state_tree, restore_state_tree, validate_state_tree

    sensor = make_sensor(num_envs=3, update_period=0.02)
    sensor.match_scene(sensor.scene)
    roots = {"sensors": {"motion_reference": sensor}}
    state = capture_state_tree(roots)
    for _ in range(4):
        sensor.update(0.01)
    before = sensor.snapshot_state()
    state["sensors"]["motion_reference"] = change(state["sensors"]["motion_reference"])
    with pytest.raises(ValueError) as refused:
        sensor.validate_state(state["sensors"]["motion_reference"])
    if message is not None:
        assert str(refused.value) == message
    for helper in (validate_state_tree, restore_state_tree):
        with pytest.raises(SnapshotError, match=f"^{str(refused.value)}$"):
            helper(roots, state)
    after = sensor.snapshot_state()
    assert torch.equal(after["aiming_frame_idx"], before["aiming_frame_idx"])
    assert all(torch.equal(after["runtime"]["rows"][k], v) for k, v in before["runtime"]["rows"].items())
    fresh = capture_state_tree(roots)
    assert sensor.validate_state(fresh["sensors"]["motion_reference"]) is None
