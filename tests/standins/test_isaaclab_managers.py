"""Stand-in isaaclab.managers: term resolution, selectors and the reward manager contract."""

import inspect
from types import SimpleNamespace

import pytest
import torch

from isaaclab.managers import (EventManager, EventTermCfg, ManagerBase, ManagerTermBase, ObservationGroupCfg,
                               ObservationManager, ObservationTermCfg, RewardManager, RewardTermCfg, SceneEntityCfg)
from isaaclab.utils import configclass
from isaaclab.utils.string import resolve_matching_names

NUM_ENVS = 3


class _Entity:
    joint_names = ["hip", "knee", "ankle"]
    body_names = ["base", "thigh", "shin", "foot"]

    def find_joints(self, names, preserve_order=False):
        return resolve_matching_names(names, self.joint_names, preserve_order)

    def find_bodies(self, names, preserve_order=False):
        return resolve_matching_names(names, self.body_names, preserve_order)


@pytest.fixture
def env():
    return SimpleNamespace(num_envs=NUM_ENVS, device="cpu", scene={"robot": _Entity()}, max_episode_length_s=2.0)


class _Manager(ManagerBase):
    """Resolves every entry of its mapping config with the given min_argc."""

    def __init__(self, cfg, env, min_argc=1):
        self.min_argc = min_argc
        super().__init__(cfg, env)

    def _prepare_terms(self):
        for name, term_cfg in self.cfg.items():
            self._resolve_common_term_cfg(name, term_cfg, min_argc=self.min_argc)


def _reward(env, asset_cfg, scale=1.0):
    return torch.full((env.num_envs,), scale)


def _reward_kwargs(env, **kwargs):
    return torch.ones(env.num_envs)


class _ClassTerm(ManagerTermBase):
    def __call__(self, env, asset_cfg):
        return torch.ones(env.num_envs)


class _MonitorLike(ManagerTermBase):
    """Defines no __call__: its params belong to no signature."""


@pytest.mark.parametrize(
    "func, params, ok",
    [
        (_reward, {"asset_cfg": None}, True),
        (_reward, {"asset_cfg": None, "scale": 2.0}, True),
        (_reward, {}, False),  # a mandatory parameter is missing
        (_reward, {"asset_cfg": None, "gain": 1.0}, False),  # not accepted
        (_reward_kwargs, {"anything": 1}, True),
        (_ClassTerm, {"asset_cfg": None}, True),
        (_ClassTerm, {"asset_cfg": None, "extra": 1}, False),
        (_MonitorLike, {"any": 1, "thing": 2}, True),
    ],
)
def test_signature_check(env, func, params, ok):
    cfg = RewardTermCfg(func=func, params=params, weight=1.0)
    if ok:
        _Manager({"term": cfg}, env)
        if isinstance(func, type):
            assert isinstance(cfg.func, func) and cfg.func.cfg is cfg and cfg.func._env is env
    else:
        with pytest.raises(ValueError, match="term"):
            _Manager({"term": cfg}, env)
        if isinstance(func, type):
            assert cfg.func is func  # a rejected class is never built


def test_signature_check_needs_an_inspectable_callable_and_min_argc(env):
    class Opaque:
        __signature__ = property(lambda self: (_ for _ in ()).throw(ValueError("no signature")))

        def __call__(self, *args, **kwargs):
            return None

    with pytest.raises(ValueError):
        _Manager({"t": RewardTermCfg(func=Opaque(), weight=1.0)}, env)
    with pytest.raises(ValueError):  # an event function must take (env, env_ids)
        _Manager({"t": EventTermCfg(func=lambda env: None, mode="reset")}, env, min_argc=2)
    with pytest.raises(TypeError, match="'t'"):
        _Manager({"t": None}, env)


