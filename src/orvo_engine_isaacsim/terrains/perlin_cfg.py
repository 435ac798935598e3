"""Configurations of the Perlin tiles: tiles that the platform's terrain generator lays out like its own
height-field tiles, each with seeded Perlin height noise.

The noise settings are the fields of ``PerlinPlaneTerrainCfg``; a tile's ``perlin_cfg`` (a
``PerlinPlaneTerrainCfg``), when given, supplies them instead of the tile's own.
"""

from __future__ import annotations

from isaaclab.terrains import HfTerrainBaseCfg
from isaaclab.utils import MISSING, configclass

from . import perlin


@configclass
class PerlinPlaneTerrainCfg(HfTerrainBaseCfg):
    """Flat ground with Perlin noise; also the noise settings of every Perlin tile."""

    function: object = perlin.perlin_plane_terrain
    noise_scale: float = 0.05
    """Peak height of the noise (metres)."""
    frequency: float = 0.5
    """Noise lattice cells per metre of the first octave."""
    octaves: int = 2
    persistence: float = 0.5
    """Amplitude ratio of each octave to the previous one."""
    lacunarity: float = 2.0
    """Frequency ratio of each octave to the previous one."""
    perlin_cfg: object = None
    """Noise settings used instead of this tile's own, when given."""


@configclass
class PerlinSquareGapTerrainCfg(PerlinPlaneTerrainCfg):
    function: object = perlin.perlin_square_gap_terrain
    gap_width_range: tuple = MISSING
    gap_depth: float = 1.0
    platform_width: float = 1.5


@configclass
class PerlinPyramidStairsTerrainCfg(PerlinPlaneTerrainCfg):
    function: object = perlin.perlin_pyramid_stairs_terrain
    step_height_range: tuple = MISSING
    step_width: float = MISSING
    platform_width: float = 1.0


@configclass
class PerlinInvertedPyramidStairsTerrainCfg(PerlinPyramidStairsTerrainCfg):
    function: object = perlin.perlin_inverted_pyramid_stairs_terrain


@configclass
class PerlinDiscreteObstaclesTerrainCfg(PerlinPlaneTerrainCfg):
    function: object = perlin.perlin_discrete_obstacles_terrain
    obstacle_height_range: tuple = MISSING
    obstacle_width_range: tuple = MISSING
    num_obstacles: int = MISSING
    platform_width: float = 1.0


@configclass
class PerlinMeshRandomMultiBoxTerrainCfg(PerlinPlaneTerrainCfg):
    function: object = perlin.perlin_random_multi_box_terrain
    box_height_range: tuple = MISSING
    box_width_range: tuple = MISSING
    num_boxes: int = MISSING
    platform_width: float = 1.0


@configclass
class PerlinInvertedPyramidSlopedTerrainCfg(PerlinPlaneTerrainCfg):
    function: object = perlin.perlin_inverted_pyramid_sloped_terrain
    slope_range: tuple = MISSING
    platform_width: float = 1.0
