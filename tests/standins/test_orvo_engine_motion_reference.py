"""The framework's motion-reference runtime: clip files, sampling on each environment's clock,
interpolated frames with origins, and snapshots of environment subsets."""
from __future__ import annotations

import json
import math
import os
import re
import signal

import pytest
import torch

from orvo_api.spec.sensor import MotionReferenceRef
from orvo_engine.motion_reference import MotionReferenceRuntime, load_clip, save_clip

DT = 0.1


def clip_fields(frames=3, links=("l0",)):
    quat = torch.zeros(frames, 4)
    quat[:, 0] = 1.0
    return dict(frame_interval_s=DT, joint_names=("j0",), link_names=links, root_pos=torch.zeros(frames, 3),
                root_quat_wxyz=quat, joint_pos=torch.arange(frames, dtype=torch.float32)[:, None],
                joint_vel=torch.ones(frames, 1), link_pos=torch.ones(frames, len(links), 3))


def write_raw(path, **changes):
    save_clip(path, **clip_fields())
    raw = json.loads(path.read_text())
    for key, value in changes.items():
        if value is KeyError:
            del raw[key]
        else:
            raw[key] = value
    path.write_text(json.dumps(raw))
    return path


@pytest.mark.parametrize("changes, message", [
    (dict(format="other"), "is not an 'orvo-motion-clip' file"),
    (dict(version=2), "has version 2"),
    (dict(joint_vel=KeyError), "lacks \\['joint_vel'\\]"),
    (dict(frame_interval_s=0), "'frame_interval_s' must be a positive number"),
    (dict(joint_names=["a", "a"]), "'joint_names' holds a name twice"),
    (dict(joint_pos=[[0.0], [1.0]]), "'joint_pos' has shape \\(2, 1\\), expected \\(3, 1\\)"),
    (dict(joint_pos=[[0.0], ["x"], [1.0]]), "'joint_pos' is not a regular array of numbers"),
    (dict(root_pos=[[0, 0, 0], [0, 0, 1e999], [0, 0, 0]]), "'root_pos' holds a value that is not finite"),
    (dict(root_quat_wxyz=[[1, 0, 0, 0], [0, 0, 0, 0], [1, 0, 0, 0]]), "zero quaternion"),
    (dict(link_pos=[[], [], []]), "'link_pos' has shape"),
])
def test_clip_files_that_do_not_fit_are_refused(tmp_path, changes, message):
    path = write_raw(tmp_path / "clip.json", **changes)
    with pytest.raises(ValueError, match=message):
        load_clip(path)


def test_clip_round_trip_and_a_clip_without_links(tmp_path):
    clip = load_clip(save_clip(tmp_path / "a.json", **clip_fields(frames=4)))
    assert (clip.num_frames, clip.joint_names, clip.link_names) == (4, ("j0",), ("l0",))
    assert clip.duration_s == pytest.approx(3 * DT) and clip.joint_pos[:, 0].tolist() == [0, 1, 2, 3]
    bare = load_clip(save_clip(tmp_path / "b.json", **clip_fields(links=())))
    assert bare.link_pos.shape == (3, 0, 3)
    (tmp_path / "c.json").write_text("{not json")
    with pytest.raises(ValueError, match="is not valid JSON"):
        load_clip(tmp_path / "c.json")


