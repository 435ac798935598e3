"""The two plugin registrations the framework's loader calls."""
import inspect

import pytest

from tests.fixtures.imports import load_report

plugin = pytest.importorskip("orvo_engine_isaacsim.plugin")
jointdock = pytest.importorskip("orvo_engine_isaacsim.jointdock")

TILES = ["pyramid_stairs", "pyramid_stairs_inv", "boxes", "random_rough", "hf_pyramid_slope",
         "hf_pyramid_slope_inv"]


class Recorder:
    """Stands in for every framework registry; keeps one ordered log."""

    def __init__(self, fail_at=None):
        self.calls, self.fail_at = [], fail_at

    def fn(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self.fail_at == len(self.calls):
                raise RuntimeError("registry refused")
        return call


@pytest.fixture
def recorded_plugin(monkeypatch):
    rec = Recorder()
    for name in ("register_adapter", "register_terrain", "register_sub_terrain"):
        monkeypatch.setattr(plugin, name, rec.fn(name))
    monkeypatch.setattr(plugin, "_entity", type("E", (), {"register": staticmethod(rec.fn("entity"))}))
    return rec


def test_plugin_registers_twelve_entries_in_order(recorded_plugin):
    assert plugin.register() is None
    prefix = "orvo_engine_isaacsim.groundsmith:"
    assert recorded_plugin.calls == [
        ("register_adapter", ("isaacsim", "orvo_engine_isaacsim.facade:IsaacSimAdapter"), {}),
        *[("register_terrain", ("isaacsim", kind, prefix + builder), {}) for kind, builder in [
            ("plane", "build_plane"), ("generator", "build_generator"), ("rough", "build_rough"),
            ("motion_matched", "build_motion_matched")]],
        *[("register_sub_terrain", ("isaacsim", tile, prefix + "build_standard_tile"), {}) for tile in TILES],
        ("entity", ("isaacsim",), {"kinds": ("joint", "body", "fixed_tendon", "object_collection"),
                                    "cfg": ("isaaclab.managers", "SceneEntityCfg"), "container": list}),
    ]
    assert list(recorded_plugin.calls[-1][2]) == ["kinds", "cfg", "container"]
    assert recorded_plugin.calls[-1][2]["container"] is list
    # Stateless: a second call repeats the twelve calls.
    plugin.register()
    assert recorded_plugin.calls[12:] == recorded_plugin.calls[:12]


def test_plugin_reads_its_tables_at_call_time(recorded_plugin, monkeypatch):
    monkeypatch.setattr(plugin, "_STANDARD_TILES", ("boxes",))
    plugin.register()
    assert [c[1][1] for c in recorded_plugin.calls if c[0] == "register_sub_terrain"] == ["boxes"]


def test_plugin_failure_propagates_and_stops(recorded_plugin):
    recorded_plugin.fail_at = 3
    with pytest.raises(RuntimeError, match="registry refused"):
        plugin.register()
    assert len(recorded_plugin.calls) == 3


@pytest.mark.parametrize("module, name, call", [
    ("plugin", "WHOLE_TERRAINS", lambda: plugin.register()),
    ("jointdock", "STIFFNESS", lambda: jointdock.register(type("Registry", (), {"register": staticmethod(print)}))),
])
def test_a_module_global_taken_away_fails_as_a_missing_python_global(recorded_plugin, monkeypatch, module, name, call):
    monkeypatch.delattr({"plugin": plugin, "jointdock": jointdock}[module], name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()


def test_plugin_module_surface():
    assert plugin.register.orvo_engine_api == ">=0.1,<0.2" == jointdock.register.orvo_engine_api
    assert str(inspect.signature(plugin.register)) == "()"
    assert str(inspect.signature(jointdock.register)) == "(registry)"
    assert list(plugin.WHOLE_TERRAINS) == ["plane", "generator", "rough", "motion_matched"]
    assert list(plugin._STANDARD_TILES) == TILES
    assert not hasattr(plugin, "__all__") and jointdock.__all__ == ["register"]


def test_jointdock_register_takes_its_registry_by_keyword():
    rec = Recorder()
    jointdock.register(registry=type("Registry", (), {"register": staticmethod(rec.fn("register"))}))
    assert len(rec.calls) == 2


def test_jointdock_registers_both_models():
    from orvo_engine import actuators as act

    rec = Recorder()
    jointdock.register(type("Registry", (), {"register": staticmethod(rec.fn("register"))}))
    assert [c[0] for c in rec.calls] == ["register", "register"]
    implicit, delayed = (c[2] for c in rec.calls)
    assert list(implicit) == ["model_id", "config_factory", "layout_compiler", "runtime_adapter", "capabilities"]
    five = {act.JOINT_POSITION_COMMAND, act.APPLIED_EFFORT, act.EFFORT_LIMITS, act.STIFFNESS, act.GAIN_RANDOMIZATION}
    assert implicit == {
        "model_id": "isaaclab.implicit_pd.v1", "config_factory": "isaaclab.actuators:ImplicitActuatorCfg",
        "layout_compiler": "orvo_engine_isaacsim.jointforge:compile_pd_actuation",
        "runtime_adapter": "orvo_engine_isaacsim.jointpulse:IMPLICIT_PD_RUNTIME", "capabilities": five}
    assert delayed == {
        "model_id": "isaaclab.delayed_pd.v1", "config_factory": "isaaclab.actuators:DelayedPDActuatorCfg",
        "layout_compiler": "orvo_engine_isaacsim.jointforge:compile_pd_actuation",
        "runtime_adapter": "orvo_engine_isaacsim.jointpulse:DELAYED_PD_RUNTIME",
        "capabilities": five | {act.STATEFUL_RESET}}
    # Built afresh per call.
    again = Recorder()
    jointdock.register(type("Registry", (), {"register": staticmethod(again.fn("register"))}))
    assert again.calls[0][2]["capabilities"] is not implicit["capabilities"]


def test_jointdock_first_failure_skips_the_second():
    rec = Recorder(fail_at=1)
    with pytest.raises(RuntimeError):
        jointdock.register(type("Registry", (), {"register": staticmethod(rec.fn("register"))}))
    assert len(rec.calls) == 1


@pytest.mark.parametrize("module, call", [
    ("orvo_engine_isaacsim.plugin", "import orvo_engine_isaacsim.plugin as m; m.register()"),
    ("orvo_engine_isaacsim.jointdock",
     "import orvo_engine_isaacsim.jointdock as m; m.register(type('R', (), {'register': staticmethod(lambda **k: None)}))"),
])
def test_registrations_import_no_platform_and_no_other_module(module, call):
    report = load_report(module, after=call)
    assert report["error"] is None
    assert report["platform"] == [] and report["extension_modules"] == []


@pytest.mark.parametrize("module, prelude, missing", [
    ("orvo_engine_isaacsim.plugin", "import orvo_engine; del orvo_engine.register_terrain", "register_terrain"),
    ("orvo_engine_isaacsim.plugin", "import sys, types; import orvo_engine; sys.modules['orvo_engine.bridge'] = types.ModuleType('orvo_engine.bridge')", "entity"),
    ("orvo_engine_isaacsim.jointdock", "import orvo_engine.actuators as a; del a.STATEFUL_RESET", "STATEFUL_RESET"),
])
def test_load_fails_with_import_error_when_framework_lacks_a_name(module, prelude, missing):
    report = load_report(module, prelude=prelude)
    assert report["error"].startswith("ImportError: cannot import name " + repr(missing))


def test_framework_resolves_the_registered_references():
    import orvo_engine
    from orvo_engine.bridge import entity
    from orvo_engine.plugins import STORE

    orvo_engine.clear_registrations()
    try:
        plugin.register()
        assert len(orvo_engine.registration_calls()) == 12
        assert STORE.adapters["isaacsim"] == "orvo_engine_isaacsim.facade:IsaacSimAdapter"
        binding = entity.binding("isaacsim")
        assert binding.container is list and binding.cfg_class().__name__ == "SceneEntityCfg"
    finally:
        orvo_engine.clear_registrations()


def test_framework_resolves_the_actuator_references_to_the_built_modules():
    from orvo_engine.actuators import ActuatorModelRegistry

    from orvo_engine_isaacsim import jointforge, jointpulse

    registry = ActuatorModelRegistry()
    jointdock.register(registry)
    implicit, delayed = registry.model("isaaclab.implicit_pd.v1"), registry.model("isaaclab.delayed_pd.v1")
    assert implicit.resolve_layout_compiler() is jointforge.compile_pd_actuation
    assert delayed.resolve_layout_compiler() is jointforge.compile_pd_actuation
    assert implicit.resolve_runtime_adapter() is jointpulse.IMPLICIT_PD_RUNTIME
    assert delayed.resolve_runtime_adapter() is jointpulse.DELAYED_PD_RUNTIME
