"""Noisy ray-caster cameras stepped over a stand-in scene with a real terrain mesh: configurations, noise
pipeline, per-output model state, histories with partial resets and the summary text."""
import math
import re
import types

import pytest
import torch

from isaaclab.scene import InteractiveScene
from isaaclab.sensors import RayCasterCamera
from isaaclab.sensors.patterns import PinholeCameraPatternCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils.noise import GaussianNoiseCfg
from isaaclab.utils.warp import convert_to_warp_mesh

from orvo_engine_isaacsim.sensors.grainyeye import grainyeye, grainyscan
from orvo_engine_isaacsim.sensors.grainyeye.grainyscan_cfg import GrainyscanCfg
from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s, grainwork as g

DOWN = (math.cos(math.pi / 4), 0.0, math.sin(math.pi / 4), 0.0)  # looking straight down ("world" convention)
PLANE, CAMERA = "distance_to_image_plane", "distance_to_camera"


def ground():
    """A plane at z = 0 with a raised block x in [2, 15], |y| <= 100 at z = 1 (under environments 0 and 1)."""
    pts = torch.tensor([[-100.0, -100.0, 0.0], [100.0, -100.0, 0.0], [100.0, 100.0, 0.0], [-100.0, 100.0, 0.0],
                        [2.0, -100.0, 1.0], [15.0, -100.0, 1.0], [15.0, 100.0, 1.0], [2.0, 100.0, 1.0]])
    tris = torch.tensor([[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]])
    return pts, tris


@pytest.fixture
def meshes():
    RayCasterCamera.meshes.clear()
    RayCasterCamera.meshes["/World/ground"] = convert_to_warp_mesh(*ground(), device="cpu")
    yield RayCasterCamera.meshes
    RayCasterCamera.meshes.clear()


def camera_cfg(cfg_type=GrainyscanCfg, data_types=(PLANE,), **fields):
    return cfg_type(prim_path="{ENV_REGEX_NS}/camera", data_types=list(data_types), update_period=1.0,
                    offset=cfg_type.OffsetCfg(pos=(0.0, 0.0, 2.0), rot=DOWN, convention="world"),
                    pattern_cfg=PinholeCameraPatternCfg(width=4, height=3, focal_length=1.0, horizontal_aperture=2.0),
                    **fields)


def scene_of(cfg, num_envs=4):
    SimulationContext(SimulationCfg(dt=0.01))
    return InteractiveScene(types.SimpleNamespace(num_envs=num_envs, env_spacing=10.0, camera=cfg))


def lift(cam, heights, rows=slice(None)):
    """Move the cameras of `rows` to the given heights above their mounts and make just those rows due
    (without a reset, which would restart their noise models)."""
    cam._offset_pos[rows, 2] = torch.tensor(heights, dtype=torch.float32)
    cam._is_outdated[:] = False
    cam._is_outdated[rows] = True


class Recorder(g.ImageGrainwork):
    """A model that records its calls and resets and adds its number of calls so far."""

    log = []
    probe = None  # called at every reset; what it returns is logged

    def __init__(self, cfg, num_envs, device):
        super().__init__(cfg, num_envs=num_envs, device=device)
        self.calls = 0
        Recorder.log.append(("init", num_envs))

    def __call__(self, data, cfg, env_ids):
        Recorder.log.append(("call", id(self), float(data.flatten()[0])))
        self.calls += 1
        return data.add_(100.0 * self.calls)

    def reset(self, env_ids=None):
        Recorder.log.append(("reset", env_ids))
        if Recorder.probe is not None:
            Recorder.log.append(("saw", Recorder.probe()))


@pytest.fixture
def recorder():
    Recorder.log, Recorder.probe = [], None
    yield Recorder
    Recorder.log, Recorder.probe = [], None


