"""Perlin tiles: the package's rough sub-terrains, each a height field of its shape with seeded Perlin height
noise added, turned into a triangle mesh by the platform's height-field conversion.

Tile frame and origin follow the platform's height-field tiles: x in [0, size x], y in [0, size y] on a grid of
the generator's horizontal scale, heights rounded to its vertical scale, the border flat at 0, and the origin at
the tile's centre on the highest point within half a metre of it. The noise lattice is drawn from NumPy's global
generator, which the terrain generator seeds with the terrain's seed, so a seeded terrain is reproducible.
"""

from __future__ import annotations

import numpy as np
import trimesh

from isaaclab.terrains.height_field import convert_height_field_to_mesh


def _lerp(value_range, difficulty: float) -> float:
    lo, hi = value_range
    return float(lo) + float(difficulty) * (float(hi) - float(lo))


def _fade(t: np.ndarray) -> np.ndarray:
    return t * t * t * (t * (t * 6.0 - 15.0) + 10.0)


def _gradient_noise(px: np.ndarray, py: np.ndarray) -> np.ndarray:
    """One octave of 2-D Perlin noise at lattice coordinates px (rows, 1), py (1, cols); roughly in [-0.7, 0.7]."""
    x0, y0 = np.floor(px).astype(np.int64), np.floor(py).astype(np.int64)
    fx, fy = px - x0, py - y0
    angles = np.random.uniform(0.0, 2.0 * np.pi, size=(int(x0.max()) + 2, int(y0.max()) + 2))
    gx, gy = np.cos(angles), np.sin(angles)

    def corner(dx: int, dy: int) -> np.ndarray:
        i, j = x0 + dx, y0 + dy
        return gx[i, j] * (fx - dx) + gy[i, j] * (fy - dy)

    u, v = _fade(fx), _fade(fy)
    bottom = corner(0, 0) + u * (corner(1, 0) - corner(0, 0))
    top = corner(0, 1) + u * (corner(1, 1) - corner(0, 1))
    return bottom + v * (top - bottom)


def perlin_heights(x: np.ndarray, y: np.ndarray, noise) -> np.ndarray:
    """Perlin heights in metres on the grid (x, y): ``octaves`` octaves of gradient noise starting at
    ``frequency`` lattice cells per metre, each ``lacunarity`` times finer and ``persistence`` times weaker,
    normalised and scaled to ``noise_scale``."""
    octaves = int(noise.octaves)
    if octaves < 1 or float(noise.frequency) <= 0:
        raise ValueError(f"Perlin noise needs at least one octave and a positive frequency, got octaves={octaves} "
                         f"and frequency={noise.frequency!r}.")
    total = np.zeros((x.shape[0], y.shape[1]))
    amplitude, frequency, norm = 1.0, float(noise.frequency), 0.0
    for _ in range(octaves):
        total += amplitude * _gradient_noise(x * frequency, y * frequency)
        norm += amplitude
        amplitude *= float(noise.persistence)
        frequency *= float(noise.lacunarity)
    return float(noise.noise_scale) * total / norm


def perlin_tile(shape):
    """Tile function (difficulty, cfg) -> (meshes, origin) from ``shape(difficulty, cfg, x, y)``, the tile's
    heights in metres before the noise; the noise settings are ``cfg.perlin_cfg`` when given, else ``cfg``'s own."""

    def tile(difficulty: float, cfg):
        scale, vertical = float(cfg.horizontal_scale), float(cfg.vertical_scale)
        if scale <= 0 or vertical <= 0:
            raise ValueError(f"Perlin tiles need positive scales, got {cfg.horizontal_scale!r} and "
                             f"{cfg.vertical_scale!r}.")
        sx, sy = float(cfg.size[0]), float(cfg.size[1])
        x = np.arange(int(sx / scale + 1e-9) + 1)[:, None] * scale
        y = np.arange(int(sy / scale + 1e-9) + 1)[None, :] * scale
        heights = np.broadcast_to(np.asarray(shape(difficulty, cfg, x, y), dtype=np.float64),
                                  (x.shape[0], y.shape[1])).copy()
        heights += perlin_heights(x, y, cfg.perlin_cfg if cfg.perlin_cfg is not None else cfg)
        border = float(cfg.border_width or 0.0)
        if border > 0:
            heights[~((x >= border) & (x <= sx - border) & (y >= border) & (y <= sy - border))] = 0.0
        hf = np.rint(heights / vertical).astype(np.int64)
        vertices, triangles = convert_height_field_to_mesh(hf, scale, vertical, cfg.slope_threshold)
        near = (np.abs(x - 0.5 * sx) <= 0.5) & (np.abs(y - 0.5 * sy) <= 0.5)
        top = float(hf[near].max()) * vertical if near.any() else 0.0
        mesh = trimesh.Trimesh(vertices=vertices, faces=triangles, process=False)
        return [mesh], np.array([0.5 * sx, 0.5 * sy, top])

    tile.__name__ = tile.__qualname__ = shape.__name__
    tile.__doc__ = shape.__doc__
    return tile


