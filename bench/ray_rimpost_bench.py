"""RayRimpost.generate stage by stage against the dependency call each stage wraps.

Terrain: a 10 m x 10 m staircase (8 steps of 0.15 m) at the default ray resolution of 0.01 m: four
cameras of 901 x 901 rays. Our stages are timed as differences of whole `generate` runs in which the later
stages are cut short (the edge images handed back ready-made, every point cut away, a pool that fits
nothing); the dependency sides run alone on the same inputs:

    scan      generate up to the ray hits          vs  Warp: mesh conversion and the one batched ray cast
    images    process_camera_edges of every camera vs  the OpenCV calls alone (normalize, Canny, inpaint,
                                                       grey conversion, Canny) on ready 8-bit inputs
    points    edge hits of every camera            vs  NumPy: XOR mask, finite mask, gather, join, cut
    cluster   clustering and grouping               vs  scikit-learn's DBSCAN alone
    fit       the fitting pool (worker processes)   vs  a NumPy RANSAC loop over the same clusters, in process
    ransac    _fit_segments_for_group on one cluster of 300 and of 3000 points vs the NumPy version

Target: our glue adds no more than 30% to each dependency; the fitting is at least as fast as NumPy.

    python bench/ray_rimpost_bench.py [--rounds 3]
    python bench/ray_rimpost_bench.py --stage scan|images|points|cluster|fit|ransac --side ours|raw|none
(one stage and side alone, for timing the whole process; torch uses one thread unless --threads is given)
"""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import io
import sys
import time
from pathlib import Path

import cv2
import numpy as np
import torch
import trimesh

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import isaaclab.utils.warp as warp_utils  # noqa: E402
import sklearn.cluster  # noqa: E402

from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg  # noqa: E402


# The fitting workers import the main module again: what only the parent needs is imported when used.
def staircase() -> trimesh.Trimesh:
    from tests.phantomwall.test_ray_rimpost import stair_terrain

    return stair_terrain(steps=8, rise=0.15, half=5.0)[0]


def numpy_fit(grp, cfg_dict):
    from tests.fixtures.fitting_reference import fit_segments

    return fit_segments(grp, cfg_dict)


class Recorder:
    """What one real generate sees: the image stacks, the cast rays, the edge images, the clusters."""

    def __init__(self, mesh):
        self.edges, self.cast_args, self.groups = {}, None, []
        real_edges, real_cast = rimpost.process_camera_edges, warp_utils.raycast_mesh

        def edges(i, depth_image, normal_image, cfg):
            self.depth, self.normals = depth_image, normal_image
            self.edges[i] = real_edges(i, depth_image, normal_image, cfg)
            return self.edges[i]

        def cast(*args, **kwargs):
            self.cast_args = (args, kwargs)
            result = real_cast(*args, **kwargs)
            self.hits = result[0]
            return result

        rimpost.process_camera_edges, warp_utils.raycast_mesh = edges, cast
        recorder = self

        class Pool(NoFitPool):
            def submit(self, fn, grp, cfg_dict):
                recorder.groups.append(grp)
                recorder.cfg_dict = cfg_dict
                return super().submit(fn, grp, cfg_dict)

        with patched(concurrent.futures, "ProcessPoolExecutor", Pool), quiet():
            rimpost.RayRimpost(rimpost_cfg.RayRimpostCfg()).generate(mesh)
        rimpost.process_camera_edges, warp_utils.raycast_mesh = real_edges, real_cast
        self.real_edges = real_edges


class NoFitPool:
    """A process pool that fits nothing (every job hands back no segment at once)."""

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def submit(self, fn, *args):
        future = concurrent.futures.Future()
        future.set_result([])
        return future


@contextlib.contextmanager
def patched(owner, name, value):
    old = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        setattr(owner, name, old)


def quiet():
    return contextlib.redirect_stdout(io.StringIO())


class Noise:
    def __init__(self, **kwargs):
        pass

    def fit_predict(self, points):
        return np.full(len(points), -1)


def generate_until(mesh, rec, stage):
    """One generate whose stages after `stage` are cut short."""
    cfg = rimpost_cfg.RayRimpostCfg()
    ready = (lambda i, d, n, c: rec.edges[i])
    zero = (lambda i, d, n, c: (np.zeros(d.shape[1:3], np.uint8),) * 2)
    edges = {"scan": zero, "points": ready, "images": rec.real_edges}.get(stage, ready)
    if stage in ("scan", "points", "images"):
        cfg.cutoff_z_height = 1e9
    pool = NoFitPool if stage == "cluster" else concurrent.futures.ProcessPoolExecutor
    with patched(rimpost, "process_camera_edges", edges), \
            patched(concurrent.futures, "ProcessPoolExecutor", pool), quiet():
        rimpost.RayRimpost(cfg).generate(mesh)


