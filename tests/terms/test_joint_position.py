"""The "joint_position" action builder, against a fake actions module (the real one imports the
platform at load)."""
import sys
import types

import pytest

terms = pytest.importorskip("orvo_engine_isaacsim.terms")

from orvo_api.spec.mdp import ActionSpec, EntityRef  # noqa: E402

from tests.fixtures.term_fakes import RecordingCtx, Selector  # noqa: E402


class FakeActionCfg:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture(autouse=True)
def actions(monkeypatch):
    module = types.ModuleType("orvo_engine_isaacsim.actions")
    module.RandomlyDelayedJointPositionActionCfg = FakeActionCfg
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.actions", module)
    return module


def build(params, joint_names=("j1", "j2"), preserve_order=False):
    entity = Selector("target", name="arm", joint_names=joint_names)
    ctx = RecordingCtx(params, entity=entity)
    ctx.spec = types.SimpleNamespace(robot=types.SimpleNamespace(joint_names=("j1", "j2", "j3")))
    spec = ActionSpec(func="joint_position", params=params,
                      target=EntityRef("arm", joint_names=("j1", "j2"), preserve_order=preserve_order))
    return terms._joint_position(spec, ctx), ctx, entity


def test_configuration_keywords_in_order():
    params = {"scale": 0.5, "offset": 0.1, "clip": {".*": (-1, 1)}, "use_default_offset": True, "delay_range": (1, 3)}
    cfg, ctx, entity = build(params, preserve_order=True)
    assert list(cfg.kwargs) == ["asset_name", "joint_names", "preserve_order", "scale", "offset", "clip",
                                "use_default_offset", "delay_min_lag", "delay_max_lag"]
    assert cfg.kwargs == {"asset_name": "arm", "joint_names": ["j1", "j2"], "preserve_order": True, "scale": 0.5,
                          "offset": 0.1, "clip": params["clip"], "use_default_offset": True,
                          "delay_min_lag": 1, "delay_max_lag": 3}
    assert cfg.kwargs["clip"] is params["clip"]
    assert ctx.ops() == ["entity", "params"]
    assert ctx.calls[0][1].joint_names == ("j1", "j2")       # the framework's joint target


def test_defaults_when_optional_parameters_are_absent():
    cfg, _, _ = build({"scale": 1.0, "use_default_offset": False})
    assert (cfg.kwargs["offset"], cfg.kwargs["clip"]) == (0.0, None)
    assert (cfg.kwargs["delay_min_lag"], cfg.kwargs["delay_max_lag"]) == (0, 0)
    assert cfg.kwargs["preserve_order"] is False


def test_lag_range_is_not_checked_here():
    cfg, _, _ = build({"scale": 1.0, "use_default_offset": True, "delay_range": [3, 1]})
    assert (cfg.kwargs["delay_min_lag"], cfg.kwargs["delay_max_lag"]) == (3, 1)


@pytest.mark.parametrize("joint_names", [("j1", "j2"), ["j1", "j2"]])
def test_joint_names_are_always_a_new_list(joint_names):
    cfg, _, entity = build({"scale": 1.0, "use_default_offset": True}, joint_names=joint_names)
    assert type(cfg.kwargs["joint_names"]) is list and cfg.kwargs["joint_names"] == ["j1", "j2"]
    assert cfg.kwargs["joint_names"] is not entity.joint_names


def _host_unpacking_error(value):
    try:
        low, high = value
    except (ValueError, TypeError) as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize("delay_range", [(1,), (1, 2, 3), [], 5, iter([1, 2, 3])])
def test_bad_delay_range_fails_like_the_hosts_unpacking(delay_range):
    expected = _host_unpacking_error(delay_range if not hasattr(delay_range, "__next__") else iter([1, 2, 3]))
    with pytest.raises(expected[0]) as err:
        build({"scale": 1.0, "use_default_offset": True, "delay_range": delay_range})
    assert str(err.value) == expected[1]


@pytest.mark.parametrize("missing", ["scale", "use_default_offset"])
def test_missing_required_parameter_is_the_hosts_key_error(missing):
    params = {"scale": 1.0, "use_default_offset": True}
    del params[missing]
    with pytest.raises(KeyError) as err:
        build(params)
    assert err.value.args == (missing,)


def test_framework_operations_are_called_in_order(monkeypatch):
    log = []
    target = types.SimpleNamespace(preserve_order="kept")

    def joint_position_target(spec, ctx):
        log.append(("target", spec, ctx))
        return target

    monkeypatch.setattr(terms, "joint_position_target", joint_position_target)
    entity = Selector("t", name="arm")
    ctx = RecordingCtx({"scale": 1.0, "use_default_offset": True}, entity=entity)
    spec = types.SimpleNamespace()
    cfg = terms._joint_position(spec=spec, ctx=ctx)
    assert log == [("target", spec, ctx)]
    assert ctx.calls == [("entity", target), ("params", spec)]
    assert cfg.kwargs["preserve_order"] == "kept"


def test_actions_module_is_imported_inside_the_builder(actions, monkeypatch):
    class Other(FakeActionCfg):
        pass

    first, _, _ = build({"scale": 1.0, "use_default_offset": True})
    actions.RandomlyDelayedJointPositionActionCfg = Other
    second, _, _ = build({"scale": 1.0, "use_default_offset": True})
    assert type(first) is FakeActionCfg and type(second) is Other
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.actions", None)   # not importable (before boot)
    with pytest.raises(ImportError):
        build({"scale": 1.0, "use_default_offset": True})
