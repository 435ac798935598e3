"""The environment class factory and the managers it installs (with fake managers)."""
from __future__ import annotations

import abc
import inspect
import sys
import types

import pytest

from isaaclab.envs import ManagerBasedRLEnv
from isaaclab.managers import ObservationManager, RewardManager
from orvo_engine.motion_reference.observation_scope import ReferenceFrameObservationManager
from orvo_engine_isaacsim import env as env_mod
from orvo_engine_isaacsim.env import QuillonManagerBasedRLEnv
from tests.env.fakes import Calls, install_fake_managers
from tests.fixtures.imports import SIMULATOR, TENSOR, load_report
from tests.fixtures.tiny_env import tiny_env_cfg

NS = types.SimpleNamespace
PREFIX = "QuillonManagerBasedRLEnv.wrap.<locals>._Env."


@pytest.fixture
def calls():
    return Calls()


@pytest.fixture
def fakes(monkeypatch, calls):
    return install_fake_managers(monkeypatch, calls)


def info_lines(text: str) -> list[str]:
    return [line for line in text.splitlines() if line.startswith("[INFO]")]


def three_groups(fakes):
    rewards = fakes.MultiRewardCfg()
    for group in ("task", "style", "safety"):
        setattr(rewards, group, NS())
    return rewards


# -- the module and the factory ------------------------------------------------------------------------------------


def test_module_loads_nothing_of_the_platform_or_the_framework():
    report = load_report("orvo_engine_isaacsim.env", blocked=SIMULATOR + TENSOR + ("orvo_engine", "gymnasium"))
    assert report["error"] is None
    assert report["platform"] == [] and report["extension_modules"] == []


def test_factory_is_a_plain_namespace_class_with_only_wrap():
    assert env_mod.__all__ == ["QuillonManagerBasedRLEnv"]
    assert QuillonManagerBasedRLEnv.__bases__ == (object,)
    assert QuillonManagerBasedRLEnv.__doc__ is None
    assert [k for k in vars(QuillonManagerBasedRLEnv) if not k.startswith("__")] == ["wrap"]
    assert isinstance(vars(QuillonManagerBasedRLEnv)["wrap"], classmethod)
    assert str(inspect.signature(QuillonManagerBasedRLEnv.wrap)) == "(base_cls: type) -> type"


def test_module_binds_the_standard_sequence_type_it_imports():
    from collections.abc import Sequence

    assert env_mod.Sequence is Sequence
    assert {k for k in vars(env_mod) if not k.startswith("_")} == {"QuillonManagerBasedRLEnv", "Sequence"}


@pytest.mark.parametrize("call", [lambda b: QuillonManagerBasedRLEnv.wrap(b),
                                  lambda b: QuillonManagerBasedRLEnv.wrap(base_cls=b)], ids=["positional", "keyword"])
def test_wrap_makes_a_new_class_named_like_its_base_on_every_call(call):
    first, second = call(ManagerBasedRLEnv), call(ManagerBasedRLEnv)
    assert first is not second
    for made in (first, second):
        assert issubclass(made, ManagerBasedRLEnv) and made.__bases__ == (ManagerBasedRLEnv,)
        assert (made.__name__, made.__qualname__, made.__module__) == (
            "ManagerBasedRLEnv", "ManagerBasedRLEnv", "orvo_engine_isaacsim.env")


def test_made_class_members_keep_their_own_qualified_names():
    made = QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)
    own = [k for k in vars(made) if not k.startswith("__")]
    assert own == ["load_managers", "setup_manager_visualizers", "num_rewards", "_reset_idx", "step"]
    for name in ("load_managers", "setup_manager_visualizers", "_reset_idx", "step"):
        assert vars(made)[name].__qualname__ == PREFIX + name
    prop = vars(made)["num_rewards"]
    assert isinstance(prop, property) and prop.fset is None
    assert prop.fget.__qualname__ == PREFIX + "num_rewards"
    assert inspect.signature(prop.fget).return_annotation is int
    assert str(inspect.signature(made.step)) == "(self, action)"
    assert list(inspect.signature(made._reset_idx).parameters) == ["self", "env_ids"]


def test_made_class_takes_the_metaclass_of_its_base():
    class Meta(abc.ABCMeta):
        pass

    class Base(metaclass=Meta):
        pass

    made = QuillonManagerBasedRLEnv.wrap(Base)
    assert type(made) is Meta and made.__name__ == "Base"


@pytest.mark.parametrize("args", [(), (ManagerBasedRLEnv, ManagerBasedRLEnv)])
def test_wrap_takes_exactly_one_class(args):
    with pytest.raises(TypeError, match="wrap"):
        QuillonManagerBasedRLEnv.wrap(*args)


def test_wrap_makes_no_class_when_a_bridge_cannot_be_imported(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvo_engine.bridge.terminal_observation", None)
    with pytest.raises(ImportError):
        QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)


# -- load_managers -------------------------------------------------------------------------------------------------


