"""The reward group configuration classes."""
from __future__ import annotations

import dataclasses

from tests.fixtures.reward_env import const, group


def test_configuration_classes_declare_no_fields(cfgs):
    for cls in (cfgs.MultiRewardCfg, cfgs.DummyRewardCfg):
        assert dataclasses.is_dataclass(cls) and dataclasses.fields(cls) == ()
        assert cls.__bases__ == (object,) and cls.__module__ == "orvo_engine_isaacsim.payoffdesk_cfg"
        assert vars(cls()) == {}


def test_groups_are_read_in_first_assignment_order(cfgs, pd, env):
    rewards = cfgs.MultiRewardCfg()
    rewards.b = group(x=const(1.0))
    rewards.a = group(y=const(2.0))
    rewards.b = group(z=const(3.0))
    assert list(vars(rewards)) == ["b", "a"]
    assert pd.MultiPayoffdesk(rewards, env).active_terms == {"b": ["z"], "a": ["y"]}


def test_empty_configurations_give_managers_without_terms(cfgs, pd, env):
    assert pd.MultiPayoffdesk(cfgs.MultiRewardCfg(), env).num_rewards == 0
    from isaaclab.managers import RewardManager

    assert RewardManager(cfgs.DummyRewardCfg(), env).active_terms == []


def test_configuration_module_loads_no_other_extension_module():
    from tests.fixtures.imports import load_report

    for module in ("orvo_engine_isaacsim.payoffdesk_cfg", "orvo_engine_isaacsim.payoffdesk"):
        report = load_report(module, blocked=())
        assert report["error"] is None and report["extension_modules"] == []


def test_a_missing_platform_class_fails_the_import_not_the_first_use():
    # ManagerTermBase is first needed when terms are prepared; the import still refuses without it.
    from tests.fixtures.imports import load_report

    report = load_report("orvo_engine_isaacsim.payoffdesk", blocked=(),
                         prelude="import isaaclab.managers as m; del m.ManagerTermBase")
    assert report["error"].startswith("ImportError: cannot import name 'ManagerTermBase'")
