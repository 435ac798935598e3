"""Robot assets registered with the framework, for this engine: the portable robot specification,
the conformance report and the articulation configuration whose articulation caches its centres
of mass."""
import dataclasses
import types

import pytest

from tests.fixtures.imports import load_report

assets = pytest.importorskip("orvo_engine_isaacsim.assets")

from orvo_api.spec.robot import BackendAsset, JointProperties, RobotSpec, RobotSpecError  # noqa: E402
from orvo_engine import assets as framework  # noqa: E402

ASSET = "walker_v2"
JOINTS = (framework.NativeJointConfig(name="hip", default_pos=0.1, stiffness=40.0, damping=2.0, armature=0.01,
                                      effort_limit=30.0, velocity_limit=10.0, action_scale=0.5),
          framework.NativeJointConfig(name="knee", default_pos=-0.2, stiffness=None, action_scale=0.25))


def native_config(**changes):
    values = dict(name="walker", asset_id="walker-native", urdf_path="/robots/walker.urdf", schema_version=2,
                  root_body="base", joint_names=("hip", "knee"), body_names=("base", "thigh", "shin"),
                  frame_names=("foot",), collision_body_names=("shin",), joint_properties=JOINTS,
                  contact_body_aliases={"feet": ("shin",)}, import_options={"fix_base": False},
                  default_root_pos=(0.0, 0.0, 0.6), default_root_quat_wxyz=(1.0, 0.0, 0.0, 0.0),
                  soft_joint_pos_limit_factor=0.9, actuator_delay=(0, 2))
    values.update(changes)
    return framework.NativeRobotConfig(**values)


class Builder:
    """A robot package's articulation builder; records its calls."""

    def __init__(self, class_type=None):
        self.calls, self.class_type = [], class_type

    def __call__(self, variant, robot):
        from isaaclab.assets.articulation import ArticulationCfg, RobotDescriptionCfg

        self.calls.append((variant, robot))
        cfg = ArticulationCfg(prim_path="/World/Robot", description=RobotDescriptionCfg(
            joint_names=list(robot.joint_names), body_names=list(robot.body_names)))
        return cfg if self.class_type is None else cfg.replace(class_type=self.class_type)


@pytest.fixture
def register():
    """Registers native robot assets for the test and forgets them afterwards."""
    registered = []

    def add(config=None, builder=None, variant="stand", asset_id=ASSET):
        registered.append(asset_id)
        return framework.register_native_asset(
            asset_id, "isaacsim", config=native_config() if config is None else config, builder_name="articulation",
            resource_field="urdf_path", resource_kind="urdf", builder=builder or Builder(), variant=variant)

    yield add
    for asset_id in registered:
        framework._ASSETS.pop((asset_id, "isaacsim", "articulation"), None)


def test_robot_spec_follows_the_native_configuration(register):
    register()
    spec = assets.robot_spec(ASSET)
    assert type(spec) is RobotSpec
    assert spec == RobotSpec(
        name="walker", schema_version=2, asset_id="walker-native", root_body="base", joint_names=("hip", "knee"),
        body_names=("base", "thigh", "shin"), frame_names=("foot",), collision_body_names=("shin",),
        joint_properties=(JointProperties(name="hip", default_pos=0.1, stiffness=40.0, damping=2.0, armature=0.01,
                                          effort_limit=30.0, velocity_limit=10.0, action_scale=0.5),
                          JointProperties(name="knee", default_pos=-0.2, action_scale=0.25)),
        assets=(BackendAsset(backend="isaacsim", path="/robots/walker.urdf", contact_body_aliases={"feet": ("shin",)},
                             import_options={"fix_base": False}),),
        default_root_pos=(0.0, 0.0, 0.6), default_root_quat_wxyz=(1.0, 0.0, 0.0, 0.0),
        soft_joint_pos_limit_factor=0.9, actuator_delay=(0, 2))
    # Values are passed on as read: the very mappings of the configuration.
    assert spec.assets[0].import_options is framework._ASSETS[(ASSET, "isaacsim", "articulation")].config.import_options


