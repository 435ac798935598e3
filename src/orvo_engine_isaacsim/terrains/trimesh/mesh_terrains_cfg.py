"""Configuration of the motion-matched tile."""

from __future__ import annotations

from isaaclab.terrains import SubTerrainBaseCfg
from isaaclab.utils import MISSING, configclass

from .mesh_terrains import motion_matched_tiles


@configclass
class MotionMatchedTerrainCfg(SubTerrainBaseCfg):
    """Filed tiles of a motion-matched terrain (for ``FiledTerrainGeneratorCfg``): ``function`` reads them."""

    function: object = motion_matched_tiles
    path: str = MISSING
    """The data directory of the terrain meshes."""
    metadata_yaml: str = MISSING
    """The path of the metadata file listing the tiles."""
