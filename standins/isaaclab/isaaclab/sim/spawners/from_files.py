"""Spawning from a USD file: the file's default prim is referenced onto a new Xform prim at the spawn path.

The spawned root is a plain (non-instanceable) prim of the current stage: the referenced contents
appear below it, and opinions authored on it afterwards (materials, bindings, schemas) are stronger
than the file's own. Where a prim already exists at the spawn path it is kept and not referenced a
second time; the pose and the property sets are authored on it all the same. Property sets modify the
prims that already carry the matching schema (rigid and mass properties the rigid bodies, collision
properties the colliders); a file without such prims gets none.
"""

from __future__ import annotations

import os
from collections.abc import Callable

from pxr import Sdf, Tf, Usd, UsdGeom

from isaaclab.utils import MISSING, configclass

from .. import schemas
from ..utils import clone, define_xform_path, get_current_stage, set_prim_pose
from .materials import bind_material
from .spawner_cfg import RigidObjectSpawnerCfg

__all__ = ["FileCfg", "UsdFileCfg", "spawn_from_usd"]


def _check_usd_file(usd_path) -> Sdf.Layer:
    if not isinstance(usd_path, (str, os.PathLike)):
        raise TypeError(f"usd_path must be a path text, got {type(usd_path).__name__}.")
    usd_path = os.fspath(usd_path)
    if not os.path.isfile(usd_path):
        raise FileNotFoundError(f"USD file not found at path: {usd_path!r}.")
    try:
        layer = Sdf.Layer.FindOrOpen(usd_path)
    except Tf.ErrorException as error:
        raise RuntimeError(f"USD file {usd_path!r} could not be opened as a USD layer: {error}") from error
    if layer is None:
        raise RuntimeError(f"USD file {usd_path!r} could not be opened as a USD layer.")
    if not layer.defaultPrim:
        raise RuntimeError(f"USD file {usd_path!r} has no default prim to reference.")
    return layer


@clone
def spawn_from_usd(prim_path: str, cfg: "UsdFileCfg", translation=None, orientation=None) -> Usd.Prim:
    """Reference ``cfg.usd_path`` at ``prim_path`` and author the pose, scale and property sets."""
    layer = _check_usd_file(cfg.usd_path)
    stage = get_current_stage()
    define_xform_path(stage, prim_path.rpartition("/")[0] or "/")
    prim = stage.GetPrimAtPath(prim_path)
    if not prim.IsValid():
        prim = UsdGeom.Xform.Define(stage, prim_path).GetPrim()
        prim.GetReferences().AddReference(layer.identifier)
        if cfg.variants:
            sets = prim.GetVariantSets()
            for name, selection in dict(cfg.variants).items():
                if not sets.HasVariantSet(name):
                    raise ValueError(f"USD file {layer.identifier!r} has no variant set {name!r}.")
                if not sets.GetVariantSet(name).SetVariantSelection(selection):
                    raise ValueError(f"Variant {selection!r} of set {name!r} could not be selected.")
    set_prim_pose(prim, translation, orientation, cfg.scale)
    schemas.modify_rigid_body_properties(prim, cfg.rigid_props)
    schemas.modify_collision_properties(prim, cfg.collision_props)
    schemas.modify_mass_properties(prim, cfg.mass_props)
    if cfg.visual_material is not None:
        material_path = f"{prim_path}/{cfg.visual_material_path}"
        material = cfg.visual_material.func(material_path, cfg.visual_material)
        bind_material(prim, material)
    if not cfg.visible:
        UsdGeom.Imageable(prim).MakeInvisible()
    return prim


@configclass
class FileCfg(RigidObjectSpawnerCfg):
    scale: tuple | None = None
    visual_material_path: str = "material"
    visual_material: object = None


@configclass
class UsdFileCfg(FileCfg):
    func: Callable = spawn_from_usd
    usd_path: str = MISSING
    variants: dict | None = None
