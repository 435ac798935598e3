"""The package's terrains: its terrain importer configuration (the "hacked_generator" terrain type and the
virtual obstacles) and the Perlin tile configurations. Imports the simulator layer: load it after boot."""

from .perlin_cfg import (PerlinDiscreteObstaclesTerrainCfg, PerlinInvertedPyramidSlopedTerrainCfg,
                         PerlinInvertedPyramidStairsTerrainCfg, PerlinMeshRandomMultiBoxTerrainCfg,
                         PerlinPlaneTerrainCfg, PerlinPyramidStairsTerrainCfg, PerlinSquareGapTerrainCfg)
from .terrain_importer import TerrainImporter
from .terrain_importer_cfg import TerrainImporterCfg

__all__ = ["PerlinDiscreteObstaclesTerrainCfg", "PerlinInvertedPyramidSlopedTerrainCfg",
           "PerlinInvertedPyramidStairsTerrainCfg", "PerlinMeshRandomMultiBoxTerrainCfg", "PerlinPlaneTerrainCfg",
           "PerlinPyramidStairsTerrainCfg", "PerlinSquareGapTerrainCfg", "TerrainImporter", "TerrainImporterCfg"]
