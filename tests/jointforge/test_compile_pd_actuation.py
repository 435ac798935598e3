"""The PD actuation compiler: one compiled group per state group, its parameters keyed by the
platform's actuator fields, and the contract errors of profiles the engine cannot honour."""
import inspect

import pytest

from tests.fixtures.imports import load_report

jointforge = pytest.importorskip("orvo_engine_isaacsim.jointforge")

from orvo_engine.assets import (ActuationSpec, ActuatorBinding, ActuatorProfile,  # noqa: E402
                                CompiledActuatorGroup, NativeAssetContractError)

IMPLICIT, DELAYED = "isaaclab.implicit_pd.v1", "isaaclab.delayed_pd.v1"
JOINTS = ("hip", "knee", "ankle", "wrist")
FULL = {"effort_limit": 80.0, "velocity_limit": 20.0, "stiffness": 40, "damping": 2.0, "armature": 0.01}


def profile(name, **changes):
    params = {k: v for k, v in {**FULL, **changes}.items() if v is not None}
    return ActuatorProfile(name=name, parameters=params)


def spec(model=DELAYED, delay=(0, 0), profiles=None, bindings=None, state_groups=("legs", "arm")):
    """Two state groups: "legs" (hip and knee on one profile, ankle on another), "arm" (wrist)."""
    if profiles is None:
        profiles = [profile("soft"), profile("stiff", stiffness=60), profile("arm")]
    if bindings is None:
        bindings = [ActuatorBinding(state_group="legs", selectors=("hip", "knee"), profile="soft"),
                    ActuatorBinding(state_group="arm", selectors=("wrist",), profile="arm"),
                    ActuatorBinding(state_group="legs", selectors=("ankle",), profile="stiff")]
    return ActuationSpec(model_id=model, delay=delay, profiles=profiles, bindings=bindings,
                         state_groups=state_groups)


@pytest.mark.parametrize("model,delay,delay_keys", [
    (IMPLICIT, (0, 0), {}),
    (DELAYED, (0, 0), {}),
    (DELAYED, (1, 3), {"min_delay": 1, "max_delay": 3}),
])
def test_two_state_groups_compile_to_one_group_each(model, delay, delay_keys):
    legs, arm = jointforge.compile_pd_actuation(spec(model, delay), JOINTS)
    assert isinstance(legs, CompiledActuatorGroup)
    assert (legs.name, legs.model_id, legs.selectors) == ("legs", model, ("hip", "knee", "ankle"))
    # The selectors disagree on stiffness only: that one parameter becomes a per-selector mapping.
    assert legs.parameters == {"effort_limit_sim": 80.0, "velocity_limit_sim": 20.0,
                               "stiffness": {"hip": 40, "knee": 40, "ankle": 60}, "damping": 2.0,
                               "armature": 0.01, "effort_limit": 80.0, **delay_keys}
    assert list(legs.parameters) == ["effort_limit_sim", "velocity_limit_sim", "stiffness", "damping",
                                     "armature", "effort_limit", *delay_keys]
    assert (arm.name, arm.selectors, arm.parameters["stiffness"]) == ("arm", ("wrist",), 40)
    assert legs.parameters is not arm.parameters


def test_group_values_equal_by_value_and_per_selector_maps_keep_first_place_last_value():
    profiles = [profile("a", stiffness=50, effort_limit={"x": 1}), profile("b", stiffness=50.0),
                profile("c", stiffness=70, effort_limit={"x": 2})]
    bindings = [ActuatorBinding(state_group="legs", selectors=("hip", "knee"), profile="a"),
                ActuatorBinding(state_group="legs", selectors=("ankle",), profile="b"),
                ActuatorBinding(state_group="legs", selectors=("hip",), profile="c")]
    s = spec(profiles=profiles, bindings=bindings, state_groups=("legs",))
    (legs,) = jointforge.compile_pd_actuation(s, list(JOINTS))
    assert legs.selectors == ("hip", "knee", "ankle", "hip")  # repeats stay repeated
    assert legs.parameters["stiffness"] == {"hip": 70, "knee": 50, "ankle": 50.0}
    assert list(legs.parameters["stiffness"]) == ["hip", "knee", "ankle"]
    # The effort limit mapping is shared by both of its keys, not copied.
    assert legs.parameters["effort_limit"] is legs.parameters["effort_limit_sim"]
    # 50 and 50.0 agree: the group value is the first of them, the very object.
    assert jointforge._group_parameter(spec(profiles=profiles, bindings=bindings[:2]), "legs", "stiffness") == 50
    assert type(jointforge._group_parameter(spec(profiles=profiles, bindings=bindings[:2]), "legs",
                                            "stiffness")) is int


def test_group_values_compare_as_the_host_compares_them_so_a_shared_nan_is_not_one_value():
    nan = float("nan")
    bindings = [ActuatorBinding(state_group="legs", selectors=("hip", "knee"), profile="soft"),
                ActuatorBinding(state_group="arm", selectors=("wrist",), profile="arm")]
    s = spec(profiles=[profile("soft", stiffness=nan), profile("arm", damping=nan)], bindings=bindings)
    legs, arm = jointforge.compile_pd_actuation(s, JOINTS)
    # nan == nan is false even for one object: each selector keeps its own entry.
    stiffness = legs.parameters["stiffness"]
    assert list(stiffness) == ["hip", "knee"] and stiffness["hip"] is nan and stiffness["knee"] is nan
    assert arm.parameters["damping"] is nan  # a single selector has nothing to disagree with


