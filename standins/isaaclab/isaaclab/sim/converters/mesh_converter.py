"""Conversion of a triangle-mesh file into a USD file, read with trimesh.

Choices where the platform leaves behaviour open:

* Formats are those trimesh reads (``trimesh.exchange.load.mesh_formats()``, e.g. OBJ, STL, PLY, OFF, glTF);
  any other suffix (FBX among them) is refused with a value error before anything is written.
* Coordinates are taken as the file gives them, in metres; ``translation``, ``rotation`` (w, x, y, z) and
  ``scale`` are authored on the "geometry" prim. Several objects in one file are merged into one mesh.
* The output, unless ``usd_dir`` / ``usd_file_name`` say otherwise, is ``<temp>/IsaacLab/usd_<hash>/<stem>.usd``
  where the hash covers the mesh file's bytes and the configuration. An output whose recorded hash
  matches is reused unless ``force_usd_conversion`` is set; otherwise the files are written anew, each one
  replaced atomically, so a failed conversion never leaves a half-written file at the output path.
* Layout of the USD file: the default prim ``/<stem>`` (an Xform carrying the rigid-body and mass
  properties) holds ``geometry``, which holds the ``mesh`` (collision and mesh-collision properties).
  With ``make_instanceable`` (the default) ``geometry`` is an instanceable prim that references the
  meshes from ``Props/<stem>_meshes.usd`` beside the file, so the colliders are instance proxies.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import tempfile

import numpy as np
from pxr import Gf, Sdf, Tf, Usd, UsdGeom, Vt

from isaaclab.utils import MISSING, configclass

from .. import schemas
from ..utils import set_prim_pose

__all__ = ["AssetConverterBaseCfg", "MeshConverter", "MeshConverterCfg"]


@configclass
class AssetConverterBaseCfg:
    asset_path: str = MISSING
    usd_dir: str | None = None
    usd_file_name: str | None = None
    force_usd_conversion: bool = False
    make_instanceable: bool = True


@configclass
class MeshConverterCfg(AssetConverterBaseCfg):
    mass_props: schemas.MassPropertiesCfg | None = None
    rigid_props: schemas.RigidBodyPropertiesCfg | None = None
    collision_props: schemas.CollisionPropertiesCfg | None = None
    mesh_collision_props: schemas.MeshCollisionPropertiesCfg | None = None
    translation: tuple = (0.0, 0.0, 0.0)
    rotation: tuple = (1.0, 0.0, 0.0, 0.0)
    scale: tuple = (1.0, 1.0, 1.0)


def _readable_formats() -> set[str]:
    from trimesh.exchange.load import mesh_formats

    return {f".{f}" for f in mesh_formats()}


class MeshConverter:
    """Converts ``cfg.asset_path`` at construction; ``usd_path`` names the USD file to spawn."""

    def __init__(self, cfg: MeshConverterCfg):
        asset_path = cfg.asset_path
        if not isinstance(asset_path, (str, os.PathLike)):
            raise TypeError(f"MeshConverterCfg.asset_path must be a path text, got {asset_path!r}.")
        asset_path = os.fspath(asset_path)
        if not os.path.isfile(asset_path):
            raise FileNotFoundError(f"The mesh file does not exist: {asset_path!r}.")
        suffix = os.path.splitext(asset_path)[1].lower()
        readable = _readable_formats()
        if suffix not in readable:
            raise ValueError(f"The mesh converter cannot read {suffix or 'files without a suffix'!s} files "
                             f"({asset_path!r}); readable formats are {sorted(readable)}.")
        self.cfg = cfg
        with open(asset_path, "rb") as handle:
            content = handle.read()
        digest = hashlib.sha256(content + repr(self._settings(cfg)).encode()).hexdigest()[:16]
        stem = Tf.MakeValidIdentifier(os.path.splitext(os.path.basename(asset_path))[0])
        self._stem = stem
        self.usd_dir = os.path.abspath(cfg.usd_dir if cfg.usd_dir is not None
                                       else os.path.join(tempfile.gettempdir(), "IsaacLab", f"usd_{digest}"))
        self.usd_file_name = cfg.usd_file_name if cfg.usd_file_name is not None else f"{stem}.usd"
        if os.path.splitext(self.usd_file_name)[1] not in (".usd", ".usda", ".usdc"):
            raise ValueError(f"usd_file_name must end in .usd, .usda or .usdc, got {self.usd_file_name!r}.")
        self.usd_path = os.path.join(self.usd_dir, self.usd_file_name)
        meshes_name = f"{os.path.splitext(self.usd_file_name)[0]}_meshes.usd"
        self.usd_instanceable_meshes_path = os.path.join(self.usd_dir, "Props", meshes_name)
        hash_path = self.usd_path + ".hash"
        if not cfg.force_usd_conversion and os.path.isfile(self.usd_path) and os.path.isfile(hash_path):
            with open(hash_path) as handle:
                if handle.read().strip() == digest:
                    return
        self._convert(asset_path)
        with open(hash_path, "w") as handle:
            handle.write(digest)

    @staticmethod
    def _settings(cfg) -> dict:
        return {f.name: getattr(cfg, f.name) for f in dataclasses.fields(cfg)
                if f.name not in ("usd_dir", "usd_file_name", "force_usd_conversion")}

    # -- conversion -------------------------------------------------------------------------------------------
    def _load(self, asset_path: str):
        import trimesh

        try:
            mesh = trimesh.load(asset_path, force="mesh", process=False)
        except Exception as error:  # trimesh raises many kinds for malformed files
            raise ValueError(f"The mesh file {asset_path!r} could not be read: {error}") from error
        faces = np.asarray(getattr(mesh, "faces", np.zeros((0, 3))))
        if faces.ndim != 2 or faces.shape[0] == 0:
            raise ValueError(f"The mesh file {asset_path!r} holds no triangles.")
        vertices = np.asarray(mesh.vertices, dtype=np.float64)
        # Points are written as 32-bit floats: a value beyond their range would turn infinite there.
        with np.errstate(over="ignore"):
            written = vertices.astype(np.float32)
        if not np.isfinite(written).all():
            raise ValueError(f"The mesh file {asset_path!r} holds a vertex that is not finite (as a 32-bit float).")
        return vertices, faces.astype(np.int64)

    def _write_meshes(self, stage: Usd.Stage, path: str, vertices, faces) -> None:
        cfg = self.cfg
        mesh = UsdGeom.Mesh.Define(stage, path)
        mesh.CreatePointsAttr(Vt.Vec3fArray.FromNumpy(vertices.astype(np.float32)))
        mesh.CreateFaceVertexCountsAttr(Vt.IntArray.FromNumpy(np.full(faces.shape[0], 3, dtype=np.int32)))
        mesh.CreateFaceVertexIndicesAttr(Vt.IntArray.FromNumpy(faces.reshape(-1).astype(np.int32)))
        mesh.CreateSubdivisionSchemeAttr(UsdGeom.Tokens.none)
        lo, hi = vertices.min(axis=0), vertices.max(axis=0)
        mesh.CreateExtentAttr([Gf.Vec3f(*lo.tolist()), Gf.Vec3f(*hi.tolist())])
        prim = mesh.GetPrim()
        if cfg.collision_props is not None:
            schemas.define_collision_properties(prim, cfg.collision_props)
        if cfg.mesh_collision_props is not None:
            schemas.define_mesh_collision_properties(prim, cfg.mesh_collision_props)

    def _convert(self, asset_path: str) -> None:
        cfg = self.cfg
        vertices, faces = self._load(asset_path)
        os.makedirs(self.usd_dir, exist_ok=True)
        layer = Sdf.Layer.CreateAnonymous(".usda")  # held here: it outlives the stage that authors it
        stage = Usd.Stage.Open(layer)
        UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.z)
        UsdGeom.SetStageMetersPerUnit(stage, 1.0)
        root = UsdGeom.Xform.Define(stage, f"/{self._stem}").GetPrim()
        stage.SetDefaultPrim(root)
        geometry = UsdGeom.Xform.Define(stage, f"/{self._stem}/geometry").GetPrim()
        if not cfg.make_instanceable:
            self._write_meshes(stage, f"/{self._stem}/geometry/mesh", vertices, faces)
        set_prim_pose(geometry, cfg.translation, cfg.rotation, cfg.scale)
        if cfg.rigid_props is not None:
            schemas.define_rigid_body_properties(root, cfg.rigid_props)
        if cfg.mass_props is not None:
            schemas.define_mass_properties(root, cfg.mass_props)
        del stage  # the relative reference below resolves only once the layer is in its own directory
        if cfg.make_instanceable:
            meshes = Usd.Stage.CreateInMemory()
            UsdGeom.SetStageUpAxis(meshes, UsdGeom.Tokens.z)
            holder = UsdGeom.Xform.Define(meshes, "/geometry").GetPrim()
            meshes.SetDefaultPrim(holder)
            self._write_meshes(meshes, "/geometry/mesh", vertices, faces)
            os.makedirs(os.path.dirname(self.usd_instanceable_meshes_path), exist_ok=True)
            _export(meshes.GetRootLayer(), self.usd_instanceable_meshes_path)
            relative = "./" + os.path.relpath(self.usd_instanceable_meshes_path, self.usd_dir).replace(os.sep, "/")
            spec = layer.GetPrimAtPath(Sdf.Path(f"/{self._stem}/geometry"))
            spec.referenceList.Prepend(Sdf.Reference(relative))
            spec.instanceable = True
        _export(layer, self.usd_path)


def _export(layer: Sdf.Layer, path: str) -> None:
    """Write ``layer`` to ``path`` through a temporary file, then refresh a copy of it already loaded."""
    base, ext = os.path.splitext(path)
    temporary = f"{base}.partial{os.getpid()}{ext}"
    try:
        if not layer.Export(temporary):
            raise RuntimeError(f"Writing the USD file {path!r} failed.")
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
    loaded = Sdf.Layer.Find(path)
    if loaded is not None:
        loaded.Reload(force=True)
