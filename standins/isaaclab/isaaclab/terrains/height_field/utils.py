"""Height fields as triangle meshes.

A height field is a 2-D integer array: entry (i, j) is the height, in units of the vertical scale, of the grid
point (i * horizontal scale, j * horizontal scale). ``height_field_to_mesh`` turns a function that computes
heights in metres on that grid into a tile function (difficulty, configuration) -> (meshes, origin).
"""

from __future__ import annotations

import functools

import numpy as np
import trimesh


def convert_height_field_to_mesh(height_field, horizontal_scale: float, vertical_scale: float,
                                 slope_threshold: float | None = None) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (rows * cols, 3) and triangles (2 (rows - 1)(cols - 1), 3) of a height field, two triangles per
    grid cell, normals up.

    With a ``slope_threshold``, a grid point next to a rise steeper than the threshold (height over horizontal
    distance) is moved horizontally under the higher neighbour, so that the rise becomes a vertical wall.
    """
    hf = np.asarray(height_field)
    if hf.ndim != 2 or hf.shape[0] < 2 or hf.shape[1] < 2:
        raise ValueError(f"A height field needs at least 2 x 2 points, got shape {hf.shape}.")
    if horizontal_scale <= 0 or vertical_scale <= 0:
        raise ValueError(f"Height field scales must be positive, got {horizontal_scale!r} and {vertical_scale!r}.")
    rows, cols = hf.shape
    hf = hf.astype(np.float64)
    xx, yy = np.meshgrid(np.arange(rows, dtype=np.float64), np.arange(cols, dtype=np.float64), indexing="ij")
    if slope_threshold is not None:
        limit = float(slope_threshold) * horizontal_scale / vertical_scale
        move_x = np.zeros_like(hf)
        move_y = np.zeros_like(hf)
        move_x[:-1, :] += hf[1:, :] - hf[:-1, :] > limit
        move_x[1:, :] -= hf[:-1, :] - hf[1:, :] > limit
        move_y[:, :-1] += hf[:, 1:] - hf[:, :-1] > limit
        move_y[:, 1:] -= hf[:, :-1] - hf[:, 1:] > limit
        xx += move_x
        yy += move_y
    vertices = np.stack([xx * horizontal_scale, yy * horizontal_scale, hf * vertical_scale], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rows - 1), np.arange(cols - 1), indexing="ij")
    v0 = (i * cols + j).ravel()
    v1, v2 = v0 + 1, v0 + cols
    v3 = v2 + 1
    triangles = np.empty((2 * len(v0), 3), dtype=np.int64)
    triangles[0::2] = np.stack([v0, v2, v3], axis=1)
    triangles[1::2] = np.stack([v0, v3, v1], axis=1)
    return vertices, triangles


def grid_points(cfg) -> tuple[np.ndarray, np.ndarray]:
    """x (rows, 1) and y (1, cols) of the grid points of a tile of ``cfg.size`` at ``cfg.horizontal_scale``."""
    scale = float(cfg.horizontal_scale)
    if scale <= 0:
        raise ValueError(f"horizontal_scale must be positive, got {cfg.horizontal_scale!r}.")
    rows = int(float(cfg.size[0]) / scale + 1e-9) + 1
    cols = int(float(cfg.size[1]) / scale + 1e-9) + 1
    return np.arange(rows)[:, None] * scale, np.arange(cols)[None, :] * scale


def height_field_to_mesh(func):
    """Make a tile function from ``func(difficulty, cfg, x, y) -> heights in metres`` on the tile's grid.

    Heights are rounded to the vertical scale, the border of ``cfg.border_width`` is flat at 0, and the origin is
    the tile's centre at the highest point within half a metre of it.
    """

    @functools.wraps(func)
    def tile(difficulty: float, cfg):
        x, y = grid_points(cfg)
        heights = np.broadcast_to(np.asarray(func(difficulty, cfg, x, y), dtype=np.float64),
                                  (x.shape[0], y.shape[1])).copy()
        border = float(getattr(cfg, "border_width", 0.0) or 0.0)
        if border > 0:
            sx, sy = float(cfg.size[0]), float(cfg.size[1])
            inside = (x >= border) & (x <= sx - border) & (y >= border) & (y <= sy - border)
            heights[~inside] = 0.0
        hf = np.rint(heights / float(cfg.vertical_scale)).astype(np.int64)
        vertices, triangles = convert_height_field_to_mesh(hf, float(cfg.horizontal_scale), float(cfg.vertical_scale),
                                                           cfg.slope_threshold)
        mesh = trimesh.Trimesh(vertices=vertices, faces=triangles, process=False)
        cx, cy = 0.5 * float(cfg.size[0]), 0.5 * float(cfg.size[1])
        near = (np.abs(x - cx) <= 0.5) & (np.abs(y - cy) <= 0.5)
        top = float(hf[near].max()) * float(cfg.vertical_scale) if near.any() else 0.0
        return [mesh], np.array([cx, cy, top])

    return tile
