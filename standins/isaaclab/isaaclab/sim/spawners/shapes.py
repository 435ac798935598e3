"""Primitive shapes: an Xform at the spawn path holding "geometry" and, below it, the gprim "mesh"."""

from __future__ import annotations

from collections.abc import Callable

from pxr import Usd, UsdGeom

from isaaclab.utils import MISSING, configclass

from .. import schemas
from ..utils import clone, define_xform_path, get_current_stage, set_prim_pose
from .materials import bind_material
from .spawner_cfg import RigidObjectSpawnerCfg

__all__ = ["CylinderCfg", "ShapeCfg", "SphereCfg", "spawn_cylinder", "spawn_sphere"]


def _positive(cfg, name: str) -> float:
    value = getattr(cfg, name)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise ValueError(f"{type(cfg).__name__}.{name} must be a positive number, got {value!r}.")
    return float(value)


def _spawn_shape(prim_path: str, cfg, translation, orientation, schema, attrs: dict) -> Usd.Prim:
    stage = get_current_stage()
    define_xform_path(stage, prim_path.rpartition("/")[0] or "/")
    if stage.GetPrimAtPath(prim_path).IsValid():
        raise RuntimeError(f"A prim already exists at {prim_path!r}.")
    prim = UsdGeom.Xform.Define(stage, prim_path).GetPrim()
    set_prim_pose(prim, translation, orientation)
    geometry = UsdGeom.Xform.Define(stage, f"{prim_path}/geometry").GetPrim()
    gprim = schema.Define(stage, f"{prim_path}/geometry/mesh")
    for name, value in attrs.items():
        getattr(gprim, f"Create{name}Attr")().Set(value)
    mesh = gprim.GetPrim()
    if cfg.visual_material is not None:
        material = cfg.visual_material.func(f"{prim_path}/geometry/{cfg.visual_material_path}", cfg.visual_material)
        bind_material(geometry, material)
    if cfg.collision_props is not None:
        schemas.define_collision_properties(mesh, cfg.collision_props)
        if cfg.physics_material is not None:
            material = cfg.physics_material.func(f"{prim_path}/geometry/{cfg.physics_material_path}",
                                                 cfg.physics_material)
            bind_material(mesh, material, purpose="physics")
    if cfg.rigid_props is not None:
        schemas.define_rigid_body_properties(prim, cfg.rigid_props)
    if cfg.mass_props is not None:
        schemas.define_mass_properties(prim, cfg.mass_props)
    if not cfg.visible:
        UsdGeom.Imageable(prim).MakeInvisible()
    return prim


def _axis(cfg) -> str:
    if cfg.axis not in ("X", "Y", "Z"):
        raise ValueError(f"{type(cfg).__name__}.axis must be 'X', 'Y' or 'Z', got {cfg.axis!r}.")
    return cfg.axis


@clone
def spawn_sphere(prim_path: str, cfg: "SphereCfg", translation=None, orientation=None) -> Usd.Prim:
    return _spawn_shape(prim_path, cfg, translation, orientation, UsdGeom.Sphere,
                        {"Radius": _positive(cfg, "radius")})


@clone
def spawn_cylinder(prim_path: str, cfg: "CylinderCfg", translation=None, orientation=None) -> Usd.Prim:
    return _spawn_shape(prim_path, cfg, translation, orientation, UsdGeom.Cylinder,
                        {"Radius": _positive(cfg, "radius"), "Height": _positive(cfg, "height"), "Axis": _axis(cfg)})


@configclass
class ShapeCfg(RigidObjectSpawnerCfg):
    visual_material_path: str = "material"
    visual_material: object = None
    physics_material_path: str = "material"
    physics_material: object = None


@configclass
class SphereCfg(ShapeCfg):
    func: Callable = spawn_sphere
    radius: float = MISSING


@configclass
class CylinderCfg(ShapeCfg):
    func: Callable = spawn_cylinder
    radius: float = MISSING
    height: float = MISSING
    axis: str = "Z"
