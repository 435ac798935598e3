"""Height-field tiles (see ``utils.height_field_to_mesh`` for the tile frame and the origin)."""

from __future__ import annotations

import numpy as np
from scipy.interpolate import RegularGridInterpolator

from .utils import height_field_to_mesh


def _lerp(value_range, difficulty: float) -> float:
    lo, hi = value_range
    return float(lo) + float(difficulty) * (float(hi) - float(lo))


@height_field_to_mesh
def random_uniform_terrain(difficulty: float, cfg, x, y):
    """Heights drawn uniformly among the multiples of ``noise_step`` in ``noise_range`` on a grid of
    ``downsampled_scale`` (the tile's own scale when none), interpolated linearly onto the tile's grid."""
    lo, hi = (float(v) for v in cfg.noise_range)
    step = float(cfg.noise_step)
    if step <= 0 or hi < lo:
        raise ValueError(f"noise_range {cfg.noise_range!r} with noise_step {cfg.noise_step!r} has no heights.")
    levels = np.arange(lo, hi + 0.5 * step, step)
    coarse = float(cfg.downsampled_scale or cfg.horizontal_scale)
    if coarse <= 0:
        raise ValueError(f"downsampled_scale must be positive, got {cfg.downsampled_scale!r}.")
    gx = np.arange(int(float(cfg.size[0]) / coarse + 1e-9) + 2) * coarse
    gy = np.arange(int(float(cfg.size[1]) / coarse + 1e-9) + 2) * coarse
    samples = np.random.choice(levels, size=(len(gx), len(gy)))
    interp = RegularGridInterpolator((gx, gy), samples, method="linear")
    xx, yy = np.broadcast_arrays(x, y)
    return interp(np.stack([xx.ravel(), yy.ravel()], axis=1)).reshape(xx.shape)


@height_field_to_mesh
def pyramid_sloped_terrain(difficulty: float, cfg, x, y):
    """A four-sided slope of gradient from ``slope_range`` rising from the tile's edges to a flat centre
    platform (sinking to it when ``inverted``)."""
    slope = _lerp(cfg.slope_range, difficulty)
    sx, sy = float(cfg.size[0]), float(cfg.size[1])
    border = float(cfg.border_width)
    reach = np.minimum(np.minimum(x - border, sx - border - x), np.minimum(y - border, sy - border - y))
    platform_edge = 0.5 * (min(sx, sy) - float(cfg.platform_width)) - border
    heights = slope * np.clip(reach, 0.0, max(platform_edge, 0.0))
    return -heights if cfg.inverted else heights