def test_configurations_and_module_loading():
    from orvo_engine_isaacsim.sensors.grainyeye import grainymosaic
    from orvo_engine_isaacsim.sensors.grainyeye.grainyclusterscan import Grainyclusterscan
    from orvo_engine_isaacsim.sensors.grainyeye.grainyclusterscan_cfg import GrainyclusterscanCfg
    from orvo_engine_isaacsim.sensors.grainyeye.grainyeye_cfg import GrainyeyeCfgMixin
    from orvo_engine_isaacsim.sensors.grouped_ray_caster import GroupedRayCasterCameraCfg

    a, b = GrainyscanCfg(), GrainyscanCfg()
    assert (a.noise_pipeline, a.data_histories, a.class_type) == ({}, {}, grainyscan.Grainyscan)
    a.noise_pipeline["x"] = s.ImageGrainsetup()
    a.data_histories["y"] = 2
    assert b.noise_pipeline == {} and b.data_histories == {}
    assert GrainyscanCfg.__mro__[1] is GrainyeyeCfgMixin and grainyscan.Grainyscan.__mro__[1] is grainyeye.GrainyeyeMixin
    assert list(GrainyeyeCfgMixin.__dataclass_fields__) == ["noise_pipeline", "data_histories"]
    assert GrainyclusterscanCfg().class_type is Grainyclusterscan
    assert issubclass(GrainyclusterscanCfg, GroupedRayCasterCameraCfg) and grainymosaic.__all__ == []


def test_noised_outputs_follow_the_pipeline_order_over_real_depths(meshes):
    # the latency record sorts first by key but runs second: the frame it delays is already normalised
    pipeline = {"zz_norm": s.DepthNormalizationCfg(depth_range=(0.0, 4.0)),
                "aa_delay": s.LatencyGrainsetup(latency_distribution="constant", latency_steps=1, history_length=2)}
    cam = scene_of(camera_cfg(noise_pipeline=pipeline))["camera"]
    out = cam.data.output
    depth = torch.tensor([1.0, 1.0, 2.0, 2.0])  # the block lies under environments 0 and 1
    assert torch.allclose(out[PLANE][:, 0, 0, 0], depth)
    # the build ran over the zero outputs of the uncast camera; one update late, that frame comes out now
    assert out[PLANE + "_noised"].shape == (4, 3, 4, 1) and not bool(out[PLANE + "_noised"].any())
    lift(cam, [3.0, 3.0, 3.0, 3.0])
    out = cam.data.output
    assert torch.allclose(out[PLANE][:, 0, 0, 0], depth + 1.0)
    assert torch.allclose(out[PLANE + "_noised"][..., 0], (depth / 4.0)[:, None, None].expand(4, 3, 4))
    lift(cam, [3.0, 3.0, 3.0, 3.0])
    assert torch.allclose(cam.data.output[PLANE + "_noised"][:, 0, 0, 0], (depth + 1.0) / 4.0)


def test_each_output_has_its_own_model_state_and_records_stay_as_given(meshes):
    latency = s.LatencyGrainsetup(latency_distribution="constant", latency_steps=1, history_length=2)
    dead = s.SensorDeadGrainsetup(dead_probability=0.0)
    cfg = camera_cfg(data_types=(PLANE, CAMERA), noise_pipeline={"delay": latency, "dead": dead})
    cam = scene_of(cfg)["camera"]
    # the records keep the classes they were given; the camera holds one model per output and record
    assert latency.func is g.LatencyGrainwork and dead.func is g.SensorDeadGrainwork and latency.device == cam.device
    models = {key: terms for key, terms in cam._noise_terms.items()}
    assert set(models) == {PLANE, CAMERA} and models[PLANE][0] is not models[CAMERA][0]
    assert isinstance(models[CAMERA][0], g.LatencyGrainwork) and isinstance(models[CAMERA][1], g.SensorDeadGrainwork)
    assert cam.noise_pipeline[0] is latency and cam.noise_pipeline[1] is dead
    before = {name: cam.data.output[name].clone() for name in (PLANE, CAMERA)}
    lift(cam, [3.0, 3.0, 3.0, 3.0])
    out = cam.data.output
    # each noised output is its own output one update late, not the other output's frame
    for name in (PLANE, CAMERA):
        assert torch.equal(out[name + "_noised"], before[name])
    assert not torch.equal(before[PLANE], before[CAMERA])
    # counters advance once per camera update (build + two updates), not once per output
    assert models[PLANE][0].env_step_counters.tolist() == [3, 3, 3, 3]
    # a second camera built from the same records gets its own models, sized for its own environments
    other = scene_of(cfg, num_envs=2)["camera"]
    assert other._noise_terms[PLANE][0] is not models[PLANE][0] and other._noise_terms[PLANE][0].num_envs == 2
    assert other.data.output[CAMERA + "_noised"].shape == (2, 3, 4, 1)


