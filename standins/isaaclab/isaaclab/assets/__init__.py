"""Simulated assets: articulations and rigid objects."""

from .articulation import Articulation, ArticulationCfg, ArticulationData, RobotDescriptionCfg, simple_robot_cfg
from .asset_base import AssetBase, AssetBaseCfg
from .rigid_object import RigidObject, RigidObjectCfg, RigidObjectData
from .wrench_composer import WrenchComposer

__all__ = ["Articulation", "ArticulationCfg", "ArticulationData", "AssetBase", "AssetBaseCfg", "RigidObject",
           "RigidObjectCfg", "RigidObjectData", "RobotDescriptionCfg", "WrenchComposer", "simple_robot_cfg"]
