"""Ray patterns of the ray casters: a horizontal grid and the pinhole camera."""

from .patterns import grid_pattern, pinhole_camera_pattern
from .patterns_cfg import GridPatternCfg, PatternBaseCfg, PinholeCameraPatternCfg

__all__ = ["GridPatternCfg", "PatternBaseCfg", "PinholeCameraPatternCfg", "grid_pattern", "pinhole_camera_pattern"]