def test_histories_of_noised_outputs_after_partial_updates_and_resets(meshes):
    cfg = camera_cfg(noise_pipeline={"norm": s.DepthNormalizationCfg(depth_range=(0.0, 10.0))},
                     data_histories={PLANE + "_noised": 3, PLANE: 1})
    cam = scene_of(cfg)["camera"]
    out = cam.data.output
    hist = out[PLANE + "_noised_history"]
    assert hist.shape == (4, 3, 3, 4, 1) and out[PLANE + "_history"].shape == (4, 1, 3, 4, 1)
    depth = [1.0, 1.0, 2.0, 2.0]

    def firsts(name=PLANE + "_noised_history"):
        return [[round(v, 4) for v in row] for row in cam.data.output[name][:, :, 0, 0, 0].tolist()]

    # the first update repeats the current (noised) frame over the whole history
    assert firsts() == [[d / 10] * 3 for d in depth]
    # row 1 alone is due: it advances, the other rows keep their histories
    lift(cam, [3.0], [1])
    assert firsts()[1] == [0.1, 0.1, 0.2] and firsts()[0] == [0.1] * 3
    lift(cam, [4.0], [1])
    assert firsts()[1] == [0.1, 0.2, 0.3] and firsts(PLANE + "_history")[1] == [3.0]
    # a reset row keeps its published history until its next update, which fills it with the new frame
    cam.reset([1, 2])
    cam._is_outdated[:] = False
    assert firsts()[1] == [0.1, 0.2, 0.3]
    cam._is_outdated[[1, 2]] = True
    assert firsts()[1] == [0.3] * 3 and firsts()[2] == [0.2] * 3 and firsts()[3] == [0.2] * 3


def test_hooks_hand_env_ids_on_unchanged_and_reset_every_model(meshes, recorder):
    cfg = camera_cfg(data_types=(PLANE, CAMERA), data_histories={PLANE: 2},
                     noise_pipeline={"blur": s.GaussianBlurGrainsetup(kernel_size=1),
                                     "rec": s.ImageGrainsetup(func=f"{__name__}:Recorder")})
    cam = scene_of(cfg)["camera"]
    assert cfg.noise_pipeline["rec"].func == f"{__name__}:Recorder"  # the text stays in the record
    inits = [e for e in recorder.log if e[0] == "init"]
    calls = [e for e in recorder.log if e[0] == "call"]
    assert inits == [("init", 4), ("init", 4)] and len({c[1] for c in calls}) == 2
    cam.data
    recorder.log.clear()
    ring = cam.output_history_buffers[PLANE]
    # what a model sees when it is reset: the camera's own reset has run, the histories' reset has not
    recorder.probe = lambda: (cam._is_outdated.tolist(), ring._num_pushes.tolist())
    two = torch.tensor([2])  # already an index tensor on the camera's device: handed on as it is
    cam.reset(two)
    seen = ([False, False, True, False], [1, 1, 1, 1])
    assert recorder.log == [("reset", two), ("saw", seen), ("reset", two), ("saw", seen)]
    assert ring._num_pushes.tolist() == [1, 1, 0, 1]
    recorder.probe = None
    # the update of row 2 rewrites that row of each noised output only, once per output
    before = {n: cam._data.output[n + "_noised"].clone() for n in (PLANE, CAMERA)}
    recorder.log.clear()
    cam.data
    assert [e[0] for e in recorder.log] == ["call", "call"]
    for name in (PLANE, CAMERA):
        now = cam._data.output[name + "_noised"]
        assert torch.equal(now[[0, 1, 3]], before[name][[0, 1, 3]])
        # the third call of each output's own model adds 300
        assert torch.allclose(now[2], cam._data.output[name][2] + 300.0)
    recorder.log.clear()
    cam.reset()
    assert recorder.log == [("reset", None), ("reset", None)]
    # a rebuild keeps the models and their state
    models = [cam._noise_terms[n][1] for n in (PLANE, CAMERA)]
    cam.build_noise_pipeline()
    assert [cam._noise_terms[n][1] for n in (PLANE, CAMERA)] == models
    assert [e[0] for e in recorder.log].count("init") == 0