def _centre_distance(cfg, x, y) -> np.ndarray:
    """Chebyshev distance of each grid point from the tile's centre."""
    return np.maximum(np.abs(x - 0.5 * float(cfg.size[0])), np.abs(y - 0.5 * float(cfg.size[1])))


def _clear_platform(cfg, x, y, heights: np.ndarray) -> np.ndarray:
    heights = np.broadcast_to(heights, (x.shape[0], y.shape[1])).copy()
    heights[_centre_distance(cfg, x, y) <= 0.5 * float(cfg.platform_width)] = 0.0
    return heights


@perlin_tile
def perlin_plane_terrain(difficulty, cfg, x, y):
    """Flat ground under the noise."""
    return np.zeros((x.shape[0], y.shape[1]))


@perlin_tile
def perlin_square_gap_terrain(difficulty, cfg, x, y):
    """A centre platform ringed by a square gap of ``gap_depth`` whose width grows with the difficulty."""
    gap = _lerp(cfg.gap_width_range, difficulty)
    d = _centre_distance(cfg, x, y)
    inner = 0.5 * float(cfg.platform_width)
    return np.where((d > inner) & (d <= inner + gap), -float(cfg.gap_depth), 0.0)


def _stairs(difficulty, cfg, x, y, sign: float):
    if float(cfg.step_width) <= 0:
        raise ValueError(f"step_width must be positive, got {cfg.step_width!r}.")
    step = _lerp(cfg.step_height_range, difficulty)
    half = 0.5 * min(float(cfg.size[0]), float(cfg.size[1])) - float(cfg.border_width or 0.0)
    top_step = max(0, int((half - 0.5 * float(cfg.platform_width)) // float(cfg.step_width)))
    index = np.floor((half - _centre_distance(cfg, x, y)) / float(cfg.step_width)) + 1
    return sign * step * np.clip(index, 0, top_step + 1)


@perlin_tile
def perlin_pyramid_stairs_terrain(difficulty, cfg, x, y):
    """Square steps of ``step_width`` rising towards a centre platform; the step height grows with the
    difficulty."""
    return _stairs(difficulty, cfg, x, y, 1.0)


@perlin_tile
def perlin_inverted_pyramid_stairs_terrain(difficulty, cfg, x, y):
    """Square steps descending towards a sunken centre platform."""
    return _stairs(difficulty, cfg, x, y, -1.0)


def _random_footprints(cfg, x, y, count: int, width_range):
    """Masks of ``count`` rectangles anywhere on the tile, each side drawn from ``width_range``."""
    sx, sy = float(cfg.size[0]), float(cfg.size[1])
    for _ in range(int(count)):
        w, l = np.random.uniform(*width_range, size=2)
        cx, cy = np.random.uniform(0.0, sx), np.random.uniform(0.0, sy)
        yield (np.abs(x - cx) <= 0.5 * w) & (np.abs(y - cy) <= 0.5 * l)


@perlin_tile
def perlin_discrete_obstacles_terrain(difficulty, cfg, x, y):
    """``num_obstacles`` rectangular blocks raised or sunk by up to the difficulty's height, off the platform."""
    height = _lerp(cfg.obstacle_height_range, difficulty)
    heights = np.zeros((x.shape[0], y.shape[1]))
    for inside in _random_footprints(cfg, x, y, cfg.num_obstacles, cfg.obstacle_width_range):
        heights[inside] = np.random.choice([-height, -0.5 * height, 0.5 * height, height])
    return _clear_platform(cfg, x, y, heights)


@perlin_tile
def perlin_random_multi_box_terrain(difficulty, cfg, x, y):
    """``num_boxes`` boxes of random footprint and height up to the difficulty's height, stacked where they
    overlap, off the platform."""
    height = _lerp(cfg.box_height_range, difficulty)
    heights = np.zeros((x.shape[0], y.shape[1]))
    for inside in _random_footprints(cfg, x, y, cfg.num_boxes, cfg.box_width_range):
        heights[inside] += np.random.uniform(0.0, height)
    return _clear_platform(cfg, x, y, heights)


@perlin_tile
def perlin_inverted_pyramid_sloped_terrain(difficulty, cfg, x, y):
    """A four-sided slope sinking from the tile's edges to a flat centre platform; the gradient grows with the
    difficulty."""
    slope = _lerp(cfg.slope_range, difficulty)
    half = 0.5 * min(float(cfg.size[0]), float(cfg.size[1])) - float(cfg.border_width or 0.0)
    reach = half - _centre_distance(cfg, x, y)
    return -slope * np.clip(reach, 0.0, max(half - 0.5 * float(cfg.platform_width), 0.0))
