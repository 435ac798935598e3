"""The fitting variants' edge post-processing against plain NumPy/Python versions of the same algorithms.

Input: the sharp edges (face-adjacency angle above 70 degrees, as the obstacles find them) of a
stepped heightfield terrain of about 10^5 faces built with trimesh. Each variant's native
`process_edges` runs against the plain version in tests/fixtures/fitting_reference.py with the same
random state, the two alternating over paired rounds in one process; the figures are medians with their
spread and the median of the per-round ratios ours / plain. The plain RANSAC fits its clusters in the same
kind of pool as ours: as many worker processes, forked from one fork server that has the fitting modules
loaded and is started before the timing, so neither side pays for process start-up.
With --side <variant>-ours|<variant>-plain one side alone runs --calls times (for timing the whole
process); --side none builds the input and stops (the start-up to subtract).

Run: tools/bench fitting [--grid 224] [--rounds 9] [--variants greedy plucker ransac]
     tools/bench fitting --side greedy-ours|greedy-plain|plucker-ours|plucker-plain|ransac-ours|ransac-plain|none [--calls 3]
"""
from __future__ import annotations

import random

import numpy as np
import trimesh


from orvo_engine_isaacsim.terrains.phantomwall import rimpost
from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import (
    GreedyconcatRimpostCfg,
    PluckerRimpostCfg,
    RansacRimpostCfg,
)
from bench.sides import command_line, read_args, time_sides
from tests.fixtures import fitting_reference as reference


def stepped_terrain(n: int) -> trimesh.Trimesh:
    """An n x n vertex heightfield of stairs along x and a raised block, 2 (n-1)^2 faces."""
    xs = np.linspace(0.0, 10.0, n)
    x, y = np.meshgrid(xs, xs, indexing="ij")
    z = np.floor(x / 0.5) * 0.2 + ((np.abs(x - 5) < 2) & (np.abs(y - 5) < 2)) * 0.3
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    idx = np.arange(n * n).reshape(n, n)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel(), idx[:-1, 1:].ravel()
    faces = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


def sharp_edges(mesh: trimesh.Trimesh, angle: float = 70.0) -> np.ndarray:
    sharp = mesh.face_adjacency_angles > np.radians(angle)
    edges = mesh.face_adjacency_edges[sharp]
    return np.concatenate([mesh.vertices[edges[:, 0]], mesh.vertices[edges[:, 1]]], axis=1)


def fork_server():
    """The fork server both RANSAC sides fork their workers from, started now with the fitting modules loaded
    (ours asks for the same context; a server already running is kept as it is)."""
    import multiprocessing
    import multiprocessing.forkserver

    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload([rimpost.__name__, reference.__name__])
    multiprocessing.forkserver.ensure_running()
    return context


def plain_ransac(cfg, edge_coords, context):
    """The RANSAC hook written plainly: same clustering, a pool like ours, the plain fitting function."""
    import concurrent.futures
    import os

    from sklearn.cluster import DBSCAN

    pts = np.unique(np.concatenate([edge_coords[:, :3], edge_coords[:, 3:]]), axis=0)
    labels = DBSCAN(eps=cfg.cluster_eps, min_samples=2, metric="euclidean").fit_predict(pts)
    groups = [pts[labels == label] for label in np.unique(labels) if label >= 0]
    cfg_dict = {"max_iter": cfg.max_iter, "point_distance_threshold": cfg.point_distance_threshold,
                "min_points": cfg.min_points}
    segments = []
    if groups:
        workers = max(1, (os.cpu_count() or 1) - 2)
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
            futures = [pool.submit(reference.fit_segments, g, cfg_dict) for g in groups]
            for f in concurrent.futures.as_completed(futures):
                segments.extend(f.result())
    return np.asarray(segments, dtype=np.float32).reshape(-1, 6)


def sides(edges, context):
    greedy_cfg, plucker_cfg, ransac_cfg = GreedyconcatRimpostCfg(), PluckerRimpostCfg(), RansacRimpostCfg()
    greedy = greedy_cfg.class_type(greedy_cfg)
    plucker = plucker_cfg.class_type(plucker_cfg)
    ransac = ransac_cfg.class_type(ransac_cfg)
    return {
        "greedy-ours": lambda: greedy.process_edges(edges),
        "greedy-plain": lambda: reference.greedy_concat(edges, greedy_cfg.adjacent_angle_threshold,
                                                        greedy_cfg.point_distance_threshold, greedy_cfg.min_points),
        "plucker-ours": lambda: plucker.process_edges(edges),
        "plucker-plain": lambda: reference.plucker_merge(edges),
        "ransac-ours": lambda: ransac.process_edges(edges),
        "ransac-plain": lambda: plain_ransac(ransac_cfg, edges, context),
    }


def seeded(fn):
    def go():
        random.seed(0)
        np.random.seed(0)
        return fn()
    return go


VARIANTS = ("greedy", "plucker", "ransac")


def main() -> None:
    parser = command_line(__doc__, [f"{v}-{s}" for v in VARIANTS for s in ("ours", "plain")], rounds=9,
                          calls=(1, 3), side="all")
    parser.add_argument("--grid", type=int, default=224)
    parser.add_argument("--variants", nargs="+", choices=VARIANTS, default=list(VARIANTS))
    args = read_args(parser)

    mesh = stepped_terrain(args.grid)
    edges = sharp_edges(mesh)
    table = {name: seeded(fn) for name, fn in sides(edges, fork_server()).items()}
    if args.side == "none":
        return
    if args.side != "all":
        time_sides(table, side=args.side, calls=args.calls, rounds=1, label="process_edges")
        return
    print(f"terrain: {len(mesh.faces)} faces, {len(edges)} sharp edges")
    for variant in args.variants:
        rows = {side: len(table[f"{variant}-{side}"]()) for side in ("ours", "plain")}
        time_sides({side: table[f"{variant}-{side}"] for side in ("ours", "plain")}, side="both", calls=args.calls,
                   rounds=args.rounds, warmup=1,
                   label=f"{variant} ({rows['ours']} rows ours, {rows['plain']} plain)")


if __name__ == "__main__":
    main()