def test_apply_copies_its_input_and_empty_pipelines_copy_the_outputs(meshes):
    cam = scene_of(camera_cfg(data_types=(PLANE, CAMERA)))["camera"]
    out = cam.data.output
    for name in (PLANE, CAMERA):
        assert torch.equal(out[name + "_noised"], out[name])
        assert out[name + "_noised"].data_ptr() != out[name].data_ptr()
    cam = scene_of(camera_cfg(noise_pipeline={"n": s.RandomGaussianGrainsetup(probability=1.0)}))["camera"]
    data = torch.ones(4, 3, 4, 1)
    noised = cam.apply_noise_pipeline(data, [0, 1, 2, 3])
    assert torch.equal(data, torch.ones(4, 3, 4, 1)) and not torch.equal(noised, data)
    with pytest.raises(KeyError, match="'normals'"):
        cam.apply_noise_pipeline(data, [0], data_type="normals")


def test_pipeline_errors(meshes):
    bad = camera_cfg(noise_pipeline={"ok": s.GaussianBlurGrainsetup(), "obs": GaussianNoiseCfg()},
                     data_histories={PLANE: 2})
    with pytest.raises(ValueError) as err:
        scene_of(bad)
    assert str(err.value) == f"Invalid noise configuration for obs: {GaussianNoiseCfg()}"
    mixin = grainyeye.GrainyeyeMixin()
    for call in (lambda: mixin.apply_noise_pipeline(torch.zeros(1), [0]), lambda: mixin.reset_noise_pipeline()):
        with pytest.raises(RuntimeError, match=r"^Noise sequence not built\. Call build_noise_pipeline\(\) first\.$"):
            call()


def test_summary_lists_the_configuration(meshes):
    cfg = camera_cfg(noise_pipeline={"blur": s.GaussianBlurGrainsetup(), "delay": s.LatencyGrainsetup()})
    cam = scene_of(cfg)["camera"]
    own = RayCasterCamera.__str__(cam)
    assert str(cam) == own + "\n" + "\n".join([
        "+------------+------------------------+",
        "| Noise Name |     Noise Cfg Name     |",
        "+------------+------------------------+",
        "|    blur    | GaussianBlurGrainsetup |",
        "|   delay    |   LatencyGrainsetup    |",
        "+------------+------------------------+",
        "+--------------+----------------+",
        "| History Name | History Length |",
        "+--------------+----------------+",
        "+--------------+----------------+"])


def test_grouped_noisy_camera_also_sees_the_group_meshes(meshes):
    from orvo_engine_isaacsim.sensors.grainyeye.grainyclusterscan_cfg import GrainyclusterscanCfg

    # a box top at z = 1.5 under environment 1 only (origin x = -5)
    pts = torch.tensor([[-7.0, -2.0, 1.5], [-3.0, -2.0, 1.5], [-3.0, 2.0, 1.5], [-7.0, 2.0, 1.5]])
    meshes["/World/box"] = convert_to_warp_mesh(pts, torch.tensor([[0, 1, 2], [0, 2, 3]]), device="cpu")
    cfg = camera_cfg(GrainyclusterscanCfg, group_mesh_prim_paths=["/World/box"], data_histories={PLANE: 2},
                     noise_pipeline={"norm": s.DepthNormalizationCfg(depth_range=(0.0, 4.0))})
    cam = scene_of(cfg, num_envs=2)["camera"]
    out = cam.data.output
    assert out[PLANE][:, 0, 0, 0].tolist() == pytest.approx([1.0, 0.5])
    assert out[PLANE + "_noised"][:, 0, 0, 0].tolist() == pytest.approx([0.25, 0.125])
    assert out[PLANE + "_history"].shape == (2, 2, 3, 4, 1)
    # its reset refuses an id of no environment before its own reset marks a row (here row 1, counted back)
    with pytest.raises(IndexError, match=r"^env_ids must name rows 0 to 1, got -1\.$"):
        cam.reset([-1])
    assert not cam._is_outdated.any()


