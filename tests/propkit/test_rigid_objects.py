"""Rigid objects from portable references: conformance reports, and configurations that spawn a USD
file directly or a mesh converted to USD, read back from the real stage."""
import inspect
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import pytest

from tests.fixtures.imports import load_report
from tests.fixtures.stage import crate_usda, sim, write_usda  # noqa: F401  (fixture)

propkit = pytest.importorskip("orvo_engine_isaacsim.propkit")

from orvo_api.spec.task import RigidObjectRef  # noqa: E402

from .test_physics_material import physics_binding  # noqa: E402

CRATES = "/World/envs/env_.*/Crate"


class Ref:
    """A reference that hands out one report object and records what is asked of it."""

    def __init__(self, path, name="crate", view=None):
        self.name, self.path, self.view, self.report, self.asked = name, Path(path), view, {"resource_format": "x"}, []

    def resource_report(self, engine):
        self.asked.append(("resource_report", engine))
        return self.report

    def resource_path(self, engine):
        self.asked.append(("resource_path", engine))
        return self.path

    def for_engine(self, engine):
        self.asked.append(("for_engine", engine))
        return self.view


@pytest.mark.parametrize("path, fmt, load", [
    ("/objects/crate.usd", ".usd", "direct_usd"), ("/objects/crate.USDA", ".usda", "direct_usd"),
    ("/objects/crate.usdc", ".usdc", "direct_usd"), ("/objects/crate.OBJ", ".obj", "mesh_to_usd"),
    ("/objects/crate.stl", ".stl", "mesh_to_usd"), ("/objects/crate.Fbx", ".fbx", "mesh_to_usd"),
])
def test_conformance_extends_the_framework_report_in_place(path, fmt, load):
    ref = Ref(path)
    report = propkit.rigid_object_conformance(ref)
    assert report is ref.report and report == {"resource_format": fmt, "native_load": load}
    assert ref.asked == [("resource_report", "isaacsim"), ("resource_path", "isaacsim")]
    portable = RigidObjectRef(name="crate", resources={"isaacsim": path})
    assert propkit.rigid_object_conformance(portable) == {**portable.resource_report("isaacsim"),
                                                          "resource_format": fmt, "native_load": load}


@pytest.mark.parametrize("path, suffix", [
    ("crate.usdz", "'.usdz'"), ("robot.URDF", "'.urdf'"), ("cloud.ply", "'.ply'"), ("crate", "''")])
def test_unsupported_formats_are_refused_and_the_report_left_alone(path, suffix):
    ref = Ref(path, name="box")
    with pytest.raises(ValueError) as err:
        propkit.rigid_object_conformance(ref)
    assert str(err.value) == f"Isaac rigid object 'box' has unsupported resource format {suffix}."
    assert ref.report == {"resource_format": "x"}


@pytest.fixture
def crate_ref():
    def make(resource, collision=True, mass=None, **view):
        """`view`: this engine's values beyond collision and mass (scale, friction, initial state...)."""
        return RigidObjectRef(name="crate", resources={"isaacsim": str(resource)}, collision=collision, mass=mass,
                              engine_overrides={"isaacsim": view})

    return make


def mesh_file(directory, name):
    import trimesh

    path = directory / name
    trimesh.creation.box(extents=(0.4, 0.4, 0.2)).export(path)
    return path


def test_a_usd_resource_spawns_directly_with_its_properties_and_material(sim, crate_ref, tmp_path):
    usd = write_usda(tmp_path, "crate.usda", crate_usda())
    ref = crate_ref(usd, mass=2.5, kinematic=True, scale=(2.0, 2.0, 2.0), friction=0.3,
                    initial_position=(1.0, 0.0, 0.5), initial_quaternion_wxyz=(0.0, 0.0, 0.0, 1.0),
                    initial_linear_velocity=(0.1, 0.0, 0.0), initial_angular_velocity=(0.0, 0.0, 0.2))
    cfg = propkit.rigid_object_cfg(ref, prim_path=CRATES)
    spawn, view = cfg.spawn, ref.for_engine("isaacsim")
    assert cfg.prim_path == CRATES and spawn.usd_path == usd and spawn.scale == (2.0, 2.0, 2.0)
    assert (spawn.mass_props.mass, spawn.rigid_props.kinematic_enabled, spawn.collision_props.collision_enabled) == (
        2.5, True, True)
    assert spawn.func.__name__ == "spawn_with_material"
    init = cfg.init_state
    assert (init.pos, init.rot, init.lin_vel, init.ang_vel) == (
        view.initial_position, view.initial_quaternion_wxyz, view.initial_linear_velocity,
        view.initial_angular_velocity)
    spawn.func(CRATES, spawn, translation=init.pos, orientation=init.rot)
    for env in range(3):
        root = f"/World/envs/env_{env}/Crate"
        assert physics_binding(sim.stage.GetPrimAtPath(root)) == ([root + "/physicsMaterial"],
                                                                  "strongerThanDescendants")


