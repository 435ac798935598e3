"""Generating a rough terrain of 10 x 20 tiles of pyramid stairs and box grids (8 m x 8 m each), through
the rough-terrain builder and the package's terrain importer, against trimesh alone building the same boxes
(one `trimesh.creation.box` per box, joined with `trimesh.util.concatenate`).

Sides: "ours" (builder + importer: configuration, tile layout, mesh; no obstacles), "walls" (the same with
one greedy edge-cylinder obstacle built on the mesh, when the obstacle modules are present) and "raw".
Each side generates the whole terrain once per call; rounds alternate the sides in one process.
With --side ours|walls|raw one side alone makes --calls calls, for timing the whole process; --side none
does the same set-up and no calls (the start-up to subtract).

    python bench/groundsmith_bench.py [--rows 10] [--cols 20] [--rounds 3] [--threads N]
    python bench/groundsmith_bench.py --side ours|walls|raw|none [--calls 3] [--threads N]
"""
from __future__ import annotations

import argparse
import importlib.util
import sys
from pathlib import Path

import numpy as np
import torch
import trimesh

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from orvo_api.spec.task import PhantomwallSpec, SubTerrainSpec, TerrainGeneratorSpec, TerrainSpec  # noqa: E402

from bench.sides import per_call, time_sides  # noqa: E402
from orvo_engine_isaacsim import groundsmith, plugin  # noqa: E402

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


def recorded_boxes(spec: TerrainSpec) -> list[tuple[np.ndarray, np.ndarray]]:
    """The boxes (lower, upper corners in world coordinates) of the terrain ours generates, recorded from one
    untimed run; the raw side builds exactly these."""
    import isaaclab.terrains.terrain_generator as generator_module
    import isaaclab.terrains.trimesh.mesh_terrains as tiles

    boxes, wrapped_boxes, wrapped_arrays = [], tiles.boxes_mesh, generator_module.box_arrays

    def record_tile(lower, upper):
        boxes.append(("tile", lower, upper))
        return wrapped_boxes(lower, upper)

    def record_border(lower, upper):
        boxes.append(("border", lower, upper))
        return wrapped_arrays(lower, upper)

    tiles.boxes_mesh, generator_module.box_arrays = record_tile, record_border
    try:
        terrain = ours(spec)()
    finally:
        tiles.boxes_mesh, generator_module.box_arrays = wrapped_boxes, wrapped_arrays
    gen = spec.generator
    size = np.array([*gen.size, 0.0])
    shift = np.array([-0.5 * gen.num_rows * gen.size[0], -0.5 * gen.num_cols * gen.size[1], 0.0])
    placed, index = [], 0
    for kind, lower, upper in boxes:
        offset = shift
        if kind == "tile":
            i, j = divmod(index, gen.num_cols)
            offset = shift + size * np.array([i, j, 0.0])
            index += 1
        placed.append((np.asarray(lower) + offset, np.asarray(upper) + offset))
    total = sum(len(lower) for lower, _ in placed)
    assert 12 * total == len(terrain.meshes["terrain"].faces), "the recorded boxes are the whole terrain"
    return placed


def raw(placed):
    def generate():
        meshes = [trimesh.creation.box(bounds=[lo, hi]) for lower, upper in placed for lo, hi in zip(lower, upper)]
        return trimesh.util.concatenate(meshes)
    return generate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--side", choices=("both", "ours", "walls", "raw", "none"), default="both")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    plugin.register()

    have_walls = importlib.util.find_spec("orvo_engine_isaacsim.terrains.phantomwall") is not None
    spec = terrain_spec(args.rows, args.cols, walls=False)
    sides = {"ours": ours(spec)}
    if have_walls:
        sides["walls"] = ours(terrain_spec(args.rows, args.cols, walls=True))
    sides["raw"] = raw(recorded_boxes(spec))
    label = f"rough terrain {args.rows} x {args.cols} tiles"
    if args.side not in ("both", "none") and args.side not in sides:
        parser.error(f"side {args.side!r} is not available here (obstacle modules missing)")
    if args.side != "both":
        time_sides(sides, side=args.side, calls=args.calls, rounds=args.rounds, label=label)
        return
    # One generation per side per round (a generation takes from milliseconds to seconds): no warm-up
    # beyond the recording run above, best round kept.
    best = {name: float("inf") for name in sides}
    for _ in range(args.rounds):
        for name, fn in sides.items():
            best[name] = min(best[name], per_call(fn, 1))
    terrain = sides.get("walls", sides["ours"])()
    faces = len(terrain.meshes["terrain"].faces)
    walls = getattr(terrain, "phantomwalls", {})
    edges = sum(len(w.edges_pyt) for w in walls.values() if getattr(w, "edges_pyt", None) is not None)
    print(f"{label}: {faces} faces, {len(walls)} obstacle(s)" + (f" of {edges} edge segments" if walls else ""))
    for name, seconds in best.items():
        print(f"  {name:<6} {seconds * 1e3:9.1f} ms   ours/raw {best['ours'] / best['raw']:.2f}" if name == "ours"
              else f"  {name:<6} {seconds * 1e3:9.1f} ms" + (f"   walls/raw {seconds / best['raw']:.2f}"
                                                             if name == "walls" else ""))
    if not have_walls:
        print("  (no obstacle side: the obstacle modules are not built)")


if __name__ == "__main__":
    main()
