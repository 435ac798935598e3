"""RayRimpost.generate stage by stage against the dependency call each stage wraps.

Terrain: a 10 m x 10 m staircase (8 steps of 0.15 m) at the default ray resolution of 0.01 m: four
cameras of 901 x 901 rays. Each round runs one whole, real `generate` and times its stages directly, from
the moments it reaches them: the first thread pool (edge images), the second (edge points), the clustering,
the fitting pool and that pool's end. The dependency sides run alone on the same inputs, in the same round
(before or after the generate, alternating):

    scan      generate up to the ray hits          vs  Warp: mesh conversion and the one batched ray cast
    points    edge hits of every camera (joined,   vs  NumPy: XOR mask, finite mask, gather, join, cut
              cut by height)
    cluster   clustering and grouping               vs  scikit-learn's DBSCAN alone
    fit       the fitting pool (worker processes)   vs  a NumPy RANSAC loop over the same clusters, in process
    images    process_camera_edges of every camera, vs  the OpenCV calls alone (normalize, Canny, inpaint,
              one after the other                      grey conversion, Canny) on ready 8-bit inputs
    ransac    _fit_segments_for_group on one cluster of 300 and of 3000 points vs the NumPy version

Figures: per stage the medians with their spread and the median of the per-round ratios ours / dependency;
for scan and cluster also the stage less the time inside the dependency's own calls (our glue).
Target: our glue adds no more than 30% to each dependency; the fitting is at least as fast as NumPy.

Run: tools/bench ray_rimpost [--rounds 7]
     tools/bench ray_rimpost --stage scan|images|points|cluster|fit|ransac --side ours|raw|none
(one stage and side alone, for timing the whole process: ours is a generate whose later stages are cut
short; torch uses one thread unless --threads is given)
"""
from __future__ import annotations

import concurrent.futures
import contextlib
import io
import time

import cv2
import numpy as np
import torch
import trimesh


import isaaclab.utils.warp as warp_utils
import sklearn.cluster

from bench.sides import Figure, command_line, per_call, read_args, time_sides
from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg


# The fitting workers import the main module again: what only the parent needs is imported when used.
def staircase() -> trimesh.Trimesh:
    from tests.fixtures.terrain_meshes import stair_terrain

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


class Timeline:
    """The moments one real generate reaches each of its stages, and the time spent inside the dependency
    calls of some of them, recorded through the names generate looks up when it runs."""

    STAGES = (("scan", "start", "threads 1"), ("images in pool", "threads 1", "threads 2"),
              ("points", "threads 2", "dbscan"), ("cluster", "dbscan", "processes"),
              ("fit", "processes", "processes joined"), ("publish", "processes joined", "end"))
    STAGES_REPORTED = ("scan", "scan glue", "images in pool", "points", "cluster", "cluster glue", "fit", "publish")

    def __init__(self):
        self.marks, self.inside = {}, {}

    def mark(self, name):
        self.marks[name] = time.perf_counter()

    def timed(self, name, fn):
        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.inside[name] = self.inside.get(name, 0.0) + time.perf_counter() - start
        return call

    def stages(self) -> dict:
        return {name: self.marks[end] - self.marks[begin] for name, begin, end in self.STAGES}

    def generate(self, mesh) -> dict:
        """One whole generate; its stage times (seconds) and the time inside the dependency calls."""
        self.marks, self.inside = {}, {}
        timeline, threads = self, [0]
        real_threads, real_processes = concurrent.futures.ThreadPoolExecutor, concurrent.futures.ProcessPoolExecutor
        real_dbscan = sklearn.cluster.DBSCAN

        class Threads(real_threads):
            def __init__(self, *args, **kwargs):
                threads[0] += 1
                timeline.mark(f"threads {threads[0]}")
                super().__init__(*args, **kwargs)

        class Processes(real_processes):
            def __init__(self, *args, **kwargs):
                timeline.mark("processes")
                super().__init__(*args, **kwargs)

            def __exit__(self, *exc):
                try:
                    return super().__exit__(*exc)
                finally:
                    timeline.mark("processes joined")

        def dbscan(*args, **kwargs):  # a factory, not a subclass: the estimator checks its own signature
            timeline.mark("dbscan")
            estimator = real_dbscan(*args, **kwargs)
            estimator.fit_predict = timeline.timed("dbscan", estimator.fit_predict)
            return estimator

        with contextlib.ExitStack() as stack:
            stack.enter_context(patched(concurrent.futures, "ThreadPoolExecutor", Threads))
            stack.enter_context(patched(concurrent.futures, "ProcessPoolExecutor", Processes))
            stack.enter_context(patched(sklearn.cluster, "DBSCAN", dbscan))
            for name in ("convert_to_warp_mesh", "raycast_mesh"):
                stack.enter_context(patched(warp_utils, name, self.timed("scan", getattr(warp_utils, name))))
            stack.enter_context(quiet())
            obstacle = rimpost.RayRimpost(rimpost_cfg.RayRimpostCfg())
            self.mark("start")
            obstacle.generate(mesh)
            self.mark("end")
        missing = {m for _, b, e in self.STAGES for m in (b, e)} - set(self.marks)
        if missing:
            raise RuntimeError(f"generate did not reach {sorted(missing)}: the bench's stage marks need updating")
        return self.stages()


