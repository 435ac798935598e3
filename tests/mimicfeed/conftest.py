"""A motion reference sensor in a scene of its own, over the framework's runtime and a real clip or
over a recording fake runtime whose records and calls the tests control.

    sensor = make_sensor(num_envs=4)                          # the real runtime, clip "line.json"
    sensor = make_sensor(num_envs=4, runtime=FakeRuntime)      # the fake: sensor._runtime.calls
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import pytest
import torch

from orvo_api.spec.robot import BackendAsset, RobotSpec
from orvo_api.spec.sensor import MotionReferenceRef
from orvo_engine.motion_reference import save_clip

ROBOT = RobotSpec(name="arm", assets=(BackendAsset(backend="isaacsim", path="/assets/arm.urdf"),))
CLIP_FRAMES, CLIP_DT = 11, 0.1
JOINTS, LINKS = ("j0", "j1"), ("l0",)


def write_line_clip(path):
    """A clip whose joint 0 equals its clip time (joint 1 twice that), so any interpolated value names
    the clip time it was sampled at; root at rest, one link 1 m above the root."""
    t = torch.arange(CLIP_FRAMES, dtype=torch.float64) * CLIP_DT
    quat = torch.zeros(CLIP_FRAMES, 4)
    quat[:, 0] = 1.0
    return save_clip(path, frame_interval_s=CLIP_DT, joint_names=JOINTS, link_names=LINKS,
                     root_pos=torch.zeros(CLIP_FRAMES, 3), root_quat_wxyz=quat,
                     joint_pos=torch.stack([t, 2 * t], dim=1),
                     joint_vel=torch.tensor([[1.0, 2.0]]).expand(CLIP_FRAMES, 2),
                     link_pos=torch.tensor([[[0.0, 0.0, 1.0]]]).expand(CLIP_FRAMES, 1, 3))


@pytest.fixture
def data_root(tmp_path):
    """The framework's data root, holding "line.json"."""
    from orvo_api.data import set_data_root

    write_line_clip(tmp_path / "line.json")
    set_data_root(tmp_path)
    yield tmp_path
    set_data_root(None)


@dataclass(eq=False)
class FakeFrames:
    timestamp: torch.Tensor
    start_s: torch.Tensor
    motion_id: torch.Tensor
    time_to_target_frame: torch.Tensor
    base_quat_w: torch.Tensor
    joint_pos: torch.Tensor
    validity: torch.Tensor
    note: str = "not a tensor"


class FakeRuntime:
    """Records every call (name, argument) in `calls`; its records are filled with recognisable values.
    `refresh_reference` stamps `_reference_timestamp` with the current time, as the framework's does."""

    num_frames = 3

    def __init__(self, view, model_path, num_envs, device):
        self.view, self.model_path, self.num_envs, self.device = view, model_path, num_envs, device
        self.calls = []
        self.ref = type("Ref", (), {"joints": ["j0", "j1"]})()
        self.buffers = self._frames(7.0)
        self.reference_buffers = self._frames(8.0)
        self.init_buffers = self._frames(9.0)

    def _frames(self, fill):
        n, f = self.num_envs, self.num_frames
        return FakeFrames(timestamp=torch.full((n,), fill), start_s=torch.full((n,), fill),
                          motion_id=torch.full((n,), int(fill)), time_to_target_frame=torch.full((n, f), fill),
                          base_quat_w=torch.full((n, f, 4), fill), joint_pos=torch.full((n, f, 2), fill),
                          validity=torch.ones(n, f, dtype=torch.bool))

    @classmethod
    def create(cls, view, model_path, num_envs, device):
        return cls(view, model_path, num_envs, device)

    def _record(self, name, arg=None):
        self.calls.append((name, arg.clone() if isinstance(arg, torch.Tensor) else arg))

    def refresh(self, env_ids):
        self._record("refresh", env_ids)

    def refresh_reference(self, env_ids):
        self._record("refresh_reference", env_ids)
        self._reference_timestamp[env_ids] = self.buffers.timestamp[env_ids]

    def reset_sampling(self, env_ids):
        self._record("reset_sampling", env_ids)
        self._reference_timestamp[env_ids] = 123.0  # the sensor keeps its own value

    def refresh_initial(self, env_ids):
        self._record("refresh_initial", env_ids)

    def bind_origins(self, origins):
        self._record("bind_origins", origins)

    def match_terrain_origins(self, terrain):
        self._record("match_terrain_origins", terrain)

    def snapshot_state(self, env_ids=None):
        self._record("snapshot_state", env_ids)
        return {"marker": 1}

    def restore_state(self, state, env_ids=None):
        self._record("restore_state", (state, env_ids))

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def make_sensor(monkeypatch):
    """make_sensor(num_envs=4, runtime=None, **reference fields) -> an initialised sensor.

    `runtime` replaces the framework's runtime class for this sensor's module (e.g. FakeRuntime)."""
    from isaaclab.scene import InteractiveScene, InteractiveSceneCfg
    from isaaclab.sim import SimulationCfg, SimulationContext
    from orvo_engine_isaacsim import mimicfeed

    contexts = []

    def make(num_envs=4, runtime=None, name="motion", **fields):
        if runtime is not None:
            monkeypatch.setattr(mimicfeed, "MotionReferenceRuntime", runtime)
        fields = {"clip": "line.json", "num_frames": 3, "frame_interval_s": 0.05, **fields}
        ref = MotionReferenceRef(name=name, **fields)
        contexts.append(SimulationContext(SimulationCfg(dt=0.01, device="cpu")))
        scene_cfg = InteractiveSceneCfg(num_envs=num_envs, env_spacing=2.0)
        setattr(scene_cfg, name, mimicfeed.build_mimicfeed(ref, ROBOT))
        scene = InteractiveScene(scene_cfg)
        sensor = scene[name]
        sensor.scene = scene
        return sensor

    yield make
    from isaaclab.sim import SimulationContext

    SimulationContext.clear_instance()


def tensor_fields(record):
    return {f.name: getattr(record, f.name) for f in dataclasses.fields(record)
            if isinstance(getattr(record, f.name), torch.Tensor)}
