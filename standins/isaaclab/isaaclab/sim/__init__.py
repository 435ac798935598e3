"""Simulation configuration and context, the context's USD stage, spawners, physics property schemas and
the stand-in physics of the platform."""

from .schemas import (CollisionPropertiesCfg, ConvexDecompositionPropertiesCfg, MassPropertiesCfg,
                      MeshCollisionPropertiesCfg, RigidBodyPropertiesCfg)
from .simulation_cfg import PhysxCfg, SimulationCfg
from .simulation_context import SimulationContext
from .spawners import (CylinderCfg, FileCfg, MdlFileCfg, PreviewSurfaceCfg, RigidBodyMaterialCfg,
                       RigidObjectSpawnerCfg, ShapeCfg, SpawnerCfg, SphereCfg, UsdFileCfg, spawn_cylinder,
                       spawn_from_mdl_file, spawn_from_usd, spawn_preview_surface, spawn_rigid_body_material,
                       spawn_sphere)
from .utils import find_matching_prim_paths, get_all_matching_child_prims, get_current_stage

__all__ = ["CollisionPropertiesCfg", "ConvexDecompositionPropertiesCfg", "CylinderCfg", "FileCfg",
           "MassPropertiesCfg", "MdlFileCfg", "MeshCollisionPropertiesCfg", "PhysxCfg", "PreviewSurfaceCfg",
           "RigidBodyMaterialCfg", "RigidBodyPropertiesCfg", "RigidObjectSpawnerCfg", "ShapeCfg", "SimulationCfg",
           "SimulationContext", "SpawnerCfg", "SphereCfg", "UsdFileCfg", "find_matching_prim_paths",
           "get_all_matching_child_prims", "get_current_stage", "spawn_cylinder", "spawn_from_mdl_file",
           "spawn_from_usd", "spawn_preview_surface", "spawn_rigid_body_material", "spawn_sphere"]
