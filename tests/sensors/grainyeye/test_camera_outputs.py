"""The noisy ray-caster camera pinned over a few seeded updates: clean, noised and history outputs of two
data types and the states of both generators after each update, with cameras turned every way over a waved
terrain (misses, too-close blocks and half blocks included), partial updates and a reset. A faster cast, ray
turning, noise term or history must leave every one of them as it was.

Clean outputs and generator states are pinned bit for bit. Noised outputs pass through the blur's
convolution, whose rounding the tensor library chooses by the processor's instruction set (the same code
differs in the last bit of a few hundred pixels between two x86 machines): they are pinned by the exact
places of their NaN, infinite and zero pixels and by two sums of the rest, to within a millionth of a metre
per pixel."""
import hashlib
import math
import random
import types

import pytest
import torch

from isaaclab.scene import InteractiveScene
from isaaclab.sensors import RayCasterCamera
from isaaclab.sensors.patterns import PinholeCameraPatternCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils.warp import convert_to_warp_mesh

from orvo_engine_isaacsim.sensors.grainyeye.grainyscan_cfg import GrainyscanCfg
from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s
from tests.sensors.grainyeye.camera_outputs import EXPECTED

PLANE, CAMERA = "distance_to_image_plane", "distance_to_camera"


def waved_terrain(n=24, size=80.0):
    """A square of n x n cells centred on the origin whose height waves between about -0.4 and 0.4 m."""
    ticks = torch.linspace(-size / 2, size / 2, n + 1)
    x, y = torch.meshgrid(ticks, ticks, indexing="ij")
    z = 0.3 * torch.sin(0.35 * x) * torch.cos(0.27 * y) + 0.1 * torch.sin(0.9 * y)
    points = torch.stack((x, y, z), dim=-1).reshape(-1, 3)
    corner = (torch.arange(n)[:, None] * (n + 1) + torch.arange(n)[None, :]).reshape(-1)
    tris = torch.cat((torch.stack((corner, corner + n + 1, corner + n + 2), dim=-1),
                      torch.stack((corner, corner + n + 2, corner + 1), dim=-1)))
    return points, tris


def quat(axis, degrees):
    half = math.radians(degrees) / 2
    norm = math.sqrt(sum(a * a for a in axis))
    return [math.cos(half)] + [math.sin(half) * a / norm for a in axis]


# (height above the mount, rotation in the "world" camera frame) of each camera: straight down, tilted,
# towards the horizon (rays beyond max_distance miss), down from 8 cm (every pixel too close: full
# blocks), turned and tilted just above a wave (columns with more or fewer too-close pixels: full and half
# blocks side by side), rolled and tilted
POSES = [(2.0, quat((0, 1, 0), 90)), (1.5, quat((0, 1, 0), 60)), (1.2, quat((0, 1, 0), 8)),
         (0.08, quat((0, 1, 0), 90)), (-0.07, quat((1, 2, 0), 35)), (2.5, quat((1, 1, 1), 100))]


def camera(seed):
    torch.manual_seed(seed)
    random.seed(seed)
    pipeline = {
        "stereo": s.DepthSteroGrainsetup(stero_full_block_artifacts_prob=0.05, stero_half_block_spark_prob=0.3),
        "blur": s.GaussianBlurGrainsetup(kernel_size=3, sigma=0.8),
        # the range's top kept off every full-block value: a blurred block of 3.0 comes out a float step
        # either side of 3.0, as the processor rounds, and a top of 3.0 would then noise it or not
        "range_noise": s.RangeBasedGaussianGrainsetup(min_value=0.0, max_value=2.9, noise_std=0.01),
        "normalize": s.DepthNormalizationCfg(depth_range=(0.0, 4.0), normalize=False),
        "latency": s.LatencyGrainsetup(latency_distribution="choice", latency_choices=[0, 1, 2]),
        "dead": s.SensorDeadGrainsetup(dead_probability=0.2, dead_frames=2),
    }
    cfg = GrainyscanCfg(prim_path="{ENV_REGEX_NS}/camera", data_types=[PLANE, CAMERA], update_period=1.0,
                        max_distance=6.0, offset=GrainyscanCfg.OffsetCfg(pos=(0.0, 0.0, 2.0), convention="world"),
                        pattern_cfg=PinholeCameraPatternCfg(width=16, height=12, focal_length=1.0,
                                                            horizontal_aperture=2.0),
                        noise_pipeline=pipeline, data_histories={PLANE + "_noised": 3, CAMERA: 2})
    SimulationContext(SimulationCfg(dt=0.01))
    cam = InteractiveScene(types.SimpleNamespace(num_envs=len(POSES), env_spacing=7.0, camera=cfg))["camera"]
    cam._offset_pos[:, 2] = torch.tensor([height for height, _ in POSES])
    cam._offset_quat[:] = torch.tensor([rotation for _, rotation in POSES])
    return cam


