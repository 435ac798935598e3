"""Camera noise functions, models, a typical pipeline and the per-row buffers against their literal raw ops.

Depth batches of N x 48 x 64 x 1 (N in 16, 256, 1024 by default; --size H W for other images) on the CPU:
a floor-like depth ramp with open sky above it (infinite depth), a few too-close columns and a few too-close
specks. Each function runs with its record's defaults (random Gaussian noise with probability 1 so that it
applies), on a fresh copy of the batch at every call (as the camera's pipeline hands each stage a copy); both
sides pay for that copy.
  * ours: the package's function, model or ring;
  * raw: the literal op sequence written inline in Python (bench/grainwork_raw.py; the blob functions use
    the dense 2 x A x H x W sampling grid and the N x A contraction).
Three stereo entries time batches without full-block pixels against the op sequence that renders and writes
every blob pass (raw): depth_stero_noise_clear on the batch without any too-close pixel (as the main job's
camera sees), depth_stero_noise_specks on the batch without its too-close columns (the specks stay: half-block
pixels), and stereo_draws_alone, the draws a call has to make on the clear batch (into a kept tensor, the seeds
counted) and nothing else: its raw/ours is the most any stereo noise can gain there.
Time: per round each side makes the same number of calls, the side that goes first alternating; the table
gives each side's median round, the median of the rounds' raw/ours ratios and their quartiles (an entry
slower than the budget per call runs one round). Peak memory: each side also runs alone in a child process (--side),
which reports its resident-set growth over the calls.

Run: tools/bench grainwork [--envs 16 256 1024] [--size 48 64] [--only NAME ...] [--rounds 5] [--no-memory]
     tools/bench grainwork --side ours|raw|none --only NAME --envs N [--calls 5]
     tools/bench grainwork --only depth_stero_noise_clear depth_stero_noise_specks stereo_draws_alone \\
                           --envs 64 1024 --size 24 32 --rounds 41 --budget 1 --no-memory
"""
from __future__ import annotations

import os
import random
import subprocess
import sys

import torch


from bench import grainwork_raw as raw
from bench.sides import command_line, per_call, read_args, time_sides

from orvo_engine_isaacsim.sensors.grainyeye.buffers import Laggingring, Lagqueue
from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s, grainwork as g

H, W = 48, 64