def test_action_scale_is_accepted_and_never_compiled_and_unused_profiles_need_not_be_complete():
    profiles = [profile("soft", action_scale=0.5), profile("stiff", stiffness=60), profile("arm"),
                profile("spare", armature=None)]
    groups = jointforge.compile_pd_actuation(spec(profiles=profiles), JOINTS)
    assert all("action_scale" not in g.parameters for g in groups)


CONTRACT_CASES = {
    "unsupported parameters, sorted": (
        dict(profiles=[profile("soft", kp=1, kd=2), profile("stiff"), profile("arm")]),
        "Isaac actuator profile 'soft' has unsupported parameters ['kd', 'kp']"),
    "first bad profile reported, used or not": (
        dict(profiles=[profile("soft"), profile("stiff"), profile("arm"), profile("x", zeta=1),
                       profile("y", alpha=1)]),
        "Isaac actuator profile 'x' has unsupported parameters ['zeta']"),
    "implicit delay before the profile checks": (
        dict(model=IMPLICIT, delay=(0, 2), profiles=[profile("soft", stiffness=None), profile("stiff"),
                                                      profile("arm")]),
        "Isaac implicit PD actuator profiles do not support non-zero delay"),
    "missing parameter, in compilation order": (
        dict(profiles=[profile("soft", stiffness=None, armature=None), profile("stiff"), profile("arm")]),
        "Isaac actuator profile 'soft' is missing 'stiffness'"),
}


@pytest.mark.parametrize("changes,message", CONTRACT_CASES.values(), ids=CONTRACT_CASES.keys())
def test_profiles_the_engine_cannot_honour_break_the_contract(changes, message):
    with pytest.raises(NativeAssetContractError) as err:
        jointforge.compile_pd_actuation(spec(**changes), JOINTS)
    assert str(err.value) == message


@pytest.fixture
def unchecked_bindings(monkeypatch):
    """The framework's binding check off: the compiler meets what it would have refused."""
    monkeypatch.setattr(jointforge, "resolve_actuator_bindings", lambda spec, names: None)


@pytest.mark.parametrize("changes,message", [
    (dict(bindings=[ActuatorBinding(state_group="legs", selectors=("hip",), profile="ghost"),
                    ActuatorBinding(state_group="arm", selectors=("wrist",), profile="arm")]),
     "Isaac actuator profile 'ghost' is not defined"),
    (dict(bindings=[ActuatorBinding(state_group="legs", selectors=("hip",), profile="soft"),
                    ActuatorBinding(state_group="arm", selectors=(), profile="ghost")]),
     "Isaac actuator state group 'arm' has no bound selectors"),
])
def test_unknown_profile_and_empty_state_group_break_the_contract(unchecked_bindings, changes, message):
    with pytest.raises(NativeAssetContractError) as err:
        jointforge.compile_pd_actuation(spec(**changes), JOINTS)
    assert str(err.value) == message
    assert err.value.__context__ is None and err.value.__cause__ is None


def test_joint_names_reach_the_framework_as_a_tuple_and_its_refusal_comes_first(monkeypatch):
    seen = []

    def refuse(spec, names):
        seen.append(names)
        raise NativeAssetContractError("selector 'x' matches no joint")

    monkeypatch.setattr(jointforge, "resolve_actuator_bindings", refuse)
    with pytest.raises(NativeAssetContractError, match="matches no joint"):
        jointforge.compile_pd_actuation(spec(model=IMPLICIT, delay=(0, 2)), ["hip", "knee"])
    assert seen == [("hip", "knee")]


def test_native_value_reports_only_an_absent_key():
    class Exploding(dict):
        def __getitem__(self, key):
            raise TypeError("unhashable in a strange way")

    with pytest.raises(NativeAssetContractError) as err:
        jointforge._native_value({}, "damping", profile_name="it's")
    assert str(err.value) == "Isaac actuator profile \"it's\" is missing 'damping'"
    assert err.value.__context__ is None
    with pytest.raises(TypeError, match="strange"):
        jointforge._native_value(Exploding(), "damping", profile_name="p")


def test_a_module_global_taken_away_fails_as_a_missing_python_global(monkeypatch):
    monkeypatch.delattr(jointforge, "CompiledActuatorGroup")
    with pytest.raises(NameError, match="^name 'CompiledActuatorGroup' is not defined$"):
        jointforge.compile_pd_actuation(spec(), JOINTS)


def test_empty_state_groups_compile_to_nothing_after_the_checks():
    assert jointforge.compile_pd_actuation(spec(bindings=(), state_groups=()), JOINTS) == ()
    with pytest.raises(NativeAssetContractError, match="non-zero delay"):
        jointforge.compile_pd_actuation(spec(model=IMPLICIT, delay=(1, 1), bindings=(), state_groups=()), JOINTS)


def test_module_surface_and_load_without_the_simulator():
    assert jointforge.__all__ == ["compile_pd_actuation"]
    assert list(jointforge._ISAAC_PARAMETER_NAMES.items()) == [
        ("effort_limit", "effort_limit_sim"), ("velocity_limit", "velocity_limit_sim"), ("stiffness", "stiffness"),
        ("damping", "damping"), ("armature", "armature")]
    assert jointforge._PROFILE_PARAMETER_NAMES == frozenset({*jointforge._ISAAC_PARAMETER_NAMES, "action_scale"})
    assert str(inspect.signature(jointforge._native_value)).startswith("(profile_parameters")
    assert list(inspect.signature(jointforge.compile_pd_actuation).parameters) == ["spec", "joint_names"]
    report = load_report("orvo_engine_isaacsim.jointforge")
    assert report["error"] is None and report["platform"] == [] and report["extension_modules"] == []