def test_a_mesh_is_converted_and_its_colliders_get_the_material(sim, crate_ref, tmp_path):
    from pxr import Usd, UsdPhysics

    ref = crate_ref(mesh_file(tmp_path, "crate.OBJ"), mass=3.0, scale=(0.5, 0.5, 0.5), friction=0.8)
    cfg = propkit.rigid_object_cfg(ref, prim_path=CRATES)
    spawn = cfg.spawn
    assert spawn.usd_path.endswith(".usd") and Path(spawn.usd_path).is_file()
    assert (spawn.scale, spawn.mass_props, spawn.collision_props, spawn.rigid_props) == (None, None, None, None)
    converted = Usd.Stage.Open(spawn.usd_path)
    meshes = [p for p in Usd.PrimRange(converted.GetDefaultPrim(), Usd.TraverseInstanceProxies())
              if p.HasAPI(UsdPhysics.MeshCollisionAPI)]
    assert meshes and all(UsdPhysics.MeshCollisionAPI(p).GetApproximationAttr().Get() == "convexDecomposition"
                          for p in meshes)
    assert UsdPhysics.MassAPI(converted.GetDefaultPrim()).GetMassAttr().Get() == pytest.approx(3.0)
    spawn.func(CRATES, spawn)
    root = sim.stage.GetPrimAtPath("/World/envs/env_2/Crate")
    assert root.GetChild("geometry").IsInstance()  # the converted file's contents, referenced by the spawn
    assert physics_binding(root) == (["/World/envs/env_2/Crate/physicsMaterial"], "strongerThanDescendants")


class NoFriction:
    """An engine view whose friction must not be read."""

    def __init__(self, view):
        self._view = view

    def __getattr__(self, name):
        if name == "friction":
            raise AssertionError("friction was read")
        return getattr(self._view, name)


@pytest.mark.parametrize("resource", ["crate.stl", "crate.usda"])
def test_without_collision_the_spawner_keeps_its_own_function(sim, crate_ref, tmp_path, resource):
    from pxr import Usd, UsdPhysics

    from isaaclab.sim import spawn_from_usd

    path = mesh_file(tmp_path, resource) if resource.endswith(".stl") else write_usda(tmp_path, resource, crate_usda())
    portable = crate_ref(path, collision=False)
    ref = Ref(path, view=NoFriction(portable.for_engine("isaacsim")))
    ref.report = portable.resource_report("isaacsim")
    cfg = propkit.rigid_object_cfg(ref, prim_path=CRATES)
    assert cfg.spawn.func is spawn_from_usd
    if resource.endswith(".stl"):
        converted = Usd.Stage.Open(cfg.spawn.usd_path)
        prims = list(Usd.PrimRange(converted.GetDefaultPrim(), Usd.TraverseInstanceProxies()))
        assert not any(p.HasAPI(UsdPhysics.MeshCollisionAPI) for p in prims)
        colliders = [p for p in prims if p.HasAPI(UsdPhysics.CollisionAPI)]
        assert colliders and not any(UsdPhysics.CollisionAPI(p).GetCollisionEnabledAttr().Get() for p in colliders)
    else:
        assert cfg.spawn.collision_props.collision_enabled is False


def test_an_unsupported_reference_fails_before_the_platform_is_imported():
    prelude = """
from orvo_api.spec.task import RigidObjectRef
ref = RigidObjectRef(name="cloud", resources={"isaacsim": "/objects/cloud.ply"})
"""
    report = load_report("orvo_engine_isaacsim.propkit", prelude=prelude,
                         after="sys.modules['orvo_engine_isaacsim.propkit'].rigid_object_cfg(ref, prim_path='/World/c')")
    assert report["error"] == "ValueError: Isaac rigid object 'cloud' has unsupported resource format '.ply'."
    assert report["platform"] == []
    assert propkit.__all__ == ["rigid_object_cfg", "rigid_object_conformance"]
    assert inspect.signature(propkit.rigid_object_conformance).return_annotation == Mapping[str, Any]
    assert propkit._MESH_FORMATS == frozenset({".fbx", ".obj", ".stl"})
    assert propkit._USD_FORMATS == frozenset({".usd", ".usda", ".usdc"})
