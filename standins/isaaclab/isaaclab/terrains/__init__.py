"""Terrain importer and terrain generator configurations (the generator itself is not modelled: the
stand-in physics has a flat ground, and environment origins are laid out on a grid or per tile)."""

from .terrain_generator_cfg import (FlatPatchSamplingCfg, HfInvertedPyramidSlopedTerrainCfg, HfPyramidSlopedTerrainCfg,
                                    HfRandomUniformTerrainCfg, HfTerrainBaseCfg, MeshInvertedPyramidStairsTerrainCfg,
                                    MeshPyramidStairsTerrainCfg, MeshRandomGridTerrainCfg, SubTerrainBaseCfg,
                                    TerrainGeneratorCfg)
from .terrain_importer import TerrainImporter, TerrainImporterCfg

__all__ = ["FlatPatchSamplingCfg", "HfInvertedPyramidSlopedTerrainCfg", "HfPyramidSlopedTerrainCfg",
           "HfRandomUniformTerrainCfg", "HfTerrainBaseCfg", "MeshInvertedPyramidStairsTerrainCfg",
           "MeshPyramidStairsTerrainCfg", "MeshRandomGridTerrainCfg", "SubTerrainBaseCfg", "TerrainGeneratorCfg",
           "TerrainImporter", "TerrainImporterCfg"]
