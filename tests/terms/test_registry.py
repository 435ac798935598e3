"""The "isaacsim" term registry: what loading the terms module registers, in which order, and
what it imports."""
import inspect

import pytest

from tests.fixtures.imports import load_report

terms = pytest.importorskip("orvo_engine_isaacsim.terms")
jostlekit = pytest.importorskip("orvo_engine_isaacsim.jostlekit")

from orvo_api.spec import capability as cap  # noqa: E402
from orvo_engine import actuators as act  # noqa: E402
from orvo_engine.registry import TermRegistry  # noqa: E402

EVENTS = [
    ("randomize_friction", "_randomize_friction", (cap.DR_SLIDING_FRICTION, cap.DR_RESTITUTION), ()),
    ("randomize_body_mass", "_randomize_body_mass", (cap.BODY_MASS_PROPERTIES,), ()),
    ("apply_external_force_torque", "_apply_external_force_torque", (cap.EXTERNAL_WRENCH,), ()),
    ("reset_root_state_uniform", "_reset_root_state_uniform", (cap.ROOT_STATE, cap.ROOT_VELOCITY_WRITE), ()),
    ("reset_joints_by_scale", "_reset_joints_by_scale", (cap.JOINT_STATE,), ()),
    ("reset_joints_by_offset", "_reset_joints_by_offset", (cap.JOINT_STATE,), ()),
    ("push_by_setting_velocity", "_push_by_setting_velocity", (cap.ROOT_VELOCITY_WRITE,), ()),
    ("randomize_joint_default", "_randomize_joint_default", (), ()),
    ("randomize_base_com", "_randomize_base_com", (), ()),
    ("randomize_encoder_bias", "_randomize_encoder_bias", (), ()),
    ("randomize_actuator_gains", "_randomize_actuator_gains", (), (act.GAIN_RANDOMIZATION,)),
    ("randomize_body_inertia", "_randomize_body_inertia", (), ()),
    ("randomize_ray_offsets", "_randomize_ray_offsets", (), ()),
]


def test_terms_registry_holds_twenty_registrations_in_order():
    assert isinstance(terms.TERMS, TermRegistry) and terms.TERMS.engine == "isaacsim"
    got = [(e.kind, e.name, e.via, tuple(e.provides), tuple(e.requires_actuator), e.builder)
           for e in terms.TERMS.entries()]
    own = [
        ("observation", None, "portable", (), (), terms._observation),
        ("reward", None, "portable", (), (), terms._reward),
        ("termination", None, "portable", (), (), terms._termination),
        ("curriculum", None, "portable", (), (), terms._curriculum),
        ("command", None, "portable", (), (), terms._portable_command),
        ("action", "joint_position", "action", (), (act.JOINT_POSITION_COMMAND,), terms._joint_position),
    ]
    events = [("event", None, "portable", (), (), jostlekit._portable_event)] + [
        ("event", name, "register", provides, requires, getattr(jostlekit, builder))
        for name, builder, provides, requires in EVENTS]
    assert got == own + events
    assert terms.TERMS.capabilities() == set(cap.ALL_CAPABILITIES)


def test_import_cfgs_gives_a_new_mapping_of_three_classes_per_call():
    from isaaclab.managers import ObservationTermCfg, RewardTermCfg, TerminationTermCfg

    first, second = terms._import_cfgs(), terms._import_cfgs()
    assert first == {"obs": ObservationTermCfg, "reward": RewardTermCfg, "done": TerminationTermCfg}
    assert list(first) == ["obs", "reward", "done"]
    assert first is not second and first == second


# Every function either module defines, with the signature the platform and the framework inspect.
SIGNATURES = {
    terms: {
        "_import_cfgs": "()", "_as_isaac_manager_term": "(cls: type) -> type",
        "_observation": "(spec, ctx)", "_reward": "(spec, ctx)", "_termination": "(spec, ctx)",
        "_curriculum": "(spec, ctx)", "_portable_command": "(spec, ctx)", "_joint_position": "(spec, ctx)",
    },
    jostlekit: {
        "register_jostlekit": "(terms: orvo_engine.registry.TermRegistry) -> None",
        "_event": "(spec, func, params)", "_portable_event": "(spec, ctx)", "_term_params": "(spec, ctx)",
        "merge_friction_params": "(profile, params)",
        **{builder: "(spec, ctx)" for _, builder, _, _ in EVENTS},
    },
}