def depth_batch(n: int, blocks: bool = True, specks: bool = True) -> torch.Tensor:
    gen = torch.Generator().manual_seed(0)
    rows = torch.linspace(8.0, 0.4, H).view(1, H, 1, 1)
    depth = rows + 0.05 * torch.rand(n, H, W, 1, generator=gen)
    depth[:, : H // 4] = float("inf")
    if blocks:
        depth[:, 20 * H // 48:, 10 * W // 64: 13 * W // 64] = 0.05  # too close: full blocks
    close = torch.rand(n, H, W, 1, generator=gen) < 0.01
    if specks:
        depth[close] = 0.05
    return depth


def stereo_draws(n: int, data: torch.Tensor, work: torch.Tensor) -> None:
    """The draws of one stereo call with the default record on a batch without full-block pixels (and the copy
    of the batch), into a kept tensor: two jitter draws, the ordering of the values, per value its seed draw
    (counted) and two normals per seed, the spark draw."""
    data.clone()
    cfg = s.DepthSteroGrainsetup()
    draw = work.view(n, H * W)
    draw.uniform_()
    draw.uniform_()
    for _ in random.sample(cfg.stero_full_block_values, len(cfg.stero_full_block_values)):
        seeds = int(draw.uniform_().lt_(cfg.stero_full_block_artifacts_prob).sum())
        if seeds:
            torch.randn(seeds)
            torch.randn(seeds)
    draw.uniform_()


def function_sides(name: str, n: int):
    """(ours, raw) callables of one benchmark entry for n environments."""
    ids = list(range(n))
    table = {
        "depth_normalization": (g.depth_normalization, raw.depth_normalization, s.DepthNormalizationCfg()),
        "crop_and_resize": (g.crop_and_resize, raw.crop_and_resize,
                            s.CropAndResizeCfg(crop_region=(2, 2, 4, 4), resize_shape=(H, W))),
        "blind_spot_noise": (g.blind_spot_noise, raw.blind_spot_noise, s.BlindSpotGrainsetup(crop_region=(2, 2, 4, 4))),
        "gaussian_blur_noise": (g.gaussian_blur_noise, raw.gaussian_blur_noise, s.GaussianBlurGrainsetup()),
        "random_gaussian_noise": (g.random_gaussian_noise, raw.random_gaussian_noise,
                                  s.RandomGaussianGrainsetup(probability=1.0)),
        "range_based_gaussian_noise": (g.range_based_gaussian_noise, raw.range_based_gaussian_noise,
                                       s.RangeBasedGaussianGrainsetup(min_value=0.5, max_value=4.0)),
        "depth_contour_noise": (g.depth_contour_noise, raw.depth_contour_noise, s.DepthContourGrainsetup()),
        "depth_artifact_noise": (g.depth_artifact_noise, raw.depth_artifact_noise, s.DepthArtifactGrainsetup()),
        "depth_stero_noise": (g.depth_stero_noise, raw.depth_stero_noise, s.DepthSteroGrainsetup()),
        "depth_sky_artifact_noise": (g.depth_sky_artifact_noise, raw.depth_sky_artifact_noise,
                                     s.DepthSkyArtifactGrainsetup()),
        "stereo_too_close_noise": (g.stereo_too_close_noise, raw.stereo_too_close_noise, s.StereoTooCloseGrainsetup()),
    }
    data = depth_batch(n)
    if name in table:
        ours_fn, raw_fn, cfg = table[name]
        return (lambda: ours_fn(data.clone(), cfg, ids)), (lambda: raw_fn(data.clone(), cfg, ids))
    if name in ("depth_stero_noise_clear", "depth_stero_noise_specks", "stereo_draws_alone"):
        batch, cfg = depth_batch(n, blocks=False, specks=name.endswith("specks")), s.DepthSteroGrainsetup()
        every_pass = (lambda: raw.depth_stero_noise_every_pass(batch.clone(), cfg, ids))
        if name == "stereo_draws_alone":
            work = torch.empty(n * H * W)
            return (lambda: stereo_draws(n, batch, work)), every_pass
        return (lambda: g.depth_stero_noise(batch.clone(), cfg, ids)), every_pass
    if name == "blob_routine":
        # the routine alone as the too-close blocks use it: an all-ones batch, dense tall blocks
        ones = torch.ones_like(data)
        settings = (0.008, (62.0, 1.5), (3.0, 0.01))
        return ((lambda: g._add_depth_artifacts(ones, *settings, device="cpu")),
                (lambda: raw.add_depth_artifacts(ones, *settings, device="cpu")))
    if name == "sensor_dead":
        cfg = s.SensorDeadGrainsetup(dead_probability=0.05, dead_frames=[2, 5])
        ours_m, raw_m = g.SensorDeadGrainwork(cfg, num_envs=n, device="cpu"), raw.SensorDead(cfg, n, "cpu")
        t = torch.tensor(ids)
        return (lambda: ours_m(data.clone(), cfg, t)), (lambda: raw_m(data.clone(), cfg, t))
    if name == "latency":
        cfg = s.LatencyGrainsetup(latency_steps=2)
        ours_m, raw_m = g.LatencyGrainwork(cfg, num_envs=n, device="cpu"), raw.Latency(cfg, n, "cpu")
        return (lambda: ours_m(data.clone(), cfg, ids)), (lambda: raw_m(data.clone(), cfg, ids))
    if name == "pipeline":
        return pipeline_sides(n, data)
    if name.startswith("ring_") or name.startswith("queue_"):
        return buffer_sides(name, n, data)
    raise SystemExit(f"unknown entry {name!r}")


def pipeline_sides(n: int, data: torch.Tensor):
    """Stereo noise, sky artifacts, contours, blur, Gaussian noise, latency, dead sensor, normalisation."""
    ids = list(range(n))
    cfgs = [s.DepthSteroGrainsetup(), s.DepthSkyArtifactGrainsetup(), s.DepthContourGrainsetup(),
            s.GaussianBlurGrainsetup(), s.RandomGaussianGrainsetup(), s.LatencyGrainsetup(latency_steps=2),
            s.SensorDeadGrainsetup(), s.DepthNormalizationCfg()]
    ours = [g.depth_stero_noise, g.depth_sky_artifact_noise, g.depth_contour_noise, g.gaussian_blur_noise,
            g.random_gaussian_noise, g.LatencyGrainwork(cfgs[5], num_envs=n, device="cpu"),
            g.SensorDeadGrainwork(cfgs[6], num_envs=n, device="cpu"), g.depth_normalization]
    raws = [raw.depth_stero_noise, raw.depth_sky_artifact_noise, raw.depth_contour_noise, raw.gaussian_blur_noise,
            raw.random_gaussian_noise, raw.Latency(cfgs[5], n, "cpu"), raw.SensorDead(cfgs[6], n, "cpu"),
            raw.depth_normalization]
    t = torch.tensor(ids)

    def run(stages):
        out = data.clone()
        for stage, cfg in zip(stages, cfgs):
            out = stage(out, cfg, t)
        return out

    return (lambda: run(ours)), (lambda: run(raws))


def buffer_sides(name: str, n: int, data: torch.Tensor):
    """ring_append_{all,half}, ring_read_{all,half}, ring_lag_{all,half}, queue_{all,half}: 48 x 64 frames."""
    kind, rows = name.rsplit("_", 1)
    ids = torch.arange(0, n, 1 if rows == "all" else 2)
    frames = data[: len(ids)]
    if kind == "queue":
        ours_q, raw_q = Lagqueue(5, n, "cpu"), raw.Queue(5, n, "cpu")
        lags = torch.randint(0, 6, (n,), dtype=torch.int32)
        ours_q.set_time_lag(lags, list(range(n)))
        raw_q.set_time_lag(lags, list(range(n)))
        return (lambda: ours_q.compute(frames, ids)), (lambda: raw_q.compute(frames, ids))
    ours_r, raw_r = Laggingring(8, n, "cpu"), raw.Ring(8, n, "cpu")
    for ring in (ours_r, raw_r):
        for _ in range(3):
            ring.append(data)
    if kind == "ring_append":
        return (lambda: ours_r.append(frames, ids)), (lambda: raw_r.append(frames, ids))
    if kind == "ring_read":
        return (lambda: ours_r.get_by_batch_ids(ids)), (lambda: raw_r.get_by_batch_ids(ids))
    lags = torch.randint(0, 8, (len(ids),))
    return (lambda: ours_r.__getitem__(lags, ids)), (lambda: raw_r.__getitem__(lags, ids))


ENTRIES = ["depth_normalization", "crop_and_resize", "blind_spot_noise", "gaussian_blur_noise",
           "random_gaussian_noise", "range_based_gaussian_noise", "depth_contour_noise", "depth_artifact_noise",
           "depth_stero_noise", "depth_stero_noise_clear", "depth_stero_noise_specks", "stereo_draws_alone",
           "depth_sky_artifact_noise", "stereo_too_close_noise", "blob_routine", "sensor_dead",
           "latency",
           "pipeline", "ring_append_all", "ring_append_half", "ring_read_all", "ring_read_half", "ring_lag_all",
           "ring_lag_half", "queue_all", "queue_half"]


def rss_mb(field: str = "VmRSS") -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def run_alone(side: str, name: str, n: int, calls: int) -> None:
    ours, raw_side = function_sides(name, n)
    fn = {"ours": ours, "raw": raw_side}.get(side)
    if fn is not None:
        fn()  # warm-up: lazy storage, caches
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak resident-set count from here
    before = rss_mb()
    seconds = per_call(fn, calls) if fn is not None else 0.0
    peak = rss_mb("VmHWM")
    print(f"{name} N={n} {side}: {seconds * 1e3:.3f} ms per call, peak growth {max(peak - before, 0.0):.1f} MB")


def peak_growth(side: str, name: str, n: int, threads: int) -> float:
    # Blocks of 64 KiB and more are mapped and unmapped one by one, so the resident set follows the live tensors.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    out = subprocess.run([sys.executable, __file__, "--side", side, "--only", name, "--envs", str(n), "--calls", "1",
                          "--threads", str(threads), "--size", str(H), str(W)],
                         capture_output=True, text=True, check=True, env=env).stdout
    return float(out.rsplit("peak growth ", 1)[1].split()[0])


