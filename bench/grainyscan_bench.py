"""One update of the noisy ray-caster camera against the sum of the raw work it is made of.

1024 cameras of 48 x 64 pixels looking down at a waved terrain of 2 x 128 x 128 triangles, with a typical
noise pipeline (normalisation, crop and resize, stereo, sky, contour, blur, range noise, latency, dead
sensor) and one history of 4 noised frames. Ours is one refresh of every camera (`Grainyscan`: the
ray-caster camera's cast, then the pipeline, then the history). Raw is the sum of the same work done
directly: the Warp ray query kernel alone on arrays already made for the same rays, the noise functions and
models called one after the other on a copy of the depth batch, and one push and read of a history ring.
"plain" is the ray-caster camera's own refresh plus the same direct noise and ring calls: ours over plain is
what the noisy camera's own bookkeeping adds. With --side ours|raw|plain one side alone makes --calls
calls, for timing the whole process; --side none does the same set-up and no calls.

    python bench/grainyscan_bench.py [--envs 1024] [--height 48] [--width 64] [--rounds 5] [--calls 3] [--threads N]
    python bench/grainyscan_bench.py --side ours|raw|plain|none [--calls 10] [--threads N]
"""
from __future__ import annotations

import argparse
import math
import sys
import types
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from bench.raycast_bench import terrain, warp_query  # noqa: E402
from bench.sides import time_sides  # noqa: E402
from isaaclab.scene import InteractiveScene  # noqa: E402
from isaaclab.sensors import RayCasterCamera  # noqa: E402
from isaaclab.sensors.patterns import PinholeCameraPatternCfg  # noqa: E402
from isaaclab.sim import SimulationCfg, SimulationContext  # noqa: E402
from isaaclab.utils.warp import convert_to_warp_mesh  # noqa: E402

from orvo_engine_isaacsim.sensors.grainyeye.buffers import Laggingring  # noqa: E402
from orvo_engine_isaacsim.sensors.grainyeye.grainyscan_cfg import GrainyscanCfg  # noqa: E402
from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s  # noqa: E402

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
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", type=int, default=1024)
    parser.add_argument("--height", type=int, default=48)
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=None, help="calls per round (default 3); with --side, in all (10)")
    parser.add_argument("--side", choices=("both", "ours", "raw", "plain", "none"), default="both")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (1 keeps figures steady)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    calls = args.calls or (3 if args.side == "both" else 10)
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

    query, _, distance = warp_query(camera, RayCasterCamera.meshes["/World/ground"])

    # the raw noise work: the same stages called directly, on their own model instances
    terms = direct_terms(pipeline(), n)
    ring = Laggingring(HISTORY, n, "cpu")
    depth = camera.data.output[DEPTH].clone()

    def noise_and_history():
        x = depth.clone()
        for func, record in terms:
            x = func(x, record, all_envs)
        ring.append(x, all_envs)
        return ring.get_by_batch_ids(all_envs)

    def raw():
        query()
        distance.sum()  # the depth read back once, as a consumer would
        noise_and_history()

    def plain():
        RayCasterCamera._update_buffers_impl(camera, all_envs)
        noise_and_history()

    def ours():
        camera._update_buffers_impl(all_envs)

    best = time_sides({"ours": ours, "raw": raw, "plain": plain}, side=args.side, calls=calls, rounds=args.rounds,
                      label=f"noisy camera update, {n} x {args.height}x{args.width}")
    if best is not None:
        print(f"noisy camera update, {n} cameras of {args.height}x{args.width}, {len(terms)} noise stages, history of "
              f"{HISTORY}, {torch.get_num_threads()} torch thread(s), best of {args.rounds} x {calls}")
        print(f"  ours {best['ours'] * 1e3:.1f} ms   raw sum {best['raw'] * 1e3:.1f} ms   "
              f"ray-caster camera + direct calls {best['plain'] * 1e3:.1f} ms")
        print(f"  ours / raw sum {best['ours'] / best['raw']:.2f}   ours / (camera + direct calls) "
              f"{best['ours'] / best['plain']:.2f}")


if __name__ == "__main__":
    main()
