"""Capability, asset, actuator, profile and contract queries of the adapter."""
from types import MappingProxyType

import pytest

from tests.fixtures.tiny_task import tiny_task


@pytest.fixture
def terms(adapter, monkeypatch):
    """A registry stand-in that answers `capabilities` with a new object per call."""

    class Terms:
        def __init__(self):
            self.answers = []

        def capabilities(self, *args, **kwargs):
            assert args == () and kwargs == {}
            self.answers.append(object())
            return self.answers[-1]

    fake = Terms()
    monkeypatch.setattr(adapter, "TERMS", fake)
    return fake


def test_capabilities_asks_the_registry_on_every_call(Adapter, terms):
    a = Adapter()
    first, second = a.capabilities(), a.capabilities()
    assert [first, second] == terms.answers and first is not second


def test_a_module_global_taken_away_fails_as_a_missing_python_global(adapter, Adapter, monkeypatch):
    monkeypatch.delattr(adapter, "TERMS")
    with pytest.raises(NameError, match="^name 'TERMS' is not defined$"):
        Adapter().capabilities()


def test_capabilities_of_the_real_registry(adapter, Adapter):
    from orvo_api.spec.capability import CapabilitySet

    assert isinstance(Adapter().capabilities(), CapabilitySet)
    assert Adapter().capabilities() == adapter.TERMS.capabilities()


@pytest.mark.parametrize("operation, module, function", [
    ("robot_spec", "orvo_engine_isaacsim.assets", "robot_spec"),
    ("asset_conformance", "orvo_engine_isaacsim.assets", "asset_conformance"),
    ("rigid_object_conformance", "orvo_engine_isaacsim.propkit", "rigid_object_conformance"),
])
def test_asset_queries_delegate_at_call_time(Adapter, fake_module, log, operation, module, function):
    result = {"report": 1}
    fake_module(module, **{function: log.fn("first", result=result)})
    assert getattr(Adapter(), operation)("arm") is result  # handed back unchanged
    # Imported on every call: a replaced module is used by the next call.
    fake_module(module, **{function: log.fn("second")})
    getattr(Adapter(), operation)("arm")
    assert log.calls == [("first", ("arm",), {}), ("second", ("arm",), {})]


@pytest.mark.parametrize("operation, module, function", [
    ("robot_spec", "orvo_engine_isaacsim.assets", "robot_spec"),
    ("rigid_object_conformance", "orvo_engine_isaacsim.propkit", "rigid_object_conformance"),
])
def test_asset_query_errors_propagate(Adapter, fake_module, operation, module, function):
    error = ValueError("Isaac rigid object 'box' has unsupported resource format '.ply'.")

    def fail(arg):
        raise error

    fake_module(module, **{function: fail})
    with pytest.raises(ValueError) as info:
        getattr(Adapter(), operation)("x")
    assert info.value is error


def test_asset_queries_reach_the_scene_asset_modules(Adapter):
    from orvo_api.spec.task import RigidObjectRef

    from orvo_engine_isaacsim import assets

    task = tiny_task()  # registers the tiny arm's native asset
    adapter = Adapter()
    spec = adapter.robot_spec("tiny_arm")
    assert spec == assets.robot_spec("tiny_arm") and spec.joint_names == task.robot.joint_names
    assert adapter.asset_conformance("tiny_arm")["resource_path"] == "/assets/tiny_arm.urdf"
    box = RigidObjectRef(name="box", resources={"isaacsim": "/objects/box.STL"})
    assert adapter.rigid_object_conformance(box)["native_load"] == "mesh_to_usd"


def test_actuator_requirements_passes_task_then_registry(adapter, Adapter, log, monkeypatch):
    import orvo_engine.actuators

    monkeypatch.setattr(orvo_engine.actuators, "task_actuator_requirements", log.fn("req", result={"a": ("b",)}))
    task = tiny_task()
    assert Adapter().actuator_requirements(spec=task) == {"a": ("b",)}
    assert log.calls == [("req", (task, adapter.TERMS), {})]


# --- profile -------------------------------------------------------------------------------


@pytest.fixture(params=[dict, MappingProxyType])
def defaults(adapter, monkeypatch, request):
    """Profile defaults as a plain dict (must still be copied) and as a read-only mapping."""
    nested = {"static": 0.8, "dynamic": 0.6}
    values = request.param({"payoffdesk": "single", "friction_dr": nested, "gravity": (0.0, 0.0, -9.81)})
    monkeypatch.setattr(adapter, "PROFILE_DEFAULTS", values)
    return values


