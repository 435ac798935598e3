"""Edge-cylinder obstacles: the penetration query and Rimpost.generate against what they wrap.

Query: points (1e4 and 1e6, spread over a 20 m x 20 m x 1 m terrain box) against an obstacle of 10 and
1000 cylinders (r = 0.2 m). Sides: the obstacle's query ("ours"), the cylinder grid called directly
("grid") and a brute-force pass over every (point, cylinder) pair in chunks ("brute", timed once: minutes
at 1e6 x 1000). The obstacle's own cost is timed against a grid that answers at once. Targets: ours adds
a few microseconds per call over the grid; the grid beats brute force by 10x or more at 1000 cylinders.

Generate: Rimpost.generate on stepped heightfield terrains of about 1e4 and 1e5 faces ("ours") against a
plain NumPy script of the same steps ("raw"): sharp mask, gather of the shared edges, tensor copy,
cylinder rows and grid. The mesh's adjacency is computed once beforehand for both. Target: within 1.3x.

Run: tools/bench phantomwall [--rounds 5] [--threads 1]
     tools/bench phantomwall --side ours|grid|brute|raw|none [--points 1000000] [--cylinders 1000]
                                      [--faces 100000] [--calls 10]
(one side alone: the query by default, raw being the grid; generate with --faces, sides ours and raw)
"""
from __future__ import annotations

import contextlib
import io
import math

import numpy as np
import torch
import trimesh


from bench.sides import command_line, per_call, read_args, time_sides
from orvo_engine.geometry.cylinder import CylinderSpatialGrid
from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg

EXTENT = np.array([20.0, 20.0, 1.0])


class Given(rimpost.Rimpost):
    """An obstacle whose edge hook hands back prepared rows (the query does not care where they came from)."""

    rows = None

    def process_edges(self, edge_coords):
        return self.rows


class InstantGrid:
    def get_points_penetration_offset(self, points):
        return points