def after_init(change):
    """Makes the platform camera's initialisation end with `change(camera)`."""
    initialise = RayCasterCamera._initialize_impl

    def patched(self):
        initialise(self)
        change(self)

    return lambda monkeypatch: monkeypatch.setattr(RayCasterCamera, "_initialize_impl", patched)


@pytest.mark.parametrize("differ, differs", [
    (lambda monkeypatch: monkeypatch.delattr(RayCasterCamera, "_find_mesh"),
     "RayCasterCamera has no attribute '_find_mesh'"),
    (lambda monkeypatch: monkeypatch.setattr(RayCasterCamera, "_find_mesh", 1),
     "RayCasterCamera._find_mesh is not callable"),
    (after_init(lambda cam: delattr(cam, "_meshes")), "RayCasterCamera has no attribute '_meshes'"),
    (after_init(lambda cam: setattr(cam, "_meshes", tuple(cam._meshes))),
     "RayCasterCamera._meshes is a tuple, not a list"),
    (after_init(lambda cam: setattr(cam, "_meshes", {})), "RayCasterCamera._meshes is a dict, not a list"),
    # a list the platform camera does not cast against
    (after_init(lambda cam: cam._meshes.clear()),
     "RayCasterCamera._meshes holds none of the meshes of mesh_prim_paths"),
])
def test_the_grouped_camera_refuses_a_platform_camera_without_the_parts_it_uses(meshes, monkeypatch, differ, differs):
    from orvo_engine_isaacsim.sensors.grouped_ray_caster import GroupedRayCasterCameraCfg

    differ(monkeypatch)
    meshes["/World/box"] = meshes["/World/ground"]
    with pytest.raises(RuntimeError, match=r"^The grouped ray-caster camera at '/World/envs/env_\.\*/camera' relies "
                       r"on private parts of the platform's ray-caster camera, and this one differs: "
                       rf"isaaclab\.sensors\.ray_caster_camera\.{re.escape(differs)}\.$"):
        scene_of(camera_cfg(GroupedRayCasterCameraCfg, group_mesh_prim_paths=["/World/box"]), num_envs=1)


class Host(grainyeye.GrainyeyeMixin):
    """The members of a host camera that the mixin reads, over given outputs."""

    def __init__(self, outputs, histories, data_types=()):
        self.cfg = types.SimpleNamespace(noise_pipeline={}, data_types=list(data_types), data_histories=histories)
        self._data = types.SimpleNamespace(output=outputs)
        self.num_instances = next(iter(outputs.values())).shape[0]
        self.device = "cpu"
        self._ALL_INDICES = torch.arange(self.num_instances)


@pytest.mark.parametrize("dtype", [torch.int32, torch.float64])
def test_histories_are_default_floats_and_length_one_keeps_the_latest_frame(dtype):
    frames = torch.arange(4 * 2, dtype=dtype).reshape(4, 2)
    host = Host({"ids": frames}, {"ids": 1})
    host.build_noise_pipeline()
    host.build_history_buffers()
    # with no data types nothing is noised, the configuration's list stays empty, direct calls still work
    assert host.cfg.data_types == [] and set(host._data.output) == {"ids", "ids_history"}
    assert torch.equal(host.apply_noise_pipeline(frames, [0, 1, 2, 3]), frames)
    for step in range(3):
        frames += 10
        host.update_history_buffers(torch.tensor([0, 3]))
        history = host._data.output["ids_history"]
        assert history.dtype == torch.get_default_dtype() and history.shape == (4, 1, 2)
        assert history[[0, 3], 0].tolist() == frames[[0, 3]].tolist() and not bool(history[[1, 2]].any())


