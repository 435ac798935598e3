"""Configuration of the package's terrain importer."""

from __future__ import annotations

from isaaclab.terrains import TerrainImporterCfg as _PlatformTerrainImporterCfg
from isaaclab.utils import configclass

from .terrain_importer import TerrainImporter


@configclass
class TerrainImporterCfg(_PlatformTerrainImporterCfg):
    """The platform's terrain importer settings, plus the terrain type "hacked_generator" (with a
    ``FiledTerrainGeneratorCfg``) and the virtual obstacles to build on the terrain mesh."""

    class_type: type = TerrainImporter
    phantomwalls: dict = {}
    """Obstacle configurations by name; each is built on the terrain mesh through its ``class_type``."""
