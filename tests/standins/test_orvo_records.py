"""Framework records that scene assets and terrains read: native robot definitions, rigid-object references,
collision exclusions and terrain obstacles."""

from pathlib import PurePath

import pytest

from orvo_api.spec.robot import CollisionExclusion, RobotSpecError
from orvo_api.spec.task import PhantomwallSpec, RigidObjectRef, TaskSpecError, TerrainGeneratorSpec
from orvo_engine import assets


@pytest.fixture
def registry():
    assets.clear_native_assets()
    yield
    assets.clear_native_assets()


def _robot(**changes):
    fields = dict(name="walker", asset_id="walker-v2", urdf_path="/robots/walker.urdf", joint_names=["hip", "knee"],
                  body_names=["base", "thigh"], joint_properties=[assets.NativeJointConfig(name="knee", stiffness=20.0)])
    fields.update(changes)
    return assets.NativeRobotConfig(**fields)


def test_native_definition_hands_its_variant_and_config_back(registry):
    config = _robot()
    builder = lambda variant, spec: (variant, spec)  # noqa: E731
    assets.register_native_asset("walker", "isaacsim", config=config, builder_name="articulation",
                                 resource_field="urdf_path", resource_kind="urdf", builder=builder, variant="rough")
    found = assets.native_asset_definition("walker", "isaacsim", builder_name="articulation",
                                           resource_field="urdf_path", resource_kind="urdf")
    assert found.variant == "rough" and found.config is config and found.builder is builder
    assert found.builder(found.variant, "spec") == ("rough", "spec")
    assert config.joint_names == ("hip", "knee") and config.joint_properties[0].stiffness == 20.0
    assert assets.native_asset_conformance_report(found)["resource_path"] == "/robots/walker.urdf"
    with pytest.raises(TypeError, match="callable"):
        assets.register_native_asset("other", "isaacsim", config=config, builder_name="articulation",
                                     resource_field="urdf_path", resource_kind="urdf", builder="not a function")


@pytest.mark.parametrize("changes, match", [
    ({"joint_names": "hip"}, "sequence"),
    ({"joint_properties": [{"name": "knee"}]}, "NativeJointConfig"),
])
def test_native_robot_config_refuses_malformed_fields(changes, match):
    with pytest.raises(TypeError, match=match):
        _robot(**changes)


def test_collision_exclusion_pair_and_refusals():
    exclusion = CollisionExclusion(body_a="base", body_b="legs/thigh")
    assert exclusion.pair == ("base", "legs/thigh") and repr(exclusion.pair) == "('base', 'legs/thigh')"
    for a, b in (("base", "base"), ("", "thigh"), ("base", None), ("/", "thigh")):
        with pytest.raises(RobotSpecError):
            CollisionExclusion(body_a=a, body_b=b)


def test_terrain_generator_seed():
    assert TerrainGeneratorSpec().seed is None and TerrainGeneratorSpec(seed=42).seed == 42


@pytest.mark.parametrize("changes", [{"kind": ""}, {"name": 3}, {"cylinder_radius": 0.0}, {"min_points": 1},
                                     {"min_points": 2.5}, {"angle_threshold": 181.0}])
def test_phantomwall_spec_refuses_bad_values(changes):
    fields = dict(kind="greedy_rimpost", name="edges")
    assert PhantomwallSpec(**fields).cylinder_radius == 0.2
    with pytest.raises(TaskSpecError):
        PhantomwallSpec(**{**fields, **changes})


def test_rigid_object_reference_path_report_and_engine_view(tmp_path):
    mesh = tmp_path / "Crate.OBJ"
    mesh.write_text("v 0 0 0\n")
    overrides = {"kinematic": True, "scale": (2, 2, 2), "friction": 0.7, "initial_position": [0, 0, 1]}
    ref = RigidObjectRef(name="crate", resources={"isaacsim": str(mesh)}, collision=False, mass=2.0,
                         engine_overrides={"isaacsim": overrides})
    path = ref.resource_path("isaacsim")
    assert isinstance(path, PurePath) and path.suffix == ".OBJ" and str(path) == str(mesh)
    report = ref.resource_report("isaacsim")
    assert report["resource_exists"] is True and report is not ref.resource_report("isaacsim")
    view = ref.for_engine("isaacsim")
    assert (view.collision_enabled, view.kinematic, view.mass, view.friction) == (False, True, 2.0, 0.7)
    assert view.scale == (2.0, 2.0, 2.0) and view.initial_position == (0.0, 0.0, 1.0)
    assert view.initial_quaternion_wxyz == (1.0, 0.0, 0.0, 0.0)
    other = ref.for_engine("other")
    assert (other.collision_enabled, other.mass, other.kinematic, other.friction) == (False, 2.0, False, 1.0)
    with pytest.raises(KeyError, match="no resource"):
        ref.resource_path("other")
    for overrides, match in (({"colour": "red"}, "unknown"), ({"scale": (1, 2)}, "3 values"),
                             ({"mass": 0.0}, "mass")):
        with pytest.raises(TaskSpecError, match=match):
            RigidObjectRef(name="crate", engine_overrides={"isaacsim": overrides}).for_engine("isaacsim")