def raw_sides(mesh, rec):
    args, kwargs = rec.cast_args
    points = np.asarray(mesh.vertices, dtype=np.float32)
    faces = np.asarray(mesh.faces, dtype=np.int32)
    cameras = rec.depth.shape[0]
    hits = rec.hits.reshape(cameras, -1, 3).numpy()
    de = np.stack([rec.edges[c][0] for c in range(cameras)]).reshape(cameras, -1)
    ne = np.stack([rec.edges[c][1] for c in range(cameras)]).reshape(cameras, -1)
    inputs = []
    for c in range(cameras):
        depth = np.ascontiguousarray(rec.depth[c, :, :, 0].numpy())
        vis = np.clip((rec.normals[c].numpy() + 1.0) * 0.5 * 255.0, 0, 255)
        vis = np.where(np.isnan(vis), 255, vis).astype(np.uint8)
        bgr = np.ascontiguousarray(vis[..., ::-1])
        inputs.append((depth, cv2.normalize(depth, None, 0, 255, cv2.NORM_MINMAX).astype(np.uint8), bgr,
                       cv2.inRange(bgr, (250, 250, 250), (255, 255, 255))))
    cfg = rimpost_cfg.RayRimpostCfg()

    def scan():
        mesh_w = warp_utils.convert_to_warp_mesh(points, faces, device="cpu")
        warp_utils.raycast_mesh(*args, **{**kwargs, "mesh": mesh_w})

    def images():
        for depth, depth_u8, bgr, mask in inputs:
            cv2.normalize(depth, None, 0, 255, cv2.NORM_MINMAX)
            cv2.Canny(depth_u8, *cfg.depth_canny_thresholds)
            filled = cv2.inpaint(bgr, mask, 3, cv2.INPAINT_TELEA) if mask.any() else bgr
            cv2.Canny(cv2.cvtColor(filled, cv2.COLOR_BGR2GRAY), *cfg.normal_canny_thresholds)

    def edge_points():
        keep = ((de > 0) ^ (ne > 0)) & np.isfinite(hits).all(-1)
        joined = np.concatenate([hits[c][keep[c]] for c in range(cameras)])
        return joined[joined[:, 2] >= cfg.cutoff_z_height]

    kept = edge_points()

    def cluster():
        sklearn.cluster.DBSCAN(eps=cfg.cluster_eps, min_samples=2, metric="euclidean", n_jobs=8).fit_predict(kept)

    def fit():
        for grp in rec.groups:
            numpy_fit(grp, rec.cfg_dict)

    return {"scan": scan, "images": images, "points": edge_points, "cluster": cluster, "fit": fit}


def cluster_of(n, seed=0):
    """n edge points: three straight edges of a step with ray-sized jitter, as a cluster of the scan gives."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0, 1, n)
    which = rng.integers(0, 3, n)
    ends = np.array([[(0, 0, 0.15), (2, 0, 0.15)], [(2, 0, 0.15), (2, 2, 0.15)], [(2, 2, 0.15), (2, 2, 0.3)]])
    pts = ends[which, 0] + t[:, None] * (ends[which, 1] - ends[which, 0])
    return (pts + rng.normal(0, 0.002, pts.shape)).astype(np.float32)


def timed(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--stage", default="all")
    parser.add_argument("--side", default="both", choices=["both", "ours", "raw", "none"])
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    cfg_dict = {"max_iter": 500, "point_distance_threshold": 0.005, "min_points": 15}

    if args.stage == "ransac":
        for n in (300, 3000):
            grp = cluster_of(n)
            sides = {"ours": lambda: rimpost._fit_segments_for_group(grp, cfg_dict),
                     "raw": lambda: numpy_fit(grp, cfg_dict)}
            report(f"ransac {n} points", sides, args, seed=True)
        return
    if args.stage == "all":
        for stage in ("scan", "images", "points", "cluster", "fit", "ransac"):
            parser_args = [sys.executable, __file__, "--stage", stage, "--rounds", str(args.rounds)]
            import subprocess
            subprocess.run(parser_args, check=True)
        return

    mesh = staircase()
    rec = Recorder(mesh)
    raw = raw_sides(mesh, rec)
    cameras = rec.depth.shape[0]
    cfg = rimpost_cfg.RayRimpostCfg()
    previous = {"scan": None, "points": "scan", "images": "points", "cluster": "points", "fit": "cluster"}[args.stage]

    def ours():
        if args.stage == "images":
            for c in range(cameras):
                rec.real_edges(c, rec.depth, rec.normals, cfg)
            return
        generate_until(mesh, rec, args.stage)

    if args.side != "both":
        if args.side != "none":
            seconds = timed(ours if args.side == "ours" else raw[args.stage], args.rounds)
            print(f"{args.stage} {args.side}: {seconds * 1e3:.1f} ms")
        return
    ours_s = timed(ours, args.rounds)
    if previous and args.stage != "images":
        ours_s -= timed(lambda: generate_until(mesh, rec, previous), args.rounds)
    raw_s = timed(raw[args.stage], args.rounds)
    print(f"{args.stage:8s} ours {ours_s * 1e3:9.1f} ms   dependency {raw_s * 1e3:9.1f} ms   "
          f"ratio {ours_s / raw_s:5.2f}")
    if args.stage == "cluster":  # the stage with the clustering's own time taken out: labels handed back ready
        labels = {}

        class Ready(sklearn.cluster.DBSCAN):
            def fit_predict(self, points, *rest):
                if points.shape not in labels:
                    labels[points.shape] = super().fit_predict(points, *rest)
                return labels[points.shape]

        with patched(sklearn.cluster, "DBSCAN", Ready):
            generate_until(mesh, rec, "cluster")
            glue = timed(ours, args.rounds) - timed(lambda: generate_until(mesh, rec, "points"), args.rounds)
        print(f"{'':8s} ours without the clustering call {glue * 1e3:.1f} ms")


def report(label, sides, args, seed=False):
    def run(fn):
        def go():
            if seed:
                np.random.seed(0)
            fn()
        return go

    if args.side in ("ours", "raw"):
        print(f"{label} {args.side}: {timed(run(sides[args.side]), args.rounds) * 1e3:.1f} ms")
        return
    if args.side == "none":
        return
    ours_s, raw_s = timed(run(sides["ours"]), args.rounds), timed(run(sides["raw"]), args.rounds)
    print(f"{label:20s} ours {ours_s * 1e3:9.1f} ms   numpy {raw_s * 1e3:9.1f} ms   ratio {ours_s / raw_s:5.2f}")


if __name__ == "__main__":
    main()
