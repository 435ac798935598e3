"""The monitor configuration builder: monitor requests to monitor term configurations."""
from __future__ import annotations

import copy
import sys
import types

import pytest

from isaaclab.managers import SceneEntityCfg
from orvo_api.spec.mdp import TermSpec


@pytest.fixture
def watchlets(monkeypatch, wb):
    """The monitor terms module with two kinds."""
    module = types.ModuleType("orvo_engine_isaacsim.watchlets")

    class JointErr(wb.MonitorTerm):
        def get_log(self, is_episode=False):
            return {}

    class BaseErr(JointErr):
        pass

    module.TERM_TYPES = {"JointErr": JointErr, "BaseErr": BaseErr}
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.watchlets", module)
    return module


class Ctx:
    """A compile context: `params` builds a fresh mapping from the term's params, resolving entries
    given as ("entity", name, fields) to SceneEntityCfg selectors; every term it gets is kept."""

    def __init__(self, references=("motion_reference",)):
        self.references = references
        self.spec_reads = 0
        self.terms = []
        self.returned = []

    @property
    def spec(self):
        self.spec_reads += 1
        refs = [types.SimpleNamespace(name=name) for name in self.references]
        return types.SimpleNamespace(scene=types.SimpleNamespace(motion_references=refs))

    def params(self, term):
        self.terms.append(term)
        out = {}
        for key, value in term.params.items():
            if isinstance(value, tuple) and value[:1] == ("entity",):
                value = SceneEntityCfg(value[1], **value[2])
            out[key] = value
        self.returned.append(out)
        return out


def test_empty_requests_still_import_and_read_the_references(wb, watchlets):
    ctx = Ctx()
    assert wb.build_monitor_cfg({}, ctx) == {} and ctx.spec_reads == 1


@pytest.mark.parametrize("missing", ["orvo_engine_isaacsim.watchlets", "orvo_api.spec.mdp"])
def test_imports_happen_inside_every_call(wb, watchlets, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError):
        wb.build_monitor_cfg({}, Ctx())


def test_requests_become_term_configurations_in_order(wb, watchlets):
    ctx = Ctx()
    entries = {"knee": {"kind": "JointErr", "params": {"scale": 2.0}}, "hip": {"kind": "JointErr"},
               "base": {"kind": "BaseErr", "other": "ignored"}}
    result = wb.build_monitor_cfg(entries=entries, ctx=ctx)
    assert list(result) == ["knee", "hip", "base"]
    assert all(type(cfg) is wb.MonitorTermCfg for cfg in result.values())
    assert result["knee"].func is result["hip"].func is watchlets.TERM_TYPES["JointErr"]
    assert result["base"].func is watchlets.TERM_TYPES["BaseErr"]
    assert [cfg.params for cfg in result.values()] == [{"scale": 2.0}, {}, {}]
    assert all(cfg.params is out for cfg, out in zip(result.values(), ctx.returned))
    assert all(type(t) is TermSpec and t.kind == "monitor" for t in ctx.terms)
    assert ctx.terms[1].params == {} and ctx.terms[1].params is not ctx.terms[2].params


@pytest.mark.parametrize("kind", ["Foo", "jointerr"])
def test_unknown_kind_is_refused_before_its_params_are_compiled(wb, watchlets, kind):
    ctx = Ctx()
    with pytest.raises(ValueError) as err:
        wb.build_monitor_cfg({"ok": {"kind": "JointErr"}, "bad": {"kind": kind}}, ctx)
    assert str(err.value) == f"Unknown Isaac monitor kind {kind!r}."
    assert len(ctx.terms) == 1


def test_entry_without_kind_fails_with_the_missing_key(wb, watchlets):
    with pytest.raises(KeyError, match="kind"):
        wb.build_monitor_cfg({"x": {"params": {}}}, Ctx())


def test_selectors_naming_a_motion_reference_become_reference_selectors(wb, watchlets, watchbasis):
    fields = dict(joint_names=["a", "b"], body_ids=[0], preserve_order=True)
    entries = {"m": {"kind": "JointErr", "params": {
        "reference_cfg": ("entity", "motion_reference", fields),
        "robot_cfg": ("entity", "robot", {}),
        "n": 3, "label": "x", "items": [1, 2], "none": None}}}
    ctx = Ctx()
    params = wb.build_monitor_cfg(entries, ctx)["m"].params
    source = ctx.returned[0]
    converted = params["reference_cfg"]
    assert type(converted) is watchbasis.WatchbasisEntityCfg
    for field in ("name", "joint_names", "joint_ids", "body_names", "body_ids", "preserve_order"):
        assert getattr(converted, field) == getattr(SceneEntityCfg("motion_reference", **fields), field)
    assert params["robot_cfg"] is source["robot_cfg"]           # not a reference: untouched
    assert [params[k] for k in ("n", "label", "items", "none")] == [3, "x", [1, 2], None]


def test_only_the_six_selector_fields_are_carried_over(wb, watchlets, watchbasis):
    source = SceneEntityCfg("motion_reference", joint_ids=[1], fixed_tendon_names=["t"])
    before = copy.deepcopy(source)

    class OneSelector(Ctx):
        def params(self, term):
            return {"sel": source}

    converted = wb.build_monitor_cfg({"m": {"kind": "JointErr"}}, OneSelector())["m"].params["sel"]
    assert converted.joint_ids == [1] and converted.fixed_tendon_names is None
    assert source == before


def test_a_reference_selector_is_rebuilt_too(wb, watchlets, watchbasis):
    source = watchbasis.WatchbasisEntityCfg("motion_reference")

    class OneSelector(Ctx):
        def params(self, term):
            return {"sel": source}

    converted = wb.build_monitor_cfg({"m": {"kind": "JointErr"}}, OneSelector())["m"].params["sel"]
    assert type(converted) is watchbasis.WatchbasisEntityCfg and converted is not source


def test_builder_signature_and_load_discipline():
    """The builder imports the monitor terms only when called; the module loads the readers at load."""
    from orvo_engine_isaacsim import watchboard
    from tests.fixtures.imports import load_report

    assert watchboard.build_monitor_cfg.__qualname__ == "build_monitor_cfg"
    report = load_report("orvo_engine_isaacsim.watchboard", blocked=())
    assert report["error"] is None
    assert report["extension_modules"] == ["orvo_engine_isaacsim.watchbasis"]
