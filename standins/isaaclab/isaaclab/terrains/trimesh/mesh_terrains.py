"""Mesh tiles: each function takes the difficulty in [0, 1] and the tile configuration and returns the tile's
meshes (in the tile frame: x in [0, size x], y in [0, size y], the ground at z = 0) and the tile's origin, the
spawn point on its centre platform.

Every raised part is a closed box column standing on a common base slab depth (``_BASE``) below the lowest
surface, so the top edges of steps and boxes are sharp 90-degree edges of the mesh.

Not modelled here: ``holes`` (refused with a not-implemented error rather than ignored).
"""

from __future__ import annotations

import numpy as np

from .utils import boxes_mesh, rect_boxes, square_rings

_BASE = 0.1  # depth of the columns' common base below the lowest surface of a tile


def _lerp(value_range, difficulty: float) -> float:
    lo, hi = value_range
    return float(lo) + float(difficulty) * (float(hi) - float(lo))


def _refuse_holes(cfg) -> None:
    if getattr(cfg, "holes", False):
        raise NotImplementedError("The stand-in mesh tiles do not model holes (holes=True).")


def _margin_rects(size, inset_x: float, inset_y: float) -> np.ndarray:
    """The four bands between the tile's edges and an inner rectangle inset by (inset_x, inset_y)."""
    sx, sy = float(size[0]), float(size[1])
    return np.array([
        [0.0, 0.0, sx, inset_y],
        [0.0, sy - inset_y, sx, sy],
        [0.0, inset_y, inset_x, sy - inset_y],
        [sx - inset_x, inset_y, sx, sy - inset_y],
    ])


def _stairs(difficulty: float, cfg, sign: float):
    _refuse_holes(cfg)
    if cfg.step_width <= 0:
        raise ValueError(f"step_width must be positive, got {cfg.step_width!r}.")
    step_height = _lerp(cfg.step_height_range, difficulty)
    sx, sy = float(cfg.size[0]), float(cfg.size[1])
    border = float(cfg.border_width)
    free = min(sx, sy) - 2.0 * border - float(cfg.platform_width)
    num_steps = max(0, int(free // (2.0 * float(cfg.step_width))))
    rings = square_rings(cfg.size, border, float(cfg.step_width), num_steps)
    ring_tops = np.repeat(sign * step_height * np.arange(1, num_steps + 1), 4)
    inset = border + num_steps * float(cfg.step_width)
    platform_top = sign * step_height * (num_steps + 1)
    rects = np.concatenate([_margin_rects(cfg.size, border, border), rings, [[inset, inset, sx - inset, sy - inset]]])
    tops = np.concatenate([np.zeros(4), ring_tops, [platform_top]])
    base = min(0.0, float(tops.min())) - _BASE
    mesh = boxes_mesh(*rect_boxes(rects, base, tops))
    return [mesh], np.array([0.5 * sx, 0.5 * sy, platform_top])


def pyramid_stairs_terrain(difficulty: float, cfg):
    """Square rings rising one step each towards a centre platform."""
    return _stairs(difficulty, cfg, 1.0)


def inverted_pyramid_stairs_terrain(difficulty: float, cfg):
    """Square rings descending one step each towards a sunken centre platform."""
    return _stairs(difficulty, cfg, -1.0)


def random_grid_terrain(difficulty: float, cfg):
    """A grid of square columns of random heights in [-h, h] (h from the difficulty), a flat centre platform
    and a flat margin where the grid does not fill the tile."""
    _refuse_holes(cfg)
    if cfg.grid_width <= 0:
        raise ValueError(f"grid_width must be positive, got {cfg.grid_width!r}.")
    height = _lerp(cfg.grid_height_range, difficulty)
    sx, sy = float(cfg.size[0]), float(cfg.size[1])
    width = float(cfg.grid_width)
    nx, ny = int(sx // width), int(sy // width)
    mx, my = 0.5 * (sx - nx * width), 0.5 * (sy - ny * width)
    ix, iy = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    x0, y0 = (mx + ix * width).ravel(), (my + iy * width).ravel()
    tops = np.random.uniform(-height, height, size=x0.shape)
    # columns under the platform are level with it
    half = 0.5 * float(cfg.platform_width)
    cx, cy = x0 + 0.5 * width, y0 + 0.5 * width
    tops[(np.abs(cx - 0.5 * sx) <= half) & (np.abs(cy - 0.5 * sy) <= half)] = 0.0
    cells = np.stack([x0, y0, x0 + width, y0 + width], axis=1)
    rects = np.concatenate([_margin_rects(cfg.size, mx, my), cells])
    tops = np.concatenate([np.zeros(4), tops])
    base = min(0.0, float(tops.min())) - _BASE
    mesh = boxes_mesh(*rect_boxes(rects, base, tops))
    return [mesh], np.array([0.5 * sx, 0.5 * sy, 0.0])
