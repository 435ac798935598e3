"""build_mimicfeed: the module's surface, the configuration it returns, and the sensor right after the
scene initialised it."""
from __future__ import annotations

import inspect
from types import SimpleNamespace

import pytest
import torch

from orvo_api.spec.sensor import MotionReferenceRef
from tests.mimicfeed.conftest import ROBOT, FakeRuntime


def test_module_surface_and_signature():
    from orvo_engine_isaacsim import mimicfeed

    assert mimicfeed.__all__ == ["build_mimicfeed"]
    sig = inspect.signature(mimicfeed.build_mimicfeed)
    assert list(sig.parameters) == ["ref", "robot"]
    assert sig.parameters["ref"].annotation is MotionReferenceRef
    assert sig.return_annotation is mimicfeed.Any
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        mimicfeed.build_mimicfeed(1, 2, 3)
    cls = mimicfeed.build_mimicfeed(MotionReferenceRef(name="m"), ROBOT).class_type
    assert str(inspect.signature(cls.reset)) == (
        "(self, env_ids: collections.abc.Sequence[int] | torch.Tensor | None = None) -> None")
    assert str(inspect.signature(cls.update)) == "(self, dt: float, force_recompute: bool = False) -> None"
    assert cls.__qualname__ == "build_mimicfeed.<locals>.Mimicfeed"


def test_each_call_makes_its_own_classes_from_its_own_view_and_model_path(monkeypatch, make_sensor):
    from isaaclab.sensors import SensorBase, SensorBaseCfg
    from orvo_engine_isaacsim.mimicfeed import build_mimicfeed

    order = []

    class Ref:
        def __init__(self, clip, period):
            self.view = SimpleNamespace(clip=clip, update_period=period, num_frames=2, frame_interval_s=0.1)

        def for_engine(self, engine):
            order.append(("view", engine))
            return self.view

    class Robot:
        def __init__(self, path):
            self.path = path

        def asset_for(self, engine):
            order.append(("asset", engine))
            return SimpleNamespace(path=self.path)

    walk, run = Ref("walk.json", 0.02), Ref("run.json", 0.04)
    cfg_walk, cfg_run = build_mimicfeed(walk, Robot("/a.urdf")), build_mimicfeed(ref=run, robot=Robot("/b.urdf"))
    assert order == [("view", "isaacsim"), ("asset", "isaacsim")] * 2
    assert cfg_walk.class_type is not cfg_run.class_type
    assert issubclass(cfg_walk.class_type, SensorBase) and isinstance(cfg_walk, SensorBaseCfg)
    assert (cfg_walk.clip_path, cfg_walk.update_period) == ("walk.json", 0.02)
    assert (cfg_run.clip_path, cfg_run.update_period) == ("run.json", 0.04)
    # attached to the robot's root prim, which every robot has (not to a link it may lack)
    assert cfg_walk.prim_path == "{ENV_REGEX_NS}/Robot"
    # the defaults were read at the call: later changes of the view do not reach them
    walk.view.clip = "other.json"
    assert type(cfg_walk)().clip_path == "walk.json"

    from isaaclab.sim import SimulationCfg, SimulationContext
    from orvo_engine_isaacsim import mimicfeed

    monkeypatch.setattr(mimicfeed, "MotionReferenceRuntime", FakeRuntime)
    SimulationContext(SimulationCfg(dt=0.01, device="cpu"))
    try:
        for cfg, ref, path in ((cfg_walk, walk, "/a.urdf"), (cfg_run, run, "/b.urdf")):
            sensor = cfg.class_type(cfg)
            sensor._attach(SimulationContext.instance(), 3)
            sensor._initialize_callback()
            runtime = sensor._runtime
            assert (runtime.view, runtime.model_path, runtime.num_envs, runtime.device) == (ref.view, path, 3, "cpu")
    finally:
        SimulationContext.clear_instance()


def test_the_runtime_class_is_a_module_global_read_at_initialisation(monkeypatch):
    from isaaclab.sim import SimulationCfg, SimulationContext
    from orvo_engine_isaacsim import mimicfeed

    cfg = mimicfeed.build_mimicfeed(MotionReferenceRef(name="m", clip="walk.json"), ROBOT)
    monkeypatch.delattr(mimicfeed, "MotionReferenceRuntime")
    SimulationContext(SimulationCfg(dt=0.01, device="cpu"))
    try:
        sensor = cfg.class_type(cfg)
        sensor._attach(SimulationContext.instance(), 3)
        with pytest.raises(NameError, match="name 'MotionReferenceRuntime' is not defined"):
            sensor._initialize_callback()
    finally:
        SimulationContext.clear_instance()


@pytest.mark.parametrize("ref, robot, error", [
    (SimpleNamespace(for_engine=lambda e: SimpleNamespace(update_period=0.0)), ROBOT, AttributeError),
    (SimpleNamespace(for_engine=lambda e: SimpleNamespace(clip="c")), ROBOT, AttributeError),
    (MotionReferenceRef(name="m"), SimpleNamespace(asset_for=lambda e: SimpleNamespace()), AttributeError),
    (MotionReferenceRef(name="m"), SimpleNamespace(asset_for=lambda e: {}[e]), KeyError),
    (SimpleNamespace(), ROBOT, AttributeError),
])
def test_factory_lets_errors_of_the_records_through(ref, robot, error):
    from orvo_engine_isaacsim.mimicfeed import build_mimicfeed

    with pytest.raises(error):
        build_mimicfeed(ref, robot)


def test_state_right_after_initialisation(make_sensor):
    sensor = make_sensor(num_envs=3, runtime=FakeRuntime)
    runtime = sensor._runtime
    # the current buffer's clock is the sensor clock itself: advancing the sensor moves it, no copy
    assert runtime.buffers.timestamp is sensor._timestamp
    sensor.update(0.25)
    assert torch.equal(runtime.buffers.timestamp, torch.full((3,), 0.25))
    others = [runtime.last_update, runtime._reference_timestamp, runtime.init_buffers.timestamp,
              runtime.reference_buffers.timestamp]
    assert len({id(t) for t in others}) == 4 and all(t.shape == (3,) for t in others)
    assert all(not bool(t.any()) for t in others[:3])  # reference_buffers were left by the reset below
    assert sensor._data is runtime.buffers and sensor._observation_reference_frames is None
    assert sensor._aiming_frame_idx.dtype == torch.int64 and not bool(sensor._aiming_frame_idx.any())
    assert torch.equal(sensor._aiming_frame_timestamp, torch.full((3,), -1.0))
    # the initial reset covered every environment
    names = runtime.names()
    assert names[:2] == ["reset_sampling", "refresh_initial"]
    assert torch.equal(runtime.calls[0][1], torch.arange(3))
    # the readers store their own record on the sensor
    sensor._main_monitor_full_channel_masks = True
    assert sensor._main_monitor_full_channel_masks is True
