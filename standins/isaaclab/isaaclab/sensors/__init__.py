"""Sensors: the lazily refreshed sensor base and a minimal ray caster."""

from .ray_caster import RayCaster, RayCasterCfg, RayCasterData
from .sensor_base import SensorBase, SensorBaseCfg

__all__ = ["RayCaster", "RayCasterCfg", "RayCasterData", "SensorBase", "SensorBaseCfg"]
