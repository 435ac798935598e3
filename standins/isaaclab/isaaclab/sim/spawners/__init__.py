"""Spawners: configurations whose ``func`` authors prims on the current stage."""

from .from_files import FileCfg, UsdFileCfg, spawn_from_usd
from .materials import (MdlFileCfg, PreviewSurfaceCfg, RigidBodyMaterialCfg, spawn_from_mdl_file,
                        spawn_preview_surface, spawn_rigid_body_material)
from .shapes import CylinderCfg, ShapeCfg, SphereCfg, spawn_cylinder, spawn_sphere
from .spawner_cfg import RigidObjectSpawnerCfg, SpawnerCfg

__all__ = ["CylinderCfg", "FileCfg", "MdlFileCfg", "PreviewSurfaceCfg", "RigidBodyMaterialCfg",
           "RigidObjectSpawnerCfg", "ShapeCfg", "SpawnerCfg", "SphereCfg", "UsdFileCfg", "spawn_cylinder",
           "spawn_from_mdl_file", "spawn_from_usd", "spawn_preview_surface", "spawn_rigid_body_material",
           "spawn_sphere"]
