"""One update of the noisy ray-caster camera against the sum of the raw work it is made of.

1024 cameras of 48 x 64 pixels looking down at a waved terrain of 2 x 128 x 128 triangles, with a typical
noise pipeline (normalisation, crop and resize, stereo, sky, contour, blur, range noise, latency, dead
sensor) and one history of 4 noised frames. Ours is one refresh of every camera (`Grainyscan`: the
ray-caster camera's pose update, ray turning and cast, then the pipeline, then the history). Raw is the sum
of the same work done directly: the camera's own pose update, the rays turned by one rotation per camera
(batched products), the Warp ray query kernel alone on those rays, the image-plane depth, the noise
functions and models called one after the other on a copy of the depth batch, and one push and read of a
history ring. "plain" is the ray-caster camera's own refresh plus the same direct noise and ring calls: ours
over plain is what the noisy camera's own bookkeeping adds. The sides alternate over paired rounds in one
process; the figures are medians with their spread and the medians of the per-round ratios.
With --side ours|raw|plain one side alone makes --calls calls, for timing the whole process; --side none
does the same set-up and no calls.

Run: tools/bench grainyscan [--envs 1024] [--height 48] [--width 64] [--rounds 15] [--calls 3] [--threads N]
     tools/bench grainyscan --side ours|raw|plain|none [--calls 10] [--threads N]
"""
from __future__ import annotations

import math
import types

import torch


import warp as wp

from bench.raycast_bench import terrain
from bench.sides import command_line, read_args, time_sides
from isaaclab.scene import InteractiveScene
from isaaclab.sensors import RayCasterCamera
from isaaclab.sensors.patterns import PinholeCameraPatternCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils.warp import _raycast_kernel, convert_to_warp_mesh

from orvo_engine_isaacsim.sensors.grainyeye.buffers import Laggingring
from orvo_engine_isaacsim.sensors.grainyeye.grainyscan_cfg import GrainyscanCfg
from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s

DEPTH = "distance_to_image_plane"
HISTORY = 4


def pipeline() -> dict:
    return {
        "normalize": s.DepthNormalizationCfg(depth_range=(0.0, 5.0), normalize=False),
        "crop": s.CropAndResizeCfg(crop_region=(2, 2, 4, 4), resize_shape=(36, 48)),
        "stereo": s.DepthSteroGrainsetup(),
        "sky": s.DepthSkyArtifactGrainsetup(),
        "contour": s.DepthContourGrainsetup(),
        "blur": s.GaussianBlurGrainsetup(kernel_size=3, sigma=1.0),
        "range_noise": s.RangeBasedGaussianGrainsetup(min_value=0.0, max_value=3.0, noise_std=0.02),
        "latency": s.LatencyGrainsetup(latency_distribution="choice", latency_choices=[0, 1, 2]),
        "dead": s.SensorDeadGrainsetup(dead_probability=0.01, dead_frames=5),
    }


def ray_query(camera, mesh):
    """The camera's refresh done directly: its own pose update, its rays turned by one rotation matrix per
    camera, the Warp query kernel alone on them, the image-plane depth. Returns a function giving the depth
    images (cameras, height, width, 1)."""
    from isaaclab.utils.math import matrix_from_quat

    envs, n = camera._ALL_INDICES, camera.num_rays * camera.num_instances
    outs = [wp.empty(n, dtype=t, device="cpu") for t in (wp.vec3, float, wp.vec3, wp.int32)]
    distance = wp.to_torch(outs[1]).view(camera.num_instances, camera.num_rays)
    height, width = camera.image_shape

    def cast():
        camera._update_poses(envs)
        rot_t = matrix_from_quat(camera.data.quat_w_world).transpose(1, 2)
        starts = (camera.data.pos_w[:, None, :] + torch.bmm(camera.ray_starts, rot_t)).reshape(-1, 3)
        directions = torch.bmm(camera.ray_directions, rot_t).reshape(-1, 3)
        wp.launch(_raycast_kernel, dim=n, inputs=[mesh.id, wp.from_torch(starts, dtype=wp.vec3),
                                                  wp.from_torch(directions, dtype=wp.vec3), 1e6],
                  outputs=outs, device="cpu")
        return (distance * camera.ray_directions[..., 0]).reshape(-1, height, width, 1)

    return cast


def direct_terms(records: dict, n: int) -> list:
    """(callable, record) per stage, models constructed directly, as a caller without the camera would."""
    terms = []
    for record in records.values():
        func = record.func
        if isinstance(func, type):
            func = func(record, num_envs=n, device="cpu")
        terms.append((func, record))
    return terms


def main() -> None:
    parser = command_line(__doc__, ("ours", "raw", "plain"), rounds=15, calls=(3, 10))
    parser.add_argument("--envs", type=int, default=1024)
    parser.add_argument("--height", type=int, default=48)
    parser.add_argument("--width", type=int, default=64)
    args = read_args(parser)
    n = args.envs

    SimulationContext(SimulationCfg(dt=0.01))
    RayCasterCamera.meshes["/World/ground"] = convert_to_warp_mesh(*terrain(), device="cpu")
    down = (math.cos(math.pi / 4), 0.0, math.sin(math.pi / 4), 0.0)
    cfg = GrainyscanCfg(prim_path="{ENV_REGEX_NS}/camera", data_types=[DEPTH],
                        offset=GrainyscanCfg.OffsetCfg(pos=(0.0, 0.0, 2.0), rot=down, convention="world"),
                        pattern_cfg=PinholeCameraPatternCfg(width=args.width, height=args.height),
                        noise_pipeline=pipeline(), data_histories={f"{DEPTH}_noised": HISTORY})
    scene = InteractiveScene(types.SimpleNamespace(num_envs=n, env_spacing=2.0, camera=cfg))
    camera = scene["camera"]
    all_envs = camera._ALL_INDICES
    camera._update_buffers_impl(all_envs)

    cast = ray_query(camera, RayCasterCamera.meshes["/World/ground"])

    # the raw noise work: the same stages called directly, on their own model instances
    terms = direct_terms(pipeline(), n)
    ring = Laggingring(HISTORY, n, "cpu")

    def noise_and_history(depth):
        x = depth.clone()
        for func, record in terms:
            x = func(x, record, all_envs)
        ring.append(x, all_envs)
        return ring.get_by_batch_ids(all_envs)

    def raw():
        noise_and_history(cast())

    def plain():
        RayCasterCamera._update_buffers_impl(camera, all_envs)
        noise_and_history(camera.data.output[DEPTH])

    def ours():
        camera._update_buffers_impl(all_envs)

    time_sides({"ours": ours, "raw": raw, "plain": plain}, side=args.side, calls=args.calls, rounds=args.rounds,
               label=f"noisy camera update, {n} cameras of {args.height}x{args.width}, {len(terms)} noise stages, "
                     f"history of {HISTORY}, {torch.get_num_threads()} torch thread(s)")


if __name__ == "__main__":
    main()