def digest(tensor):
    return hashlib.sha256(tensor.detach().contiguous().numpy().tobytes()).hexdigest()[:24]


# A fixed weight per pixel, so that a value moved from one pixel to another changes the weighted sum.
WEIGHTS = torch.rand(1 << 14, generator=torch.Generator().manual_seed(0), dtype=torch.float64) + 1.0


def fingerprint(tensor):
    """(digest of where the NaN, +inf, -inf and zero pixels are, sum and weighted sum of the finite pixels)."""
    values = tensor.detach().double().flatten()
    special = torch.stack((values.isnan(), values == math.inf, values == -math.inf, values == 0))
    finite = torch.where(values.isfinite(), values, 0.0)
    weighted = finite * WEIGHTS[: len(values)]
    return digest(special), float(finite.sum()), float(weighted.sum())


def noised(name):
    return "_noised" in name


def matches(name, got, expected, size):
    if not noised(name):
        return got == expected
    (pattern, total, weighted), (pattern_0, total_0, weighted_0) = got, expected
    return pattern == pattern_0 and abs(total - total_0) <= 1e-6 * size and abs(weighted - weighted_0) <= 2e-6 * size


def generator_digests():
    return (hashlib.sha256(torch.get_rng_state().numpy().tobytes()).hexdigest()[:24],
            hashlib.sha256(repr(random.getstate()).encode()).hexdigest()[:24])


def run(seed):
    """Per update (all rows, rows 1 and 4, all after a reset of row 2, all after every camera turned a
    little): the digest (the fingerprint of a noised one) of every output, those of both generators' states
    afterwards, and the size of every output."""
    cam = camera(seed)
    steps = []

    def update(rows):
        cam._is_outdated[:] = False
        cam._is_outdated[rows] = True
        out = cam.data.output
        steps.append({**{name: (fingerprint if noised(name) else digest)(out[name]) for name in sorted(out)},
                      "generators": generator_digests(), "sizes": {name: out[name].numel() for name in out}})

    update(slice(None))
    update([1, 4])
    cam.reset([2])
    update(slice(None))
    turn = torch.tensor(quat((0, 0, 1), 17))
    cam._offset_quat[:] = torch.stack([torch.tensor(quat((1, 0, 0), 3 * k)) for k in range(len(POSES))])
    cam._offset_quat[:] = torch.nn.functional.normalize(cam._offset_quat + 0.2 * turn, dim=-1)
    update(slice(None))
    return steps


@pytest.fixture
def terrain():
    RayCasterCamera.meshes.clear()
    RayCasterCamera.meshes["/World/ground"] = convert_to_warp_mesh(*waved_terrain(), device="cpu")
    yield
    RayCasterCamera.meshes.clear()


@pytest.mark.parametrize("seed", sorted(EXPECTED))
def test_outputs_and_generator_states_match_the_stored_ones(terrain, seed):
    for k, (got, expected) in enumerate(zip(run(seed), EXPECTED[seed], strict=True)):
        sizes = got.pop("sizes")
        differ = sorted(name for name in expected
                        if name not in got or not matches(name, got[name], expected[name], sizes.get(name, 0)))
        assert set(got) == set(expected) and not differ, f"update {k}: {differ} differ from the stored outputs"


def test_the_pinned_scene_reaches_every_case(terrain):
    cam = camera(7)
    out = cam.data.output
    plane = out[PLANE]
    # misses, every pixel of camera 3 too close, block and half-block columns side by side in camera 4
    assert bool(torch.isinf(plane[2]).any()) and bool((plane[3] < 0.12).all())
    close_columns = (plane[4] < 0.12).sum(dim=0).flatten()
    blocks = close_columns > 0.6 * plane.shape[1]
    assert bool(blocks.any()) and bool(((close_columns > 0) & ~blocks).any())
    assert bool((plane > 2.0).any()) and not torch.equal(out[PLANE + "_noised"], plane)
