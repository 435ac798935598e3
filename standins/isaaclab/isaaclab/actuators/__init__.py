"""Actuator models: implicit PD drives handled by the physics, and explicit (ideal / delayed) PD models."""

from .actuator import (ActuatorBase, ActuatorBaseCfg, ArticulationActions, DelayedPDActuator, DelayedPDActuatorCfg,
                       IdealPDActuator, IdealPDActuatorCfg, ImplicitActuator, ImplicitActuatorCfg,
                       values_per_joint)

__all__ = ["ActuatorBase", "ActuatorBaseCfg", "ArticulationActions", "DelayedPDActuator", "DelayedPDActuatorCfg",
           "IdealPDActuator", "IdealPDActuatorCfg", "ImplicitActuator", "ImplicitActuatorCfg", "values_per_joint"]
