"""Mesh tiles: each function takes the difficulty in [0, 1] and the tile configuration and returns the tile's
meshes (in the tile frame: x in [0, size x], y in [0, size y], the ground at z = 0) and the tile's origin, the
spawn point on its centre platform.

Every raised part is a closed box column standing on a common base slab depth (``_BASE``) below the lowest
surface, so the top edges of steps and boxes are sharp 90-degree edges of the mesh.

Not modelled here: ``holes`` (refused with a not-implemented error rather than ignored).
"""

from __future__ import annotations

import functools

import numpy as np

from .utils import BoxColumns, square_rings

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


@functools.lru_cache(maxsize=64)
def _stairs_layout(sx: float, sy: float, border: float, step_width: float, platform_width: float):
    """The number of steps and the box columns of a stairs tile of this shape: the margin, the rings from the
    outside in, the centre platform."""
    free = min(sx, sy) - 2.0 * border - platform_width
    num_steps = max(0, int(free // (2.0 * step_width)))
    rings = square_rings((sx, sy), border, step_width, num_steps)
    inset = border + num_steps * step_width
    rects = np.concatenate([_margin_rects((sx, sy), border, border), rings, [[inset, inset, sx - inset, sy - inset]]])
    return num_steps, BoxColumns(rects)


def _stairs(difficulty: float, cfg, sign: float):
    _refuse_holes(cfg)
    if cfg.step_width <= 0:
        raise ValueError(f"step_width must be positive, got {cfg.step_width!r}.")
    step_height = _lerp(cfg.step_height_range, difficulty)
    sx, sy = float(cfg.size[0]), float(cfg.size[1])
    num_steps, columns = _stairs_layout(sx, sy, float(cfg.border_width), float(cfg.step_width),
                                        float(cfg.platform_width))
    platform_top = sign * step_height * (num_steps + 1)
    tops = np.zeros(4 * num_steps + 5)
    tops[4:-1] = np.repeat(sign * step_height * np.arange(1, num_steps + 1), 4)
    tops[-1] = platform_top
    base = min(0.0, float(tops.min())) - _BASE
    return [columns.mesh(base, tops)], np.array([0.5 * sx, 0.5 * sy, platform_top])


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
    cells, level, columns = _grid_layout(sx, sy, float(cfg.grid_width), float(cfg.platform_width))
    tops = np.zeros(4 + cells)  # the margin's four bands, then the cells
    tops[4:] = np.random.uniform(-height, height, size=cells)
    tops[4:][level] = 0.0
    base = min(0.0, float(tops.min())) - _BASE
    return [columns.mesh(base, tops)], np.array([0.5 * sx, 0.5 * sy, 0.0])


@functools.lru_cache(maxsize=64)
def _grid_layout(sx: float, sy: float, width: float, platform_width: float):
    """The number of cells, which of them lie under the centre platform, and the box columns (the margin's
    four bands, then the cells) of a box-grid tile of this shape."""
    nx, ny = int(sx // width), int(sy // width)
    mx, my = 0.5 * (sx - nx * width), 0.5 * (sy - ny * width)
    # cell (i, j) starts at (mx + i width, my + j width); cells run along y first
    xs, ys = mx + np.arange(nx) * width, my + np.arange(ny) * width
    rects = np.empty((4 + nx * ny, 4))
    rects[:4] = _margin_rects((sx, sy), mx, my)
    cells = rects[4:].reshape(nx, ny, 4)
    cells[..., 0], cells[..., 1] = xs[:, None], ys[None, :]
    cells[..., 2], cells[..., 3] = (xs + width)[:, None], (ys + width)[None, :]
    half = 0.5 * platform_width
    level_x = np.abs(xs + 0.5 * width - 0.5 * sx) <= half
    level_y = np.abs(ys + 0.5 * width - 0.5 * sy) <= half
    return nx * ny, (level_x[:, None] & level_y[None, :]).ravel(), BoxColumns(rects)