def test_copied_signature_on_class_call_is_honoured(env):
    def portable_call(self, env, speed):
        return None

    class Wrapped(ManagerTermBase):
        def __call__(self, *args, **kwargs):
            return None

    Wrapped.__call__.__signature__ = inspect.signature(portable_call)
    _Manager({"t": RewardTermCfg(func=Wrapped, params={"speed": 1}, weight=1.0)}, env)
    with pytest.raises(ValueError):
        _Manager({"t": RewardTermCfg(func=Wrapped, params={"slow": 1}, weight=1.0)}, env)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, dict(joint_names=None, joint_ids=slice(None), body_names=None, body_ids=slice(None))),
        ({"joint_names": ["knee", "hip"]}, dict(joint_names=["hip", "knee"], joint_ids=[0, 1])),
        ({"joint_names": ["knee", "hip"], "preserve_order": True}, dict(joint_names=["knee", "hip"], joint_ids=[1, 0])),
        ({"joint_names": ".*"}, dict(joint_names=["hip", "knee", "ankle"], joint_ids=[0, 1, 2])),
        ({"body_ids": [3, 1]}, dict(body_names=["foot", "thigh"], body_ids=[3, 1])),
        ({"body_ids": 2}, dict(body_names=["shin"], body_ids=[2])),
        ({"joint_names": "knee", "joint_ids": [1]}, dict(joint_names=["knee"], joint_ids=[1])),
    ],
)
def test_scene_entity_resolve(env, kwargs, expected):
    selector = SceneEntityCfg("robot", **kwargs)
    assert selector.resolve(env.scene) is None
    for field, value in expected.items():
        assert getattr(selector, field) == value


def test_scene_entity_resolve_errors_and_resolution_through_params(env):
    with pytest.raises(ValueError):
        SceneEntityCfg("robot", joint_names="knee", joint_ids=[0]).resolve(env.scene)
    with pytest.raises(KeyError):
        _Manager({"t": RewardTermCfg(func=_reward, params={"asset_cfg": SceneEntityCfg("ghost")}, weight=1.0)}, env)
    selector = SceneEntityCfg(name="robot", body_names="foot")
    _Manager({"t": RewardTermCfg(func=_reward, params={"asset_cfg": selector}, weight=1.0)}, env)
    assert selector.body_ids == [3]


def test_reward_manager_compute_in_place_reset_log_and_empty_configs(env):
    @configclass
    class Rewards:
        alive = RewardTermCfg(func=_reward, params={"asset_cfg": SceneEntityCfg("robot"), "scale": 2.0}, weight=0.5)
        off = RewardTermCfg(func=_reward_kwargs, weight=0.0)

    manager = RewardManager(Rewards(), env)
    buf = manager._reward_buf
    for _ in range(3):
        out = manager.compute(dt=0.1)
    assert out is buf
    torch.testing.assert_close(buf, torch.full((NUM_ENVS,), 0.1))
    log = manager.reset(env_ids=[0])
    torch.testing.assert_close(log["Episode_Reward/alive"], torch.tensor(0.3 / 2.0))
    assert manager._episode_sums["alive"][0] == 0.0 and manager._episode_sums["alive"][1] > 0.0
    assert manager._episode_sums["off"].sum() == 0.0

    @configclass
    class NoTerms:
        pass

    empty = RewardManager(NoTerms(), env)
    assert empty.active_terms == [] and empty.compute(dt=0.1).shape == (NUM_ENVS,)

    class OwnStructures(RewardManager):
        def _prepare_terms(self):
            self.groups = {"task": []}

    assert OwnStructures(NoTerms(), env).groups == {"task": []}


def test_observation_history_restarts_after_reset(env):
    counter = {"value": 0.0}

    def ramp_func(env):
        counter["value"] += 1.0
        return torch.full((env.num_envs, 1), counter["value"])

    @configclass
    class Policy(ObservationGroupCfg):
        ramp = ObservationTermCfg(func=ramp_func, history_length=3)

    @configclass
    class Observations:
        policy = Policy()

    manager = ObservationManager(Observations(), env)
    assert manager.group_obs_dim["policy"] == (3,)
    manager.compute()
    obs = manager.compute()["policy"]
    assert obs[0].tolist() == [counter["value"] - 1] * 2 + [counter["value"]]
    manager.reset(env_ids=[1])
    peek = manager.compute_group("policy", update_history=False)  # observing without pushing a frame
    assert peek[1].tolist() == [counter["value"]] * 3 and peek[0].tolist() == [2.0, 3.0, counter["value"]]
    obs = manager.compute()["policy"]
    assert obs[1].tolist() == [counter["value"]] * 3 and obs[0].tolist() == [2.0, 3.0, counter["value"]]


def test_event_intervals_fire_per_environment(env):
    calls = []
    torch.manual_seed(0)
    manager = EventManager({"push": EventTermCfg(func=lambda env, env_ids: calls.append(env_ids.tolist()),
                                                 mode="interval", interval_range_s=(0.2, 0.2))}, env)
    assert manager.available_modes == ["interval"]
    manager.apply(mode="interval", dt=0.1)
    assert calls == []
    manager.apply(mode="interval", dt=0.1)
    assert calls == [[0, 1, 2]]
    manager.apply(mode="startup")  # no term in this mode: nothing happens
