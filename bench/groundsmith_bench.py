"""Generating a rough terrain of 10 x 20 tiles of pyramid stairs and box grids (8 m x 8 m each), through
the rough-terrain builder and the package's terrain importer, against plain NumPy building the same boxes.

Sides: "ours" (builder + importer: configuration, tile layout, random heights, mesh; no obstacles), "raw" (the
very boxes of the generated terrain, their corners given as two (N, 3) arrays, turned into vertices and
triangles by one NumPy expression each and into one mesh) and, with --walls, "walls" (ours with one greedy
edge-cylinder obstacle built on the mesh, when the obstacle modules are present). Each call generates the
whole terrain; the sides alternate over paired rounds in one process, and the figures are medians with
their spread and the median of the per-round ratios ours / raw.
With --side ours|walls|raw one side alone makes --calls calls, for timing the whole process; --side none
does the same set-up and no calls (the start-up to subtract).

Run: tools/bench groundsmith [--rows 10] [--cols 20] [--rounds 21] [--walls] [--threads N]
     tools/bench groundsmith --side ours|walls|raw|none [--calls 3] [--threads N]
"""
from __future__ import annotations

import importlib.util

import numpy as np
import torch
import trimesh


from orvo_api.spec.task import PhantomwallSpec, SubTerrainSpec, TerrainGeneratorSpec, TerrainSpec

from bench.sides import command_line, read_args, time_sides
from orvo_engine_isaacsim import groundsmith, plugin

TILES = {
    "stairs": SubTerrainSpec(kind="pyramid_stairs", proportion=0.5,
                             params={"step_height_range": (0.05, 0.2), "step_width": 0.3}),
    "boxes": SubTerrainSpec(kind="boxes", proportion=0.5, params={"grid_width": 0.45, "grid_height_range": (0.05, 0.2)}),
}


def terrain_spec(rows: int, cols: int, walls: bool) -> TerrainSpec:
    generator = TerrainGeneratorSpec(seed=1, size=(8.0, 8.0), border_width=4.0, num_rows=rows, num_cols=cols,
                                     curriculum=True, max_init_level=2, sub_terrains=TILES)
    obstacles = (PhantomwallSpec(kind="greedy_rimpost", name="edges", cylinder_radius=0.05),) if walls else ()
    return TerrainSpec(kind="rough", generator=generator, phantomwalls=obstacles)


def ours(spec: TerrainSpec):
    def generate():
        cfg = groundsmith.build_rough(spec, {})
        cfg.num_envs = 16
        return cfg.class_type(cfg, device="cpu")
    return generate


def terrain_boxes(spec: TerrainSpec) -> tuple[np.ndarray, np.ndarray]:
    """The lower and upper corners (N, 3), in world coordinates, of every box of the terrain ours generates
    (each tile part and the border are closed boxes of 8 vertices, corner 0 the lowest and corner 7 the
    highest), from one untimed run; the raw side builds exactly these."""
    mesh = ours(spec)().meshes["terrain"]
    vertices = np.asarray(mesh.vertices).reshape(-1, 8, 3)
    assert 12 * len(vertices) == len(mesh.faces), "the terrain is boxes and nothing else"
    return vertices[:, 0].copy(), vertices[:, 7].copy()


# Corner c of a box is (c & 1, c >> 1 & 1, c >> 2 & 1) in units of its extents.
CORNERS = np.array([[c & 1, c >> 1 & 1, c >> 2 & 1] for c in range(8)], dtype=np.float64)
TRIANGLES = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                      [2, 7, 3], [2, 6, 7], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]], dtype=np.int64)


def raw(lower: np.ndarray, upper: np.ndarray):
    """All boxes' vertices and triangles in one NumPy expression each, and one mesh of them."""
    def generate():
        vertices = lower[:, None, :] + CORNERS * (upper - lower)[:, None, :]
        faces = TRIANGLES + np.arange(0, 8 * len(lower), 8)[:, None, None]
        return trimesh.Trimesh(vertices=vertices.reshape(-1, 3), faces=faces.reshape(-1, 3), process=False)
    return generate


def main() -> None:
    parser = command_line(__doc__, ("ours", "walls", "raw"), rounds=21, calls=(1, 3))
    parser.add_argument("--rows", type=int, default=10)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--walls", action="store_true", help="also time the side with an edge obstacle")
    args = read_args(parser)
    plugin.register()

    have_walls = importlib.util.find_spec("orvo_engine_isaacsim.terrains.phantomwall") is not None
    spec = terrain_spec(args.rows, args.cols, walls=False)
    sides = {"ours": ours(spec), "raw": raw(*terrain_boxes(spec))}
    if have_walls and (args.walls or args.side == "walls"):
        sides["walls"] = ours(terrain_spec(args.rows, args.cols, walls=True))
    label = f"rough terrain {args.rows} x {args.cols} tiles"
    if args.side == "walls" and "walls" not in sides:
        parser.error("side 'walls' is not available here (obstacle modules missing)")
    if args.side != "both":
        time_sides(sides, side=args.side, calls=args.calls, rounds=1, label=label)
        return
    terrain = sides.get("walls", sides["ours"])()
    faces = len(terrain.meshes["terrain"].faces)
    walls = getattr(terrain, "phantomwalls", {})
    edges = sum(len(w.edges_pyt) for w in walls.values() if getattr(w, "edges_pyt", None) is not None)
    print(f"{label}: {faces} faces ({faces // 12} boxes), {len(walls)} obstacle(s)"
          + (f" of {edges} edge segments" if walls else "") + f", {torch.get_num_threads()} torch thread(s)")
    # A generation takes from milliseconds to seconds: one call per side and round, one warm-up call.
    time_sides(sides, side="both", calls=args.calls, rounds=args.rounds, label=label, warmup=1,
               ratios=[(name, "raw") for name in sides if name != "raw"])
    if args.walls and not have_walls:
        print("  (no obstacle side: the obstacle modules are not built)")


if __name__ == "__main__":
    main()
