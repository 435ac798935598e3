"""Configurations of the ray patterns."""

from __future__ import annotations

from collections.abc import Callable

from isaaclab.utils import MISSING, configclass

from . import patterns


@configclass
class PatternBaseCfg:
    """Base of the ray patterns: ``func`` returns the ray starts and directions."""

    func: Callable = MISSING


@configclass
class GridPatternCfg(PatternBaseCfg):
    """A horizontal grid of parallel rays: ``resolution`` (metres between rays), ``size`` (extent [x, y] in
    metres) and the common ``direction``."""

    func: Callable = patterns.grid_pattern
    resolution: float = MISSING
    size: tuple = MISSING
    direction: tuple = (0.0, 0.0, -1.0)


@configclass
class PinholeCameraPatternCfg(PatternBaseCfg):
    """A pinhole camera: focal length and apertures in millimetres (the vertical aperture follows the image
    aspect when None), aperture offsets in millimetres, image ``width`` x ``height`` in pixels."""

    func: Callable = patterns.pinhole_camera_pattern
    focal_length: float = 24.0
    horizontal_aperture: float = 20.955
    vertical_aperture: float | None = None
    horizontal_aperture_offset: float = 0.0
    vertical_aperture_offset: float = 0.0
    width: int = MISSING
    height: int = MISSING
