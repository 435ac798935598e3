"""Configurations of the terrain generator and of its sub-terrain tiles.

Each tile configuration names in ``function`` the tile function that the generator calls with a difficulty and
the configuration; the generator configuration names in ``class_type`` the generator that the terrain importer
builds from it.
"""

from __future__ import annotations

from isaaclab.utils import MISSING, configclass

from .height_field.hf_terrains import pyramid_sloped_terrain, random_uniform_terrain
from .terrain_generator import TerrainGenerator
from .trimesh.mesh_terrains import inverted_pyramid_stairs_terrain, pyramid_stairs_terrain, random_grid_terrain


@configclass
class FlatPatchSamplingCfg:
    num_patches: int = MISSING
    patch_radius: object = MISSING
    x_range: tuple = (-1e6, 1e6)
    y_range: tuple = (-1e6, 1e6)
    z_range: tuple = (-1e6, 1e6)
    max_height_diff: float = MISSING


@configclass
class SubTerrainBaseCfg:
    function: object = None
    proportion: float = 1.0
    size: tuple = (10.0, 10.0)
    flat_patch_sampling: dict = None


@configclass
class MeshPyramidStairsTerrainCfg(SubTerrainBaseCfg):
    function: object = pyramid_stairs_terrain
    border_width: float = 0.0
    step_height_range: tuple = MISSING
    step_width: float = MISSING
    platform_width: float = 1.0
    holes: bool = False


@configclass
class MeshInvertedPyramidStairsTerrainCfg(MeshPyramidStairsTerrainCfg):
    function: object = inverted_pyramid_stairs_terrain


@configclass
class MeshRandomGridTerrainCfg(SubTerrainBaseCfg):
    function: object = random_grid_terrain
    grid_width: float = MISSING
    grid_height_range: tuple = MISSING
    platform_width: float = 1.0
    holes: bool = False


@configclass
class HfTerrainBaseCfg(SubTerrainBaseCfg):
    border_width: float = 0.0
    horizontal_scale: float = 0.1
    vertical_scale: float = 0.005
    slope_threshold: float = None


@configclass
class HfRandomUniformTerrainCfg(HfTerrainBaseCfg):
    function: object = random_uniform_terrain
    noise_range: tuple = MISSING
    noise_step: float = MISSING
    downsampled_scale: float = None


@configclass
class HfPyramidSlopedTerrainCfg(HfTerrainBaseCfg):
    function: object = pyramid_sloped_terrain
    slope_range: tuple = MISSING
    platform_width: float = 1.0
    inverted: bool = False


@configclass
class HfInvertedPyramidSlopedTerrainCfg(HfPyramidSlopedTerrainCfg):
    inverted: bool = True


@configclass
class TerrainGeneratorCfg:
    class_type: type = TerrainGenerator
    seed: int = None
    curriculum: bool = False
    size: tuple = MISSING
    border_width: float = 0.0
    border_height: float = 1.0
    num_rows: int = 1
    num_cols: int = 1
    color_scheme: str = "none"
    horizontal_scale: float = 0.1
    vertical_scale: float = 0.005
    slope_threshold: float = 0.75
    sub_terrains: dict = MISSING
    difficulty_range: tuple = (0.0, 1.0)
    use_cache: bool = False
    cache_dir: str = "/tmp/isaaclab/terrains"