def test_reward_groups_are_hidden_while_the_platform_builds_then_installed(fakes, calls, capsys):
    seen = []

    class Base(ManagerBasedRLEnv):
        def load_managers(self):
            seen.append(self.cfg.rewards)
            super().load_managers()

    cfg = tiny_env_cfg(rewards=three_groups(fakes))
    groups = cfg.rewards
    env = QuillonManagerBasedRLEnv.wrap(Base)(cfg)
    try:
        assert isinstance(seen[0], fakes.DummyRewardCfg)
        assert cfg.rewards is groups
        assert calls.names() == ["MultiPayoffdesk", "Watchboard"]
        assert calls[0][1] is groups and calls[0][2] is env
        assert calls[1][1] is None and calls[1][2] is env  # the configuration has no monitors
        assert isinstance(env.payoffdesk, fakes.MultiPayoffdesk) and env.num_rewards == 3
        assert env.reward_buf is env.payoffdesk._reward_buf  # one kind of buffer from construction on
        assert isinstance(env.observation_manager, ReferenceFrameObservationManager)
        assert isinstance(env.observation_manager.manager, ObservationManager)
        assert isinstance(env.watchboard, fakes.Watchboard)
        assert info_lines(capsys.readouterr().out) == [
            "[INFO] Multi-Reward Manager:  <fake reward groups>",
            "[INFO] Monitor Manager:  <fake monitors>",
        ]
    finally:
        env.close()


def test_ordinary_rewards_keep_the_platform_reward_manager(fakes, calls, capsys):
    cfg = tiny_env_cfg()
    rewards = cfg.rewards
    env = QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)(cfg)
    try:
        assert cfg.rewards is rewards
        assert type(env.payoffdesk) is RewardManager and env.payoffdesk.active_terms == ["joint_vel_l2"]
        assert env.num_rewards == 1  # the platform manager has no `num_rewards`
        assert calls.names() == ["Watchboard"]
        assert info_lines(capsys.readouterr().out) == ["[INFO] Monitor Manager:  <fake monitors>"]
    finally:
        env.close()


def test_num_rewards_reads_the_reward_manager():
    class Plain:
        pass

    env = QuillonManagerBasedRLEnv.wrap(Plain)()
    env.payoffdesk = NS(num_rewards=5)
    assert env.num_rewards == 5
    env.payoffdesk = NS()
    assert env.num_rewards == 1
    del env.payoffdesk
    with pytest.raises(AttributeError):
        env.num_rewards


def test_configured_monitors_reach_the_monitor_manager(fakes, calls):
    cfg = tiny_env_cfg()
    cfg.monitors = {"tracking": object()}
    monitors = cfg.monitors
    env = QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)(cfg)
    env.close()
    assert calls[-1][0] == "Watchboard" and calls[-1][1] is monitors


def test_reading_monitors_absorbs_only_a_missing_attribute(fakes, calls):
    from isaaclab.envs import ManagerBasedRLEnvCfg

    class Cfg(ManagerBasedRLEnvCfg):
        @property
        def monitors(self):
            raise RuntimeError("monitors are unreadable")

    cfg = tiny_env_cfg()
    cfg.__class__ = Cfg
    with pytest.raises(RuntimeError, match="monitors are unreadable"):
        QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)(cfg)
    assert "Watchboard" not in calls.names()


def _failing_base_load(monkeypatch, error):
    class Base(ManagerBasedRLEnv):
        def load_managers(self):
            super().load_managers()
            raise error

    return Base


def _failing_scope(monkeypatch, error):
    import orvo_engine.motion_reference.observation_scope as scope

    def refuse(manager, env):
        raise error

    monkeypatch.setattr(scope, "ReferenceFrameObservationManager", refuse)
    return ManagerBasedRLEnv


@pytest.mark.parametrize("make_base", [_failing_base_load, _failing_scope], ids=["base_load_managers", "scope"])
def test_group_configuration_is_put_back_when_building_fails(make_base, monkeypatch, fakes, calls, capsys):
    # The configuration is shared by every environment of the compiled task: a failed build must not
    # leave the empty placeholder behind for the next one.
    error = ValueError("building failed")
    base = make_base(monkeypatch, error)
    cfg = tiny_env_cfg(rewards=three_groups(fakes))
    groups = cfg.rewards
    with pytest.raises(ValueError) as info:
        QuillonManagerBasedRLEnv.wrap(base)(cfg)
    assert info.value is error
    assert cfg.rewards is groups
    assert calls.names() == []  # neither manager was made
    assert info_lines(capsys.readouterr().out) == []


def test_a_failing_put_back_keeps_the_build_failure_as_its_context(monkeypatch, fakes, calls):
    error = ValueError("building failed")
    cfg = tiny_env_cfg(rewards=three_groups(fakes))
    groups = cfg.rewards

    class Refusing(type(cfg)):
        def __setattr__(self, name, value):
            if name == "rewards" and value is groups:
                raise RuntimeError("put back refused")
            super().__setattr__(name, value)

    cfg.__class__ = Refusing
    with pytest.raises(RuntimeError, match="put back refused") as info:
        QuillonManagerBasedRLEnv.wrap(_failing_base_load(monkeypatch, error))(cfg)
    assert info.value.__context__ is error


def test_monitor_visualizer_joins_the_platform_visualizers(fakes):
    env = QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)(tiny_env_cfg())
    try:
        visualizers = env.manager_visualizers
        assert list(visualizers) == ["action_manager", "observation_manager", "watchboard"]
        assert visualizers["watchboard"].manager is env.watchboard
        assert visualizers["observation_manager"].manager is not env.watchboard
    finally:
        env.close()
