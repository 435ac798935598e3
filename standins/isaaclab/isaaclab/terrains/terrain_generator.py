"""The terrain generator: lays tiles out in rows and columns and joins them into one triangle mesh.

Choices the stand-in makes where the platform leaves them open:
* the tile at row i, column j covers x in [i, i + 1) * size x and y in [j, j + 1) * size y before the whole mesh
  is shifted so that the tile grid is centred on the origin; ``terrain_origins`` (rows, cols, 3) are the tiles'
  origins in that final frame;
* with ``curriculum`` each column holds one tile kind (columns shared out by the proportions) and the difficulty
  grows with the row; without it every tile draws its kind by the proportions and a uniform difficulty;
* random draws come from NumPy's global generator, seeded with ``seed`` when one is given;
* the border is a flat band of ``border_width`` around the tiles, ``border_height`` deep (a flat strip when 0);
* flat-patch sampling is not modelled: ``flat_patches`` stays empty;
* vertices are not merged: the mesh keeps every tile part as built (``process=False``).
"""

from __future__ import annotations

import copy

import numpy as np
import torch
import trimesh

from .trimesh.utils import box_arrays


class TerrainGenerator:
    def __init__(self, cfg, device: str = "cpu"):
        rows, cols = cfg.num_rows, cfg.num_cols
        for name, value in (("num_rows", rows), ("num_cols", cols)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"The terrain generator needs a positive integer {name}, got {value!r}.")
        if not cfg.sub_terrains:
            raise ValueError("The terrain generator needs at least one sub-terrain.")
        size = tuple(float(v) for v in cfg.size)
        if len(size) != 2 or min(size) <= 0:
            raise ValueError(f"The tile size must be two positive lengths, got {cfg.size!r}.")
        self.cfg = cfg
        self.device = device
        self.flat_patches: dict = {}
        names = list(cfg.sub_terrains)
        proportions = np.array([float(cfg.sub_terrains[n].proportion) for n in names])
        if np.any(proportions < 0) or proportions.sum() <= 0:
            raise ValueError(f"Sub-terrain proportions must be non-negative with a positive sum, got {proportions}.")
        proportions /= proportions.sum()
        if cfg.seed is not None:
            np.random.seed(cfg.seed)

        lo, hi = (float(v) for v in cfg.difficulty_range)
        kinds = np.empty((rows, cols), dtype=np.int64)
        difficulty = np.empty((rows, cols))
        if cfg.curriculum:
            bounds = np.cumsum(proportions)
            for j in range(cols):
                kinds[:, j] = min(int(np.searchsorted(bounds, j / cols + 1e-3, side="right")), len(names) - 1)
            for i in range(rows):
                for j in range(cols):
                    difficulty[i, j] = lo + (i + np.random.uniform()) / rows * (hi - lo)
        else:
            for i in range(rows):
                for j in range(cols):
                    kinds[i, j] = np.random.choice(len(names), p=proportions)
                    difficulty[i, j] = np.random.uniform(lo, hi)
        self.terrain_kinds = [[names[k] for k in row] for row in kinds]

        parts = []  # (vertices, faces, offset or None) of every tile part, then of the border
        origins = np.zeros((rows, cols, 3))
        for i in range(rows):
            for j in range(cols):
                tile = self._tile_cfg(cfg.sub_terrains[names[kinds[i, j]]], size)
                meshes, origin = tile.function(float(difficulty[i, j]), tile)
                offset = np.array([i * size[0], j * size[1], 0.0])
                parts.extend((mesh.vertices, mesh.faces, offset) for mesh in meshes)
                origins[i, j] = np.asarray(origin, dtype=np.float64) + offset
        border = self._border(rows * size[0], cols * size[1])
        if border is not None:
            parts.append((border[0], border[1], None))
        shift = np.array([-0.5 * rows * size[0], -0.5 * cols * size[1], 0.0])
        self.terrain_mesh = trimesh.Trimesh(vertices=_joined(parts, shift), faces=_joined_faces(parts), process=False)
        self.terrain_meshes = [self.terrain_mesh]
        self.terrain_origins = torch.tensor(origins + shift, dtype=torch.float32, device=device)

    def _tile_cfg(self, sub_cfg, size):
        tile = copy.copy(sub_cfg)
        tile.size = size
        # height-field tiles sample at the generator's scales
        for name in ("horizontal_scale", "vertical_scale", "slope_threshold"):
            if hasattr(tile, name):
                setattr(tile, name, getattr(self.cfg, name))
        if getattr(tile, "function", None) is None:
            raise ValueError(f"Sub-terrain configuration {type(sub_cfg).__name__} names no tile function.")
        return tile

    def _border(self, length_x: float, length_y: float):
        width = float(self.cfg.border_width)
        if width <= 0:
            return None
        x0, y0, x1, y1 = -width, -width, length_x + width, length_y + width
        rects = np.array([[x0, y0, x1, 0.0], [x0, length_y, x1, y1], [x0, 0.0, 0.0, length_y],
                          [length_x, 0.0, x1, length_y]])
        depth = float(self.cfg.border_height)
        if depth > 0:
            lower = np.stack([rects[:, 0], rects[:, 1], np.full(4, -depth)], axis=1)
            upper = np.stack([rects[:, 2], rects[:, 3], np.zeros(4)], axis=1)
            return box_arrays(lower, upper)
        corners = np.stack([rects[:, [0, 1]], rects[:, [2, 1]], rects[:, [2, 3]], rects[:, [0, 3]]], axis=1)
        vertices = np.concatenate([corners.reshape(-1, 2), np.zeros((16, 1))], axis=1)
        base = 4 * np.arange(4)[:, None]
        faces = np.concatenate([base + [0, 1, 2], base + [0, 2, 3]])
        return vertices, faces


def _joined(parts, shift) -> np.ndarray:
    """All parts' vertices, each moved by its offset and then by `shift`, written straight into one array (part
    by part, so the second addition finds the part still in cache)."""
    out = np.empty((sum(len(vertices) for vertices, _, _ in parts), 3))
    start = 0
    for vertices, _, offset in parts:
        vertices = np.asarray(vertices, dtype=np.float64)
        part = out[start:start + len(vertices)]
        if offset is None:
            np.add(vertices, shift, out=part)
        else:
            np.add(vertices, offset, out=part)
            part += shift
        start += len(vertices)
    return out


def _joined_faces(parts) -> np.ndarray:
    """All parts' triangles, each part's indices moved past the vertices of the parts before it."""
    out = np.empty((sum(len(faces) for _, faces, _ in parts), 3), dtype=np.int64)
    start = count = 0
    for vertices, faces, _ in parts:
        faces = np.asarray(faces, dtype=np.int64)
        stop = start + len(faces)
        np.add(faces, count, out=out[start:stop])
        start, count = stop, count + len(vertices)
    return out
