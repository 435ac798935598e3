"""Simulation configuration, context and the stand-in physics of the platform."""

from .simulation_cfg import PhysxCfg, RigidBodyMaterialCfg, SimulationCfg
from .simulation_context import SimulationContext

__all__ = ["PhysxCfg", "RigidBodyMaterialCfg", "SimulationCfg", "SimulationContext"]
