"""Articulated assets."""

from .articulation import Articulation
from .articulation_cfg import ArticulationCfg, RobotDescriptionCfg, simple_robot_cfg
from .articulation_data import ArticulationData

__all__ = ["Articulation", "ArticulationCfg", "ArticulationData", "RobotDescriptionCfg", "simple_robot_cfg"]
