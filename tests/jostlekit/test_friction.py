"""Friction randomisation: the profile's "friction_dr" block merged with the term's parameters."""
import sys

import pytest

jostlekit = pytest.importorskip("orvo_engine_isaacsim.jostlekit")

from orvo_api.spec.mdp import EntityRef, EventTermSpec  # noqa: E402

from tests.fixtures.term_fakes import RecordingCtx, Selector, fake_mdp_module  # noqa: E402

HONOURED = "['dynamic_friction_range', 'make_consistent', 'num_buckets', 'restitution_range', 'static_friction_range']"
TAIL = ". Isaac-only keys belong in params; mjlab-only keys belong in engine_params['mjlab']."


def test_honoured_keys():
    assert jostlekit.ISAAC_FRICTION_KEYS == frozenset(
        {"static_friction_range", "dynamic_friction_range", "restitution_range", "num_buckets", "make_consistent"})
    assert type(jostlekit.ISAAC_FRICTION_KEYS) is frozenset


@pytest.mark.parametrize("profile, params, merged", [
    ({}, {}, {}),
    ({"static_friction_range": (0.5, 1.0), "num_buckets": 16}, {"num_buckets": 64},
     {"static_friction_range": (0.5, 1.0), "num_buckets": 64}),
    ({"operation": "scale"}, {"make_consistent": True}, {"operation": "scale", "make_consistent": True}),
])
def test_term_parameters_win_over_the_profile(profile, params, merged):
    before = (dict(profile), dict(params))
    result = jostlekit.merge_friction_params(profile, params)
    assert result == merged and list(result) == list(merged)
    assert result is not profile and result is not params
    assert (profile, params) == before


@pytest.mark.parametrize("params, offending", [
    ({"operation": "add"}, "['operation']"),
    ({"zeta": 1, "num_buckets": 2, "alpha": 3}, "['alpha', 'zeta']"),
    ({"Static": 1, "static": 2}, "['Static', 'static']"),
    ({"zeta": 1, 7: 2, ("a",): 3}, "['('a',)', '7', 'zeta']"),  # mixed key types sort by their text
])
def test_keys_outside_the_honoured_set_are_refused_together(params, offending):
    with pytest.raises(ValueError) as err:
        jostlekit.merge_friction_params({"static_friction_range": (0, 1)}, params)
    assert str(err.value) == "isaacsim randomize_friction does not honor " + offending + ". It honors " + HONOURED + TAIL


@pytest.fixture
def mdp(monkeypatch):
    module = fake_mdp_module()
    monkeypatch.setitem(sys.modules, "isaaclab.envs.mdp", module)
    return module


def spec(params=None, target=EntityRef("robot")):
    return EventTermSpec(func="randomize_friction", mode="startup", target=target, params=params or {})


@pytest.mark.parametrize("profile, params, expected", [
    ({}, {}, {}),
    ({"friction_dr": {"static_friction_range": (0.4, 0.8), "num_buckets": 8}}, {"num_buckets": 32},
     {"static_friction_range": (0.4, 0.8), "num_buckets": 32}),
    # Profile keys are not checked; an "asset_cfg" there would even replace the selector.
    ({"friction_dr": {"unchecked": 1, "asset_cfg": "from-profile"}}, {}, {"unchecked": 1, "asset_cfg": "from-profile"}),
])
def test_friction_builder(mdp, profile, params, expected):
    block = dict(profile.get("friction_dr", {}))
    ctx = RecordingCtx(params, profile=profile)
    s = spec(params)
    cfg = jostlekit._randomize_friction(s, ctx)
    assert cfg.func is mdp.randomize_rigid_body_material
    want = {"asset_cfg": Selector(s.target), **expected}
    assert cfg.params == want and list(cfg.params) == list(want)
    assert (cfg.mode, cfg.interval_range_s) == ("startup", None)
    assert ctx.ops() == ["params", "entity"]
    assert profile.get("friction_dr", {}) == block     # the profile's block is copied, not changed


def test_friction_builder_refuses_foreign_term_keys(mdp):
    with pytest.raises(ValueError, match=r"does not honor \['operation'\]"):
        jostlekit._randomize_friction(spec({"operation": "add"}), RecordingCtx({"operation": "add"}))


@pytest.mark.parametrize("block", [[("num_buckets", 2)], 3])
def test_friction_block_that_is_not_a_mapping_fails_at_the_copy(mdp, block):
    with pytest.raises(TypeError, match="object is not a mapping"):
        jostlekit._randomize_friction(spec(), RecordingCtx({}, profile={"friction_dr": block}))