def test_history_operations_without_histories_and_with_an_unknown_output():
    host = Host({"a": torch.zeros(2, 3)}, {})
    host.build_history_buffers()
    host.update_history_buffers([0])
    host.reset_history_buffers(None)
    assert set(host._data.output) == {"a"} and host.output_history_buffers == {}
    host = Host({"a": torch.zeros(2, 3)}, {"missing": 2, "a": 2})
    with pytest.raises(KeyError):
        host.build_history_buffers()
    # the buffer of the failing name is stored; the later names get nothing
    assert list(host.output_history_buffers) == ["missing"] and set(host._data.output) == {"a"}


@pytest.mark.parametrize("env_ids", [[2, 5], torch.tensor([2, 5]), slice(2, 6, 3)])
def test_refreshing_rows_rewrites_only_them_and_never_the_clean_output(env_ids):
    clean = torch.arange(6.0)[:, None].repeat(1, 3)
    host = Host({"a": clean}, {"a": 2}, data_types=["a"])
    host.cfg.noise_pipeline["plus"] = s.ImageGrainsetup(func=lambda data, cfg, ids: data.add_(100.0))
    host.build_noise_pipeline()
    host.build_history_buffers()
    clean.mul_(2.0)  # a new frame in every row; only rows 2 and 5 are refreshed
    host.apply_noise_pipeline_to_all_data_types(env_ids)
    host.update_history_buffers(env_ids)
    out = host._data.output
    assert torch.equal(out["a"], torch.arange(6.0)[:, None].repeat(1, 3) * 2.0)  # terms work on copies
    assert out["a_noised"][:, 0].tolist() == [100.0, 101.0, 104.0, 103.0, 104.0, 110.0]
    assert out["a_history"][:, :, 0].tolist() == [[0.0, 0.0], [0.0, 0.0], [4.0, 4.0], [0.0, 0.0], [0.0, 0.0],
                                                  [10.0, 10.0]]


@pytest.mark.parametrize("ids, kind, message", [
    ([1.7], TypeError, "env_ids must be integer environment indices, got 1.7."),
    ([True], TypeError, "env_ids must be integer environment indices, got True."),
    ([-1], IndexError, "env_ids must name rows 0 to 3, got -1."),
    (torch.tensor([-1]), IndexError, "env_ids must name rows 0 to 3, got -1."),
    (torch.tensor([4]), IndexError, "env_ids must name rows 0 to 3, got 4."),
])
def test_camera_refuses_ids_of_no_environment_before_changing_a_row(meshes, ids, kind, message):
    cfg = camera_cfg(noise_pipeline={"dead": s.SensorDeadGrainsetup(dead_probability=1.0, dead_frames=5)},
                     data_histories={PLANE + "_noised": 2})
    cam = scene_of(cfg)["camera"]
    cam.data
    ring = cam.output_history_buffers[PLANE + "_noised"]
    model = cam._noise_terms[PLANE][0]

    def state():
        return [t.clone() for t in (cam._is_outdated, cam._timestamp, model._remain_dead_frames, ring._num_pushes,
                                    ring._buffer, *cam.data.output.values())]

    before = state()
    for call in (cam.reset, cam.apply_noise_pipeline_to_all_data_types, cam.update_history_buffers,
                 cam.reset_noise_pipeline, cam.reset_history_buffers):
        with pytest.raises(kind) as err:
            call(ids)
        assert str(err.value) == message, call.__name__
        assert all(torch.equal(a, b) for a, b in zip(before, state())), call.__name__


class Counter(g.ImageGrainwork):
    """A model that adds how often it has been called, so a model called twice or replaced shows."""

    def __init__(self, cfg, num_envs, device):
        super().__init__(cfg, num_envs=num_envs, device=device)
        self.calls = 0

    def __call__(self, data, cfg, env_ids):
        self.calls += 1
        return data + self.calls


def counting_host():
    host = Host({"a": torch.zeros(3, 2)}, {}, data_types=["a"])
    shared = s.ImageGrainsetup(func=Counter)
    host.cfg.noise_pipeline.update(first=shared, twice=shared, fail=s.ImageGrainsetup(func=lambda d, c, i: d))
    host.build_noise_pipeline()
    return host, shared


