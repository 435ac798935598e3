"""Sensors: the lazily refreshed sensor base, a minimal ray caster, the ray-caster camera and ray patterns."""

from . import patterns
from .ray_caster import RayCaster, RayCasterCfg, RayCasterData
from .ray_caster_camera import RayCasterCamera, RayCasterCameraCfg, RayCasterCameraData
from .sensor_base import SensorBase, SensorBaseCfg

__all__ = ["RayCaster", "RayCasterCamera", "RayCasterCameraCfg", "RayCasterCameraData", "RayCasterCfg",
           "RayCasterData", "SensorBase", "SensorBaseCfg", "patterns"]
