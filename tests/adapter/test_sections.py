"""Assembly of the manager sections: namespaces, observation groups and the two reward layouts."""
import sys
import types
from collections import OrderedDict

import pytest


class Term:
    """A stand-in term configuration: identity is what the sections must keep."""


def test_container_keeps_order_and_values_by_reference(adapter):
    a, b = Term(), Term()
    terms = {"zeta": a, "alpha": b}
    ns = adapter._container(terms)
    assert isinstance(ns, types.SimpleNamespace) and list(vars(ns)) == ["zeta", "alpha"]
    assert ns.zeta is a and ns.alpha is b
    assert terms == {"zeta": a, "alpha": b}
    assert vars(adapter._container({})) == {}


def test_container_takes_other_mapping_types(adapter):
    from types import MappingProxyType

    assert list(vars(adapter._container(MappingProxyType(OrderedDict(b=1, a=2))))) == ["b", "a"]


def test_container_refuses_keys_that_are_not_texts(adapter):
    with pytest.raises(TypeError):
        adapter._container({1: Term()})


def test_observation_groups_apply_settings_then_terms(adapter):
    from isaaclab.managers import ObservationGroupCfg

    p1, p2, c1 = Term(), Term(), Term()
    compiled = {
        "policy": {"concatenate_terms": False, "history_length": 3, "terms": {"b": p1, "a": p2}},
        "critic": {"terms": {"c": c1}},
    }
    groups = adapter._observation_groups(compiled)
    assert list(vars(groups)) == ["policy", "critic"]
    policy = groups.policy
    assert isinstance(policy, ObservationGroupCfg)
    assert (policy.concatenate_terms, policy.history_length) == (False, 3)
    assert policy.b is p1 and policy.a is p2
    assert [k for k in vars(policy) if k in ("b", "a")] == ["b", "a"]
    assert groups.critic.c is c1 and groups.critic.concatenate_terms == ObservationGroupCfg().concatenate_terms


def test_observation_group_settings_come_from_the_framework(adapter, monkeypatch):
    monkeypatch.setattr(adapter, "observation_group_settings", lambda group: {"enable_corruption": True})
    groups = adapter._observation_groups({"policy": {"terms": {}}})
    assert groups.policy.enable_corruption is True


def test_empty_observation_group_keeps_all_defaults(adapter):
    from isaaclab.managers import ObservationGroupCfg

    groups = adapter._observation_groups({"policy": {"terms": {}}})
    assert groups.policy == ObservationGroupCfg()


def test_observation_group_without_terms_is_a_key_error(adapter):
    with pytest.raises(KeyError, match="terms"):
        adapter._observation_groups({"policy": {"history_length": 2}})


def test_single_reward_section_flattens_the_groups(adapter):
    t, r = Term(), Term()
    rewards = adapter._rewards({"task": {"t": t}, "reg": {"r": r}})
    assert isinstance(rewards, types.SimpleNamespace) and list(vars(rewards)) == ["t", "r"]
    assert rewards.t is t and rewards.r is r
    assert vars(adapter._rewards({}, manager="single")) == {}


def test_multi_reward_section_keeps_one_namespace_per_group(adapter):
    from orvo_engine_isaacsim.payoffdesk_cfg import MultiRewardCfg

    t1, t2 = Term(), Term()
    rewards = adapter._rewards({"task": {"x": t1, "combine_method": "prod"}, "reg": {"x": t2}}, manager="multi")
    assert isinstance(rewards, MultiRewardCfg) and list(vars(rewards)) == ["task", "reg"]
    assert rewards.task.x is t1 and rewards.reg.x is t2 and rewards.task.combine_method == "prod"
    assert vars(adapter._rewards({}, manager="multi")) == {}


def test_multi_reward_configuration_comes_from_the_adapters_own_package(adapter, monkeypatch):
    # A vendored copy of the package must use its own configuration class, not this one's.
    vendored = types.ModuleType("vendored_backend")
    vendored.__path__ = []
    cfg_module = types.ModuleType("vendored_backend.payoffdesk_cfg")

    class MultiRewardCfg:
        pass

    cfg_module.MultiRewardCfg = MultiRewardCfg
    monkeypatch.setitem(sys.modules, "vendored_backend", vendored)
    monkeypatch.setitem(sys.modules, "vendored_backend.payoffdesk_cfg", cfg_module)
    monkeypatch.setattr(adapter, "__spec__", None)
    monkeypatch.setattr(adapter, "__package__", "vendored_backend")
    assert type(adapter._rewards({"task": {"x": Term()}}, manager="multi")) is MultiRewardCfg


@pytest.mark.parametrize("choice", ["Single", "MULTI", "", None, 1])
def test_unknown_reward_manager_is_refused_before_anything_is_built(adapter, monkeypatch, choice):
    monkeypatch.setattr(adapter, "flatten_reward_groups", None)
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.payoffdesk_cfg", None)
    with pytest.raises(ValueError) as info:
        adapter._rewards({"task": {}}, manager=choice)
    assert str(info.value) == f"Unknown Isaac reward manager {choice!r}."


def test_each_reward_layout_touches_only_its_own_helper(adapter, monkeypatch):
    # "single" never imports the group configuration; "multi" never flattens.
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.payoffdesk_cfg", None)
    assert vars(adapter._rewards({"g": {"a": 1}})) == {"a": 1}
    monkeypatch.undo()
    monkeypatch.setattr(adapter, "flatten_reward_groups", None)
    assert vars(adapter._rewards({"g": {"a": 1}}, manager="multi").g) == {"a": 1}


def test_manager_is_keyword_only(adapter):
    import inspect

    assert str(inspect.signature(adapter._rewards)) == "(compiled, *, manager='single')"
    with pytest.raises(TypeError):
        adapter._rewards({}, "multi")