@pytest.mark.parametrize("module", [terms, jostlekit], ids=["terms", "jostlekit"])
def test_every_module_function_has_an_inspectable_signature(module):
    own = {name: fn for name, fn in vars(module).items()
           if callable(fn) and getattr(fn, "__module__", None) == module.__name__ and not isinstance(fn, type)}
    # The event functions are the events' own business; here only the registration side.
    own = {name: fn for name, fn in own.items() if name in SIGNATURES[module]}
    assert {name: str(inspect.signature(fn)) for name, fn in own.items()} == SIGNATURES[module]
    for name, fn in own.items():
        assert fn.__qualname__ == name


def test_builders_accept_their_arguments_by_keyword(monkeypatch):
    from tests.fixtures.term_fakes import RecordingCtx

    def observe(env):
        return None

    spec = type("Spec", (), {"func": staticmethod(observe), "noise": None, "scale": None, "clip": None,
                             "history_length": 0})()
    cfg = terms._observation(spec=spec, ctx=RecordingCtx())
    assert cfg.func is observe


@pytest.mark.parametrize("module, expected_extension_modules", [
    ("orvo_engine_isaacsim.terms", ["orvo_engine_isaacsim.jostlekit"]),
    ("orvo_engine_isaacsim.jostlekit", []),
])
def test_modules_load_without_simulator_or_tensor_library(module, expected_extension_modules):
    report = load_report(module)
    assert report["error"] is None
    assert report["platform"] == []
    assert report["extension_modules"] == expected_extension_modules


def test_builders_import_the_platform_only_when_they_run():
    report = load_report("orvo_engine_isaacsim.terms", after="import orvo_engine_isaacsim.terms as t; t._import_cfgs()")
    assert report["error"].startswith("ImportError: isaaclab is made unimportable")
    report = load_report(
        "orvo_engine_isaacsim.terms",
        after="import orvo_engine_isaacsim.jostlekit as j, types; "
              "j._event(types.SimpleNamespace(mode='reset', interval_range_s=None), print, {})")
    assert report["error"].startswith("ImportError: isaaclab is made unimportable")


def test_platform_names_are_looked_up_on_every_call(monkeypatch):
    import sys
    import types

    from tests.fixtures.term_fakes import RecordingCtx

    def observe(env):
        return None

    spec = types.SimpleNamespace(func=observe, noise=None, scale=None, clip=None, history_length=0)
    seen = []
    for tag in ("first", "second"):
        fake = types.ModuleType("isaaclab.managers")

        def make(tag=tag, **kwargs):
            seen.append(tag)
            return tag

        fake.ObservationTermCfg = fake.RewardTermCfg = fake.TerminationTermCfg = make
        monkeypatch.setitem(sys.modules, "isaaclab.managers", fake)
        assert terms._observation(spec, RecordingCtx()) == tag
    assert seen == ["first", "second"]


@pytest.mark.parametrize("prelude, error", [
    ("import orvo_engine.compile as c; del c.joint_position_target",
     "ImportError: cannot import name 'joint_position_target'"),
    ("import orvo_engine.actuators as a; del a.JOINT_POSITION_COMMAND",
     "ImportError: cannot import name 'JOINT_POSITION_COMMAND'"),
    ("import orvo_api.spec.capability as c; del c.JOINT_STATE", "ImportError: cannot import name 'JOINT_STATE'"),
    # A registry that refuses a registration aborts the load with its own error.
    ("import orvo_engine.registry as r\n"
     "def refuse(self, *a, **k):\n    raise ValueError('refused by the registry')\n"
     "r.TermRegistry.register = refuse",
     "ValueError: refused by the registry"),
])
def test_load_fails_with_the_frameworks_error(prelude, error):
    report = load_report("orvo_engine_isaacsim.terms", prelude=prelude)
    assert report["error"].startswith(error)


def test_module_binds_what_the_registry_decorators_return():
    prelude = """
    import orvo_engine.registry as r
    _portable, _action = r.TermRegistry.portable, r.TermRegistry.action
    def portable(self, kind):
        register = _portable(self, kind)
        return lambda builder: ("decorated", register(builder))
    def action(self, name, **kwargs):
        register = _action(self, name, **kwargs)
        return lambda builder: ("decorated", register(builder))
    r.TermRegistry.portable, r.TermRegistry.action = portable, action
    """
    check = ("import orvo_engine_isaacsim.terms as t; "
             "assert [getattr(t, n)[0] for n in ('_observation', '_reward', '_termination', '_curriculum', "
             "'_portable_command', '_joint_position')] == ['decorated'] * 6, 'not bound'")
    report = load_report("orvo_engine_isaacsim.terms", prelude=prelude, after=check)
    assert report["error"] is None