def test_profile_without_task_entry_is_a_new_copy(Adapter, defaults):
    a = Adapter()
    profile = a.profile(tiny_task(other_profiles={"mujoco": {"payoffdesk": "multi"}}))
    assert profile == dict(defaults) and type(profile) is dict and profile is not defaults
    profile["payoffdesk"] = "multi"
    profile["new"] = 1
    assert defaults["payoffdesk"] == "single" and "new" not in defaults
    assert a.profile(tiny_task()) == dict(defaults)
    # One level deep: nested values are the defaults' own objects.
    assert a.profile(tiny_task())["friction_dr"] is defaults["friction_dr"]


def test_profile_task_entry_wins_key_by_key_and_replaces_nested_whole(Adapter, defaults):
    task = tiny_task(profile={"payoffdesk": "multi", "friction_dr": {"static": 1.0}, "extra": None},
                     other_profiles={"mujoco": {"gravity": "ignored"}})
    assert Adapter().profile(task) == {
        "payoffdesk": "multi", "friction_dr": {"static": 1.0}, "gravity": (0.0, 0.0, -9.81), "extra": None}
    assert defaults["friction_dr"] == {"static": 0.8, "dynamic": 0.6}


def test_profile_reads_the_engine_name_through_the_instance(Adapter, defaults):
    class Other(Adapter):
        name = "mujoco"

    assert Other().profile(tiny_task(other_profiles={"mujoco": {"x": 1}}))["x"] == 1


def test_profile_of_the_scene_module_defaults(adapter, Adapter):
    from orvo_engine_isaacsim import scene

    assert adapter.PROFILE_DEFAULTS is scene.PROFILE_DEFAULTS
    profile = Adapter().profile(tiny_task())
    assert profile["payoffdesk"] == "single" and profile["use_terrain_physics_material"] is False
    profile["payoffdesk"] = "multi"
    assert scene.PROFILE_DEFAULTS["payoffdesk"] == "single"
    with pytest.raises(TypeError):
        scene.PROFILE_DEFAULTS["payoffdesk"] = "multi"  # the defaults are read-only


# --- contract report ---------------------------------------------------------------------------


def test_contract_report_validates_then_asks_the_framework(adapter, Adapter, terms, log, monkeypatch):
    for rule in ("_validate_observation_term_names", "_validate_scene_names", "_validate_reward_scaling"):
        monkeypatch.setattr(adapter, rule, log.fn(rule))
    monkeypatch.setattr(adapter, "contract_report", log.fn("report", result={"supported": True}))
    task = tiny_task()
    assert Adapter().contract_report(task) == {"supported": True}
    assert log.calls == [
        ("_validate_observation_term_names", (task,), {}),
        ("_validate_scene_names", (task,), {}),
        ("_validate_reward_scaling", (task,), {}),
        ("report", (task,), {"engine": "isaacsim", "registry": terms, "capabilities": terms.answers[0]}),
    ]


def test_contract_report_uses_the_adapters_own_capabilities(adapter, Adapter, log, monkeypatch):
    monkeypatch.setattr(adapter, "contract_report", log.fn("report"))

    class Narrow(Adapter):
        def capabilities(self):
            return "narrow"

    Narrow().contract_report(tiny_task())
    assert log.calls[0][2]["capabilities"] == "narrow"


@pytest.mark.parametrize("knobs, error", [
    ({"reserved_obs_term": "history_length"}, "Isaac Sim observation group 'policy' uses reserved term names"),
    ({"rigid_objects": ("terrain",)}, "Isaac Sim InteractiveSceneCfg fields"),
    ({"scale_rewards_by_dt": False}, "Isaac Lab always scales reward terms by step_dt"),
])
def test_contract_report_rule_failure_skips_the_framework(adapter, Adapter, log, monkeypatch, knobs, error):
    monkeypatch.setattr(adapter, "contract_report", log.fn("report"))
    with pytest.raises(ValueError, match=error):
        Adapter().contract_report(tiny_task(**knobs))
    assert log.calls == []


def test_contract_report_of_the_framework(Adapter):
    report = Adapter().contract_report(tiny_task())
    assert report["engine"] == "isaacsim" and report["task_id"] == "tiny-track-v0"