def test_robot_spec_without_joints_and_its_validation(register):
    register(native_config(joint_names=(), joint_properties=()))
    assert assets.robot_spec(ASSET).joint_properties == ()
    register(native_config(collision_body_names=("wing",)), asset_id="broken")
    with pytest.raises(RobotSpecError, match="collision bodies"):
        assets.robot_spec("broken")


def test_unknown_assets_and_incomplete_configurations_fail_unchanged(register):
    with pytest.raises(KeyError, match="no native asset 'ghost'"):
        assets.robot_spec("ghost")
    with pytest.raises(KeyError, match="no native asset 'ghost'"):
        assets.asset_conformance("ghost")

    class Partial:
        name, urdf_path = "partial", "/robots/p.urdf"

    register(Partial(), asset_id="partial")
    with pytest.raises(AttributeError, match="schema_version"):
        assets.robot_spec("partial")


@pytest.mark.parametrize("absent, reported", [
    (("contact_body_aliases", "import_options"), "contact_body_aliases"),
    (("import_options", "default_root_pos"), "import_options"),
])
def test_the_first_absent_attribute_in_record_order_is_reported(register, absent, reported):
    full = native_config()
    config = types.SimpleNamespace(**{f.name: getattr(full, f.name) for f in dataclasses.fields(full)
                                      if f.name not in absent})
    register(config, asset_id="partial")
    with pytest.raises(AttributeError, match=f"'{reported}'"):
        assets.robot_spec("partial")


def test_asset_conformance_is_the_framework_report_unchanged(register, monkeypatch):
    definition = register()
    assert assets.asset_conformance(ASSET) == framework.native_asset_conformance_report(definition)
    report = {"mine": True}
    seen = []
    monkeypatch.setattr(assets, "native_asset_conformance_report", lambda d: seen.append(d) or report)
    assert assets.asset_conformance(ASSET) is report and seen == [definition]


def test_a_module_global_taken_away_fails_as_a_missing_python_global(register, monkeypatch):
    register()
    monkeypatch.delattr(assets, "native_asset_conformance_report")
    with pytest.raises(NameError, match="^name 'native_asset_conformance_report' is not defined$"):
        assets.asset_conformance(ASSET)


def test_articulation_switches_the_platform_class_to_the_cached_one(register):
    from isaaclab.assets import Articulation

    from orvo_engine_isaacsim.massmemo import CachedComArticulation

    builder = Builder()
    register(native_config(asset_id=ASSET), builder=builder, variant={"legs": "long"})
    robot = assets.robot_spec(ASSET)
    first, second = assets.articulation(robot), assets.articulation(robot)
    assert builder.calls == [({"legs": "long"}, robot)] * 2 and builder.calls[0][1] is robot
    assert first is not second
    assert first.class_type is CachedComArticulation and first.prim_path == "/World/Robot"
    assert Builder()(None, robot).class_type is Articulation  # the builder's own object kept its class


def test_articulation_keeps_any_other_class_the_builder_chose(register):
    from isaaclab.assets import Articulation

    class Tuned(Articulation):
        pass

    register(native_config(asset_id=ASSET), builder=Builder(class_type=Tuned))
    assert assets.articulation(assets.robot_spec(ASSET)).class_type is Tuned


def test_module_surface_and_queries_without_the_simulator():
    assert assets.__all__ == ["articulation", "asset_conformance", "robot_spec"]
    prelude = """
from orvo_engine import assets as framework
framework.register_native_asset("w", "isaacsim", config=framework.NativeRobotConfig(name="w", asset_id="w",
    urdf_path="/w.urdf"), builder_name="articulation", resource_field="urdf_path", resource_kind="urdf")
"""
    report = load_report("orvo_engine_isaacsim.assets", prelude=prelude,
                         after="m = sys.modules['orvo_engine_isaacsim.assets']; m.robot_spec('w'); "
                               "m.asset_conformance('w')")
    assert report["error"] is None and report["platform"] == [] and report["extension_modules"] == []