def test_a_record_listed_twice_keeps_two_models_across_rebuilds():
    host, shared = counting_host()
    models = host._noise_terms["a"][:2]
    assert models[0] is not models[1] and host.noise_pipeline[:2] == [shared, shared]
    host.apply_noise_pipeline_to_all_data_types([0])
    host.build_noise_pipeline()
    assert host._noise_terms["a"][:2] == models  # the same two models, their state kept
    host.apply_noise_pipeline_to_all_data_types([0])
    # build, update, rebuild, update: each model ran four times (1 + 2 + 3 + 4 and the same again)
    assert [m.calls for m in models] == [4, 4] and host._data.output["a_noised"][0].tolist() == [8.0, 8.0]


@pytest.mark.parametrize("change", [
    lambda p: p.append(s.ImageGrainsetup()),
    lambda p: p.pop(),
    lambda p: p.__setitem__(0, s.ImageGrainsetup()),
    lambda p: p.reverse(),
], ids=["appended", "shortened", "replaced", "reordered"])
def test_a_pipeline_changed_after_the_build_is_refused_until_rebuilt(change):
    host, _ = counting_host()
    noised = host._data.output["a_noised"].clone()
    change(host.noise_pipeline)
    message = (r"^Noise sequence changed after it was built\. Change the configuration's noise_pipeline and call "
               r"build_noise_pipeline\(\) again\.$")
    for call in (lambda: host.apply_noise_pipeline(torch.zeros(1, 2), [0]),
                 lambda: host.apply_noise_pipeline_to_all_data_types([0]), lambda: host.reset_noise_pipeline([0])):
        with pytest.raises(RuntimeError, match=message):
            call()
    assert torch.equal(host._data.output["a_noised"], noised)
    host.build_noise_pipeline()
    host.apply_noise_pipeline_to_all_data_types([0])
    # the refused calls ran no model: build, rebuild and this update are each model's third call
    assert host._data.output["a_noised"][0].tolist() == [6.0, 6.0]


def test_a_pipeline_replaced_by_a_tuple_is_refused():
    host, _ = counting_host()
    host.noise_pipeline = tuple(host.noise_pipeline)
    with pytest.raises(RuntimeError, match=r"^Noise sequence changed after it was built\."):
        host.apply_noise_pipeline_to_all_data_types([0])


def test_a_failing_term_leaves_the_noised_rows_as_they_were():
    host = Host({"a": torch.arange(6.0).reshape(3, 2), "b": torch.zeros(3, 2)}, {}, data_types=["a", "b"])
    fail = {"now": False}

    def flaky(data, cfg, env_ids):
        if fail["now"]:
            raise ArithmeticError("sensor overflow")
        return data.mul_(2.0)

    host.cfg.noise_pipeline["flaky"] = s.ImageGrainsetup(func=flaky)
    host.build_noise_pipeline()
    before = {k: v.clone() for k, v in host._data.output.items()}
    fail["now"] = True
    with pytest.raises(ArithmeticError, match="sensor overflow"):
        host.apply_noise_pipeline_to_all_data_types([0, 2])
    assert all(torch.equal(before[k], host._data.output[k]) for k in before)


def test_two_cameras_of_one_configuration_capture_the_same_state_schema(meshes):
    # a snapshot of one camera must fit another built from the same configuration: nothing the camera keeps
    # for itself (such as which model it built for which record) may enter the state under a memory address
    from orvo_engine.lifecycle.state_tree import capture_state_tree

    def paths(tree, prefix=""):
        if isinstance(tree, dict):
            return {p for key, value in tree.items() for p in paths(value, f"{prefix}/{key}")}
        return {prefix}

    cfg = camera_cfg(data_types=(PLANE, CAMERA), data_histories={PLANE: 2},
                     noise_pipeline={"dead": s.SensorDeadGrainsetup(), "delay": s.LatencyGrainsetup()})
    schemas = []
    for _ in range(2):
        cam = scene_of(cfg)["camera"]
        cam.data
        cam.build_noise_pipeline()
        schemas.append(paths(capture_state_tree({"sensors": {"camera": cam}})))
    assert schemas[0] == schemas[1]
    assert any("/_noise_terms/" + PLANE + "/1/delay_buffer/" in p for p in schemas[0])