def query_obstacle(num_cylinders: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    start = rng.uniform(0, 1, (num_cylinders, 3)) * EXTENT
    direction = rng.normal(size=(num_cylinders, 3)) * [1.0, 1.0, 0.1]
    obstacle = Given(rimpost_cfg.RimpostCfg())
    obstacle.rows = np.hstack((start, start + direction))
    with contextlib.redirect_stdout(io.StringIO()):
        obstacle.generate(trimesh.creation.box(), "cpu")
    return obstacle


def brute_force(points: torch.Tensor, rows: torch.Tensor, chunk: int = 1 << 22) -> torch.Tensor:
    """Deepest capsule per point over all cylinders, in chunks of points to bound memory."""
    p1, seg, r = rows[:, :3], rows[:, 3:6] - rows[:, :3], rows[:, 6]
    inv = 1.0 / (seg * seg).sum(-1)
    out = torch.zeros_like(points)
    step = max(1, chunk // rows.shape[0])
    for begin in range(0, points.shape[0], step):
        pts = points[begin:begin + step]
        t = (((pts[:, None] - p1) * seg).sum(-1) * inv).clamp(0.0, 1.0)
        v = pts[:, None] - (p1 + t[..., None] * seg)
        dist = v.norm(dim=-1)
        depth = torch.where(dist < r, r - dist, torch.full_like(dist, -1.0))
        best = depth.argmax(1)
        idx = torch.arange(pts.shape[0])
        d = dist[idx, best]
        hit = depth[idx, best] > 0
        out[begin:begin + step] = torch.where(hit[:, None], v[idx, best] / d[:, None] * (r[best] - d)[:, None], 0.0)
    return out


def query_sides(num_points: int, num_cylinders: int):
    obstacle = query_obstacle(num_cylinders)
    points = torch.rand(num_points, 3) * torch.tensor(EXTENT, dtype=torch.float32)
    rows = torch.cat((obstacle.edges_pyt, torch.full((num_cylinders, 1), 0.2)), 1)
    grid = obstacle.cylinders
    return {"ours": lambda: obstacle.get_points_penetration_offset(points),
            "grid": lambda: grid.get_points_penetration_offset(points),
            "brute": lambda: brute_force(points, rows)}


def heightfield(num_faces: int, block: int = 6, seed: int = 0) -> trimesh.Trimesh:
    """A terrain of square blocks of random heights (0.1 m steps) on a 0.1 m vertex grid."""
    n = int(math.sqrt(num_faces / 2)) + 1
    rng = np.random.default_rng(seed)
    levels = rng.integers(0, 5, ((n + block - 1) // block,) * 2) * 0.1
    z = np.kron(levels, np.ones((block, block)))[:n, :n]
    x, y = np.meshgrid(np.arange(n) * 0.1, np.arange(n) * 0.1, indexing="ij")
    vertices = np.column_stack((x.ravel(), y.ravel(), z.ravel()))
    i, j = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a = (i * n + j).ravel()
    faces = np.vstack((np.column_stack((a, a + n, a + n + 1)), np.column_stack((a, a + n + 1, a + 1))))
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    mesh.face_adjacency_angles  # the mesh library's adjacency, computed once for both sides
    return mesh


def raw_generate(mesh, cfg, threshold_deg: float = 70.0):
    """The steps of generate written as a plain NumPy script."""
    sharp = mesh.face_adjacency_angles > threshold_deg * np.pi / 180
    if not sharp.any():
        print("[WARNING] No sharp edges detected.")
        edges = np.zeros((0, 6), np.float32)
    else:
        pairs = mesh.face_adjacency_edges[sharp]
        edges = np.concatenate((mesh.vertices[pairs[:, 0]], mesh.vertices[pairs[:, 1]]), axis=1)
        print(f"Detected {edges.shape[0]} edges after processing.")
    device = torch.device("cpu")
    edges_pyt = torch.tensor(edges, dtype=torch.float32, device=device)
    grid = None
    if edges.size > 0:
        rows = np.concatenate((edges, np.ones((edges.shape[0], 1), edges.dtype) * cfg.cylinder_radius), axis=1)
        grid = CylinderSpatialGrid(cylinders=rows, num_grid_cells=cfg.num_grid_cells, device=device)
    return edges_pyt, grid


def generate_sides(num_faces: int):
    mesh = heightfield(num_faces)
    cfg = rimpost_cfg.RimpostCfg(class_type=rimpost.Rimpost)
    obstacle = rimpost.Rimpost(cfg)
    sink = io.StringIO()

    def ours():
        with contextlib.redirect_stdout(sink):
            obstacle.generate(mesh, "cpu")

    def raw():
        with contextlib.redirect_stdout(sink):
            raw_generate(mesh, cfg)

    return {"ours": ours, "raw": raw}, len(mesh.faces)


def main() -> None:
    parser = command_line(__doc__, ("ours", "grid", "brute", "raw"), rounds=5)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--cylinders", type=int, default=1000)
    parser.add_argument("--faces", type=int, default=0, help="with --side ours|raw: time generate on this terrain")
    parser.add_argument("--calls", type=int, default=10, help="with one side alone: calls in all (default 10)")
    args = read_args(parser)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    if args.side != "both":
        if args.faces:
            sides, faces = generate_sides(args.faces)
            if args.side in ("grid", "brute"):
                parser.error("generate has the sides ours and raw")
            time_sides(sides, side=args.side, calls=args.calls, rounds=1, label=f"generate {faces} faces")
        else:
            sides = query_sides(args.points, args.cylinders)
            time_sides({**sides, "raw": sides["grid"]}, side=args.side, calls=args.calls, rounds=1,
                       label=f"query {args.points} points x {args.cylinders} cylinders")
        return

    met = True
    for num_points in (10_000, 1_000_000):
        for num_cylinders in (10, 1000):
            sides = query_sides(num_points, num_cylinders)
            calls = max(1, 200_000 // num_points)
            best = time_sides({"ours": sides["ours"], "grid": sides["grid"]}, side="both", calls=calls,
                              rounds=args.rounds, label=f"query {num_points} points x {num_cylinders} cylinders")
            brute = per_call(sides["brute"], 1)  # one pass: at 1e6 x 1000 it takes minutes
            speedup = brute / best["grid"]
            print(f"query {num_points:>9} points x {num_cylinders:>4} cylinders: ours {best['ours'] * 1e3:9.3f} ms"
                  f"  grid {best['grid'] * 1e3:9.3f} ms  brute {brute * 1e3:10.1f} ms  brute/grid {speedup:7.1f}x")
            met &= num_cylinders < 1000 or speedup >= 10.0
    # The obstacle's own cost per call, against a grid that answers at once (the real grid's time varies
    # by more than the obstacle adds, so it would hide it).
    obstacle, points = query_obstacle(10), torch.rand(16, 3)
    obstacle.cylinders = InstantGrid()
    best = time_sides({"ours": lambda: obstacle.get_points_penetration_offset(points),
                       "grid": lambda: obstacle.cylinders.get_points_penetration_offset(points)},
                      side="both", calls=100_000, rounds=args.rounds, label="query overhead over the grid call")
    overhead = (best["ours"] - best["grid"]) * 1e6
    print(f"query overhead over the grid call: ours {best['ours'] * 1e6:.3f} us  grid {best['grid'] * 1e6:.3f} us"
          f"  (+{overhead:.3f} us per call)")
    met &= overhead < 3.0
    for num_faces in (10_000, 100_000):
        sides, faces = generate_sides(num_faces)
        best = time_sides(sides, side="both", calls=3, rounds=args.rounds, label=f"generate {faces} faces")
        ratio = best.ratio("ours", "raw")
        print(f"generate {faces:>6} faces: ours {best['ours'] * 1e3:8.2f} ms  numpy {best['raw'] * 1e3:8.2f} ms"
              f"  ratio {ratio:.3f}x")
        met &= ratio <= 1.3
    print(f"targets: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