@pytest.mark.parametrize("content, message", [
    ("[" * 100_000 + "]" * 100_000, "nests its values too deeply"),
    ('{"format": "orvo-motion-clip", "version": ' + "1" * 5001 + "}", "is not valid JSON"),
    (b'{"format": "orvo-motion-clip\xff"}', "is not UTF-8 text"),
], ids=["deep-nesting", "long-number", "not-utf8"])
def test_malformed_clip_errors_name_the_file(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(ValueError, match=re.escape(f"Motion clip '{path}' ") + message):
        load_clip(path)


def test_a_fifo_named_as_a_clip_is_refused_without_waiting_for_a_writer(tmp_path, monkeypatch):
    def stuck(signum, frame):
        raise TimeoutError("load_clip waited for a writer")

    os.mkfifo(tmp_path / "pipe.json")
    monkeypatch.setattr("orvo_api.data._DATA_ROOT", tmp_path)
    view = MotionReferenceRef(name="m", clip="pipe.json", num_frames=2, frame_interval_s=0.05)
    previous = signal.signal(signal.SIGALRM, stuck)
    signal.alarm(10)
    try:
        with pytest.raises(ValueError, match="pipe.json' is not a regular file"):
            MotionReferenceRuntime.create(view, "/arm.urdf", 2, "cpu")
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def runtime_for(tmp_path, monkeypatch, num_envs=4, **clip):
    """A runtime over a 3-frame clip whose joint 0 equals the frame index; window of 2 frames 0.05 s apart."""
    save_clip(tmp_path / "clip.json", **clip_fields(**clip))
    monkeypatch.setattr("orvo_api.data._DATA_ROOT", tmp_path)
    view = MotionReferenceRef(name="m", clip="clip.json", num_frames=2, frame_interval_s=0.05)
    return MotionReferenceRuntime.create(view, "/arm.urdf", num_envs, "cpu")


def test_clip_paths_stay_inside_the_data_root(tmp_path, monkeypatch):
    monkeypatch.setattr("orvo_api.data._DATA_ROOT", tmp_path)
    view = MotionReferenceRef(name="m", clip="../outside.json")
    with pytest.raises(ValueError, match="escapes the data root"):
        MotionReferenceRuntime.create(view, "/arm.urdf", 2, "cpu")


def test_frames_are_interpolated_on_each_clock_and_shifted_by_the_origins(tmp_path, monkeypatch):
    runtime = runtime_for(tmp_path, monkeypatch, num_envs=2)
    # the root turns a quarter about z over the first interval, the link sits 1 m along x
    half = math.sqrt(0.5)
    clip = runtime._clip
    clip["root_quat_wxyz"][1] = torch.tensor([half, 0, 0, half])
    clip["link_pos"][:] = torch.tensor([1.0, 0.0, 0.0])
    runtime.bind_origins(torch.tensor([[10.0, 0, 0], [0, 20.0, 0]]))
    runtime.start_s[:] = torch.tensor([0.0, 0.15])
    runtime.buffers.timestamp[:] = 0.0
    runtime.refresh_reference(torch.tensor([0, 1]))
    ref = runtime.reference_buffers
    # frames at clip times start + 0 and start + 0.05; joint 0 equals the frame index
    assert torch.allclose(ref.joint_pos[..., 0], torch.tensor([[0.0, 0.5], [1.5, 2.0]]))
    assert torch.allclose(ref.base_pos_w[:, 0], torch.tensor([[10.0, 0, 0], [0, 20.0, 0]]))
    # halfway through the quarter turn: an eighth turn, and the link seen from the base turns back
    eighth = torch.tensor([math.cos(math.pi / 8), 0, 0, math.sin(math.pi / 8)])
    assert torch.allclose(ref.base_quat_w[0, 1], eighth, atol=1e-6)
    assert torch.allclose(ref.link_pos_b[0, 1, 0], torch.tensor([half, -half, 0.0]), atol=1e-6)
    assert torch.allclose(ref.link_pos_w[1, 0, 0], torch.tensor([1.0, 20.0, 0.0]))
    assert ref.validity.tolist() == [[True, True], [True, True]]
    assert runtime._reference_timestamp.tolist() == [0.0, 0.0]
    with pytest.raises(ValueError, match="origins must be floats of shape \\(2, 3\\)"):
        runtime.bind_origins(torch.zeros(3, 3))
    with pytest.raises(IndexError, match="must lie in \\[0, 2\\)"):
        runtime.refresh(torch.tensor([2]))


def test_frames_follow_a_clip_written_after_they_were_served(tmp_path, monkeypatch):
    runtime = runtime_for(tmp_path, monkeypatch, num_envs=2)
    ids = torch.tensor([0, 1])
    runtime.start_s[:] = torch.tensor([0.0, 0.07])
    runtime.refresh(ids)
    clip = runtime._clip
    clip["joint_pos"].mul_(10.0)  # in place
    clip["root_quat_wxyz"] = torch.tensor([[0.0, 0.0, 0.0, 1.0]]).repeat(3, 1)  # replaced
    runtime.refresh(ids)
    assert torch.allclose(runtime.buffers.joint_pos[..., 0], torch.tensor([[5.0, 10.0], [12.0, 17.0]]))
    assert runtime.buffers.base_quat_w.abs().tolist() == [[[0.0, 0.0, 0.0, 1.0]] * 2] * 2


def test_sampling_draws_from_the_tensor_generator_and_restarts_the_refresh_clock(tmp_path, monkeypatch):
    runtime = runtime_for(tmp_path, monkeypatch, num_envs=64)
    runtime.last_update[:] = 1.0
    torch.manual_seed(7)
    runtime.reset_sampling(torch.arange(32))
    first = runtime.start_s.clone()
    torch.manual_seed(7)
    runtime.reset_sampling(torch.arange(32))
    assert torch.equal(runtime.start_s, first) and torch.equal(runtime.buffers.start_s, first)
    assert bool((first[:32] >= 0).all()) and bool((first[:32] <= 2 * DT).all()) and first[:32].unique().numel() > 1
    assert not bool(first[32:].any())
    assert runtime.last_update[:32].sum() == 0 and bool((runtime.last_update[32:] == 1).all())


def test_snapshots_of_a_subset_restore_only_the_rows_asked_for(tmp_path, monkeypatch):
    runtime = runtime_for(tmp_path, monkeypatch, num_envs=4)
    runtime.start_s[:] = torch.tensor([0.0, 0.1, 0.2, 0.3])
    runtime.refresh(torch.arange(4))
    state = runtime.snapshot_state(torch.tensor([1, 3]))
    runtime.start_s[:] = 9.0
    runtime.buffers.joint_pos[:] = -1.0

    runtime.restore_state(state, [3])
    assert runtime.start_s.tolist() == pytest.approx([9.0, 9.0, 9.0, 0.3])
    assert runtime.buffers.joint_pos[3, 0, 0] > 0 and bool((runtime.buffers.joint_pos[:3] == -1).all())
    runtime.restore_state(state)
    assert runtime.start_s.tolist() == pytest.approx([9.0, 0.1, 9.0, 0.3])
    with pytest.raises(ValueError, match="holds no rows for environments \\[0\\]"):
        runtime.restore_state(state, [0, 1])
    broken = {"env_ids": state["env_ids"], "rows": dict(state["rows"], start_s=torch.zeros(3))}
    with pytest.raises(ValueError, match="'start_s' does not fit"):
        runtime.restore_state(broken)
    with pytest.raises(ValueError, match="does not fit this runtime"):
        runtime.restore_state({"rows": {}})
    assert runtime.start_s.tolist() == pytest.approx([9.0, 0.1, 9.0, 0.3])  # rejected states wrote nothing


def test_origins_are_bound_through_the_sensors_scene_matching():
    from orvo_engine.motion_reference import bind_motion_reference_origins

    calls = []

    class Sensor:
        def __init__(self, runtime):
            if runtime is not None:
                self._runtime = runtime

        def match_scene(self, scene):
            calls.append(scene)

    class Scene(dict):
        env_origins = torch.zeros(2, 3)

    scene = Scene(walk=Sensor(object()), later=Sensor(None))
    refs = [MotionReferenceRef(name="walk"), MotionReferenceRef(name="later")]
    assert bind_motion_reference_origins(scene, refs) == ("walk",) and calls == [scene]
    with pytest.raises(KeyError):
        bind_motion_reference_origins(scene, [MotionReferenceRef(name="run")])
