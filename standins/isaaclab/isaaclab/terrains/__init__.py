"""Terrains: the importer (plane, generated or referenced ground), the generator that lays sub-terrain tiles
out in rows and columns as one triangle mesh, and the tile configurations and functions."""

from .height_field import convert_height_field_to_mesh, height_field_to_mesh
from .terrain_generator import TerrainGenerator
from .terrain_generator_cfg import (FlatPatchSamplingCfg, HfInvertedPyramidSlopedTerrainCfg, HfPyramidSlopedTerrainCfg,
                                    HfRandomUniformTerrainCfg, HfTerrainBaseCfg, MeshInvertedPyramidStairsTerrainCfg,
                                    MeshPyramidStairsTerrainCfg, MeshRandomGridTerrainCfg, SubTerrainBaseCfg,
                                    TerrainGeneratorCfg)
from .terrain_importer import TerrainImporter, TerrainImporterCfg

__all__ = ["FlatPatchSamplingCfg", "HfInvertedPyramidSlopedTerrainCfg", "HfPyramidSlopedTerrainCfg",
           "HfRandomUniformTerrainCfg", "HfTerrainBaseCfg", "MeshInvertedPyramidStairsTerrainCfg",
           "MeshPyramidStairsTerrainCfg", "MeshRandomGridTerrainCfg", "SubTerrainBaseCfg", "TerrainGenerator",
           "TerrainGeneratorCfg", "TerrainImporter", "TerrainImporterCfg", "convert_height_field_to_mesh",
           "height_field_to_mesh"]
