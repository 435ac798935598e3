"""Mesh files converted into USD files and read back."""

import os
import tempfile

import numpy as np
import pytest
import trimesh
from pxr import Usd, UsdGeom, UsdPhysics

import isaaclab.sim as sim_utils
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.sim.converters import MeshConverter, MeshConverterCfg


@pytest.fixture
def sim():
    context = SimulationContext(SimulationCfg(device="cpu"))
    yield context
    SimulationContext.clear_instance()


def _box_file(tmp_path, suffix=".obj", extents=(1.0, 2.0, 0.5)):
    box = trimesh.creation.box(extents=extents)
    path = tmp_path / f"crate{suffix}"
    box.export(str(path))
    return str(path), box


def _props(collision=True):
    return dict(mass_props=sim_utils.MassPropertiesCfg(mass=2.5),
                rigid_props=sim_utils.RigidBodyPropertiesCfg(kinematic_enabled=False),
                collision_props=sim_utils.CollisionPropertiesCfg(collision_enabled=collision),
                mesh_collision_props=sim_utils.ConvexDecompositionPropertiesCfg() if collision else None)


@pytest.mark.parametrize("suffix", [".obj", ".stl", ".ply", ".OBJ"])
def test_converted_mesh_reads_back_with_its_geometry_and_properties(tmp_path, suffix):
    path, box = _box_file(tmp_path, suffix)
    converter = MeshConverter(MeshConverterCfg(asset_path=path, usd_dir=str(tmp_path / "out"), scale=(2.0, 2.0, 2.0),
                                               **_props()))
    assert converter.usd_path == str(tmp_path / "out" / "crate.usd") and os.path.isfile(converter.usd_path)
    stage = Usd.Stage.Open(converter.usd_path)
    root = stage.GetDefaultPrim()
    assert root.GetPath() == "/crate"
    assert UsdPhysics.RigidBodyAPI(root).GetKinematicEnabledAttr().Get() is False
    assert UsdPhysics.MassAPI(root).GetMassAttr().Get() == 2.5
    geometry = stage.GetPrimAtPath("/crate/geometry")
    assert geometry.IsInstance()
    mesh = UsdGeom.Mesh(stage.GetPrimAtPath("/crate/geometry/mesh"))
    assert mesh.GetPrim().IsInstanceProxy()
    points = np.array(mesh.GetPointsAttr().Get())
    faces = np.array(mesh.GetFaceVertexIndicesAttr().Get()).reshape(-1, 3)
    read_back = trimesh.Trimesh(points, faces, process=True)
    assert np.allclose(read_back.bounds, box.bounds, atol=1e-6) and read_back.volume == pytest.approx(box.volume)
    assert UsdPhysics.CollisionAPI(mesh.GetPrim()).GetCollisionEnabledAttr().Get() is True
    assert UsdPhysics.MeshCollisionAPI(mesh.GetPrim()).GetApproximationAttr().Get() == "convexDecomposition"
    world = UsdGeom.Xformable(mesh.GetPrim()).ComputeLocalToWorldTransform(Usd.TimeCode.Default())
    assert [world[i][i] for i in range(3)] == [2.0, 2.0, 2.0]


def test_spawning_a_converted_mesh_puts_its_colliders_below_the_spawned_root(sim, tmp_path):
    path, _ = _box_file(tmp_path)
    converter = MeshConverter(MeshConverterCfg(asset_path=path, usd_dir=str(tmp_path / "out"), **_props()))
    spawn = sim_utils.UsdFileCfg(usd_path=converter.usd_path)
    root = spawn.func("/World/Crate", spawn)
    colliders = [str(p.GetPath()) for p in Usd.PrimRange(root, Usd.TraverseInstanceProxies())
                 if p.HasAPI(UsdPhysics.CollisionAPI)]
    assert colliders == ["/World/Crate/geometry/mesh"]
    assert root.HasAPI(UsdPhysics.RigidBodyAPI)


def test_without_collision_the_mesh_has_no_collision_approximation(tmp_path):
    path, _ = _box_file(tmp_path)
    converter = MeshConverter(MeshConverterCfg(asset_path=path, usd_dir=str(tmp_path / "out"), make_instanceable=False,
                                               **_props(collision=False)))
    stage = Usd.Stage.Open(converter.usd_path)
    mesh = stage.GetPrimAtPath("/crate/geometry/mesh")
    assert not mesh.IsInstanceProxy() and not mesh.HasAPI(UsdPhysics.MeshCollisionAPI)
    assert UsdPhysics.CollisionAPI(mesh).GetCollisionEnabledAttr().Get() is False


def test_default_output_is_reused_until_the_mesh_or_settings_change(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    path, _ = _box_file(tmp_path)
    first = MeshConverter(MeshConverterCfg(asset_path=path, **_props()))
    assert first.usd_path.startswith(str(tmp_path / "temp" / "IsaacLab" / "usd_"))
    stamp = os.stat(first.usd_path).st_mtime_ns
    again = MeshConverter(MeshConverterCfg(asset_path=path, **_props()))
    assert again.usd_path == first.usd_path and os.stat(again.usd_path).st_mtime_ns == stamp
    forced = MeshConverter(MeshConverterCfg(asset_path=path, force_usd_conversion=True, **_props()))
    assert forced.usd_path == first.usd_path and os.stat(forced.usd_path).st_mtime_ns != stamp
    other = MeshConverter(MeshConverterCfg(asset_path=path, scale=(3.0, 3.0, 3.0), **_props()))
    assert other.usd_path != first.usd_path
    trimesh.creation.box(extents=(4.0, 4.0, 4.0)).export(path)
    changed = MeshConverter(MeshConverterCfg(asset_path=path, **_props()))
    assert changed.usd_path != first.usd_path


@pytest.mark.parametrize("name, content, error, match", [
    ("crate.fbx", b"Kaydara FBX Binary", ValueError, "cannot read .fbx"),
    ("crate", b"v 0 0 0\n", ValueError, "files without a suffix"),
    ("crate.obj", b"v 0 0 0\nv 1 0 0\n", ValueError, "no triangles"),
    ("missing.obj", None, FileNotFoundError, "does not exist"),
    ("crate.obj", b"v nan 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", ValueError, r"crate.obj' holds a vertex that is not fin"),
    ("crate.obj", b"v 0 0 0\nv 1 0 -inf\nv 0 1 0\nf 1 2 3\n", ValueError, r"crate.obj' holds a vertex that is not fin"),
    ("crate.obj", b"v 0 0 0\nv 1e39 0 0\nv 0 1 0\nf 1 2 3\n", ValueError, "not finite \\(as a 32-bit float\\)"),
])
def test_unreadable_meshes_are_refused_and_nothing_is_written(tmp_path, name, content, error, match):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    out = tmp_path / "out"
    with pytest.raises(error, match=match):
        MeshConverter(MeshConverterCfg(asset_path=str(path), usd_dir=str(out)))
    assert not out.exists() or not any(out.rglob("*.usd"))