def main() -> None:
    global H, W
    parser = command_line(__doc__, ("ours", "raw"), rounds=5)
    parser.add_argument("--calls", type=int, default=5, help="with one side alone: calls in all (default 5); "
                        "paired rounds take as many calls as fit in --budget")
    parser.add_argument("--envs", type=int, nargs="+", default=[16, 256, 1024])
    parser.add_argument("--only", nargs="+", default=ENTRIES)
    parser.add_argument("--size", type=int, nargs=2, default=[H, W], metavar=("H", "W"), help="image rows, columns")
    parser.add_argument("--budget", type=float, default=0.2, help="seconds per side and round")
    parser.add_argument("--no-memory", action="store_true")
    args = read_args(parser)
    H, W = args.size
    torch.manual_seed(0)
    random.seed(0)
    if args.side != "both":
        for name in args.only:
            for n in args.envs:
                run_alone(args.side, name, n, args.calls)
        return
    print(f"{H} x {W} images, {torch.get_num_threads()} torch thread(s); medians of paired rounds, raw/ours quartiles")
    print(f"{'entry':28s} {'N':>5s} {'ours ms':>9s} {'raw ms':>9s} {'raw/ours':>9s} {'q1-q3':>13s}"
          + ("" if args.no_memory else f" {'ours MB':>8s} {'raw MB':>8s}"))
    for name in args.only:
        for n in args.envs:
            ours, raw_side = function_sides(name, n)
            sides = {"ours": ours, "raw": raw_side}
            estimate = {}
            for side, fn in sides.items():  # warm-up, and the size of a round
                estimate[side] = per_call(fn, 1)
            slow = max(estimate.values()) > args.budget
            calls = max(1, min(2000, int(args.budget / max(max(estimate.values()), 1e-6))))
            timings = time_sides(sides, side="both", calls=calls, rounds=1 if slow else args.rounds, label=name,
                                 warmup=0, quiet=True)
            ratio = timings.ratio("raw", "ours")
            line = (f"{name:28s} {n:5d} {timings['ours'] * 1e3:9.3f} {timings['raw'] * 1e3:9.3f} {ratio:9.2f} "
                    f"{ratio.q1:6.2f}-{ratio.q3:<6.2f}")
            if not args.no_memory:
                line += (f" {peak_growth('ours', name, n, args.threads):8.1f}"
                         f" {peak_growth('raw', name, n, args.threads):8.1f}")
            print(line, flush=True)


if __name__ == "__main__":
    main()
