"""Physics property configurations and their authoring on USD prims.

Properties with a standard ``UsdPhysics`` attribute are authored through that schema; the solver settings
that only the simulator's own schema knows are authored as plain attributes under the "physxRigidBody:",
"physxCollision:" and "physxConvexDecompositionCollision:" namespaces, so they stay readable on the stage.
A field left at None is not authored (the prim keeps what it has).
"""

from __future__ import annotations

from pxr import Sdf, Usd, UsdPhysics

from isaaclab.utils import configclass

__all__ = ["CollisionPropertiesCfg", "ConvexDecompositionPropertiesCfg", "MassPropertiesCfg",
           "MeshCollisionPropertiesCfg", "RigidBodyPropertiesCfg", "define_collision_properties",
           "define_mass_properties", "define_mesh_collision_properties", "define_rigid_body_properties",
           "modify_collision_properties", "modify_mass_properties", "modify_rigid_body_properties"]


@configclass
class RigidBodyPropertiesCfg:
    rigid_body_enabled: bool | None = None
    kinematic_enabled: bool | None = None
    disable_gravity: bool | None = None
    linear_damping: float | None = None
    angular_damping: float | None = None
    max_linear_velocity: float | None = None
    max_angular_velocity: float | None = None
    max_depenetration_velocity: float | None = None
    max_contact_impulse: float | None = None
    enable_gyroscopic_forces: bool | None = None
    retain_accelerations: bool | None = None
    solver_position_iteration_count: int | None = None
    solver_velocity_iteration_count: int | None = None
    sleep_threshold: float | None = None
    stabilization_threshold: float | None = None


@configclass
class CollisionPropertiesCfg:
    collision_enabled: bool | None = None
    contact_offset: float | None = None
    rest_offset: float | None = None
    torsional_patch_radius: float | None = None
    min_torsional_patch_radius: float | None = None


@configclass
class MassPropertiesCfg:
    mass: float | None = None
    density: float | None = None


@configclass
class MeshCollisionPropertiesCfg:
    """Collision approximation of a mesh (``UsdPhysics.MeshCollisionAPI`` approximation token)."""

    mesh_approximation: str = "none"


@configclass
class ConvexDecompositionPropertiesCfg(MeshCollisionPropertiesCfg):
    mesh_approximation: str = "convexDecomposition"
    hull_vertex_limit: int | None = None
    max_convex_hulls: int | None = None
    min_thickness: float | None = None
    voxel_resolution: int | None = None
    error_percentage: float | None = None
    shrink_wrap: bool | None = None


_RIGID_USD = {"rigid_body_enabled": "CreateRigidBodyEnabledAttr", "kinematic_enabled": "CreateKinematicEnabledAttr"}
_FIELD_TYPES = {bool: Sdf.ValueTypeNames.Bool, int: Sdf.ValueTypeNames.Int, float: Sdf.ValueTypeNames.Float}


def _camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(p.capitalize() for p in rest)


def _author_plain(prim: Usd.Prim, namespace: str, name: str, value) -> None:
    kind = bool if isinstance(value, bool) else int if isinstance(value, int) else float
    attr = prim.CreateAttribute(f"{namespace}:{_camel(name)}", _FIELD_TYPES[kind])
    attr.Set(kind(value))


def _items(cfg):
    if cfg is None:
        return []
    return [(k, v) for k, v in vars(cfg).items() if v is not None and not k.startswith("_")]


def define_rigid_body_properties(prim: Usd.Prim, cfg: RigidBodyPropertiesCfg | None) -> None:
    api = UsdPhysics.RigidBodyAPI.Apply(prim)
    for name, value in _items(cfg):
        if name in _RIGID_USD:
            getattr(api, _RIGID_USD[name])().Set(bool(value))
        else:
            _author_plain(prim, "physxRigidBody", name, value)


def define_collision_properties(prim: Usd.Prim, cfg: CollisionPropertiesCfg | None) -> None:
    api = UsdPhysics.CollisionAPI.Apply(prim)
    for name, value in _items(cfg):
        if name == "collision_enabled":
            api.CreateCollisionEnabledAttr().Set(bool(value))
        else:
            _author_plain(prim, "physxCollision", name, value)


def define_mass_properties(prim: Usd.Prim, cfg: MassPropertiesCfg | None) -> None:
    api = UsdPhysics.MassAPI.Apply(prim)
    for name, value in _items(cfg):
        if float(value) < 0.0:
            raise ValueError(f"{name} must be >= 0, got {value!r}.")
        (api.CreateMassAttr() if name == "mass" else api.CreateDensityAttr()).Set(float(value))


def define_mesh_collision_properties(prim: Usd.Prim, cfg: MeshCollisionPropertiesCfg) -> None:
    api = UsdPhysics.MeshCollisionAPI.Apply(prim)
    api.CreateApproximationAttr().Set(cfg.mesh_approximation)
    for name, value in _items(cfg):
        if name != "mesh_approximation":
            _author_plain(prim, "physxConvexDecompositionCollision", name, value)


def _prims_with(root: Usd.Prim, schema) -> list:
    return [p for p in Usd.PrimRange(root, Usd.TraverseInstanceProxies()) if p.HasAPI(schema)]


def _modify(root: Usd.Prim, schema, define, cfg) -> int:
    """Author ``cfg`` on every prim at or below ``root`` that already carries ``schema``."""
    if cfg is None:
        return 0
    prims = _prims_with(root, schema)
    for prim in prims:
        if prim.IsInstanceProxy():
            raise RuntimeError(f"Cannot author physics properties on instance proxy {str(prim.GetPath())!r}.")
        define(prim, cfg)
    return len(prims)


def modify_rigid_body_properties(root: Usd.Prim, cfg: RigidBodyPropertiesCfg | None) -> int:
    return _modify(root, UsdPhysics.RigidBodyAPI, define_rigid_body_properties, cfg)


def modify_collision_properties(root: Usd.Prim, cfg: CollisionPropertiesCfg | None) -> int:
    return _modify(root, UsdPhysics.CollisionAPI, define_collision_properties, cfg)


def modify_mass_properties(root: Usd.Prim, cfg: MassPropertiesCfg | None) -> int:
    """Mass properties go on the rigid bodies at or below ``root``."""
    return _modify(root, UsdPhysics.RigidBodyAPI, define_mass_properties, cfg)