def main():
    parser = command_line(__doc__, ("ours", "raw"), rounds=7)
    parser.add_argument("--stage", default="all")
    parser.add_argument("--calls", type=int, default=3, help="with one side alone: calls in all (default 3)")
    args = read_args(parser)
    cfg_dict = {"max_iter": 500, "point_distance_threshold": 0.005, "min_points": 15}

    if args.stage in ("all", "ransac"):
        for n in (300, 3000):
            grp = cluster_of(n)
            sides = {"ours": seeded(lambda: rimpost._fit_segments_for_group(grp, cfg_dict)),
                     "raw": seeded(lambda: numpy_fit(grp, cfg_dict))}
            time_sides(sides, side=args.side, calls=1, rounds=args.rounds * 3, label=f"ransac {n} points", warmup=1)
        if args.stage == "ransac":
            return

    mesh = staircase()
    rec = Recorder(mesh)
    raw = raw_sides(mesh, rec)
    cameras = rec.depth.shape[0]
    cfg = rimpost_cfg.RayRimpostCfg()

    def images():
        for c in range(cameras):
            rec.real_edges(c, rec.depth, rec.normals, cfg)

    if args.side != "both":
        if args.stage == "all":
            parser.error("--side needs one --stage")
        ours = images if args.stage == "images" else (lambda: generate_until(mesh, rec, args.stage))
        time_sides({"ours": ours, "raw": raw[args.stage]}, side=args.side, calls=args.calls, rounds=1,
                   label=args.stage)
        return

    if args.stage in ("all", "images"):
        time_sides({"ours": images, "raw": raw["images"]}, side="both", calls=1, rounds=args.rounds * 3,
                   label=f"images: process_camera_edges of {cameras} cameras vs the OpenCV calls", warmup=1)
    if args.stage == "images":
        return
    stages = ("scan", "points", "cluster", "fit") if args.stage == "all" else (args.stage,)
    timeline = Timeline()
    timeline.generate(mesh)  # warm-up: the fitting pool's server starts here
    ours = {stage: [] for stage in Timeline.STAGES_REPORTED}
    dependency = {stage: [] for stage in stages}
    def dependencies():
        for stage in stages:
            dependency[stage].append(per_call(raw[stage], 1))

    for r in range(args.rounds):  # the dependencies before the generate in odd rounds, after it in even ones
        if r % 2:
            dependencies()
        times = timeline.generate(mesh)
        times["scan glue"] = times["scan"] - timeline.inside["scan"]
        times["cluster glue"] = times["cluster"] - timeline.inside["dbscan"]
        for name in ours:
            ours[name].append(times[name])
        if not r % 2:
            dependencies()
    print(f"generate on {len(mesh.faces)} faces, {cameras} cameras, {torch.get_num_threads()} torch thread(s): "
          f"{args.rounds} paired rounds; median [interquartile] (min-max)")
    for stage in Timeline.STAGES_REPORTED:
        line = f"  {stage:<14} ours {Figure(ours[stage]).time()}"
        base = stage.split()[0]
        if base in dependency:
            ratio = Figure([o / d for o, d in zip(ours[stage], dependency[base])])
            what = "glue / dependency" if stage.endswith("glue") else "ours / dependency"
            line += f"   dependency {Figure(dependency[base]).time()}   {what} {ratio.text()}"
        print(line)


def seeded(fn):
    def go():
        np.random.seed(0)
        return fn()
    return go


if __name__ == "__main__":
    main()
