"""Configuration of the filed terrain generator (a terrain of tiles read from files)."""

from __future__ import annotations

from isaaclab.terrains import TerrainGeneratorCfg
from isaaclab.utils import configclass

from .terrain_generator import FiledTerrainGenerator


@configclass
class FiledTerrainGeneratorCfg(TerrainGeneratorCfg):
    """Rows and columns of tiles whose meshes are read from files; its ``sub_terrains`` are filed tiles such as
    ``MotionMatchedTerrainCfg``. ``border_height`` defaults to 0: filed tiles keep their own ground."""

    class_type: type = FiledTerrainGenerator
    border_height: float = 0.0
