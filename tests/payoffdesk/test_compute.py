"""The multi-group reward manager: groups, term preparation and compute."""
from __future__ import annotations

import functools
import random

import pytest
import torch

from isaaclab.managers import RewardManager, RewardTermCfg
from tests.fixtures.reward_env import NUM_ENVS, Counter, const, group, make_env, per_env

DT = 0.02
PRIVATE = ("_MultiPayoffdesk__group_term_names", "_MultiPayoffdesk__group_term_cfgs",
           "_MultiPayoffdesk__group_class_term_cfgs", "_MultiPayoffdesk__group_term_combine_methods")


def full(value):
    return torch.full((NUM_ENVS,), value, dtype=torch.float32)


@pytest.mark.parametrize("rewards", [
    {}, {"task": None}, {"task": group()}, {"task": group(a=None)}, {"task": {"combine_method": "prod"}},
])
def test_configuration_without_terms_gives_no_channels(pd, env, rewards):
    manager = pd.MultiPayoffdesk(rewards, env)
    assert isinstance(manager, RewardManager)
    assert manager.num_rewards == 0 and manager.active_terms == {} and manager.compute(DT) == {}


def test_private_group_mappings_live_under_their_mangled_names(pd, env):
    manager = pd.MultiPayoffdesk({"task": group(alive=const(1.0), combine_method="prod"),
                                  "idle": {"combine_method": "sum"}}, env)
    names, cfgs, class_cfgs, methods = (getattr(manager, name) for name in PRIVATE)
    assert names == {"task": ["alive"]} and manager.active_terms is names
    assert list(cfgs) == ["task"] and class_cfgs == {"task": []}
    assert methods == {"task": "prod", "idle": "sum"}       # recorded even without a channel
    assert all(not hasattr(type(manager), name) for name in ("_episode_sums", "_reward_buf"))


def test_sum_group_skips_zero_weights(pd, env):
    calls = []
    manager = pd.MultiPayoffdesk({"task": group(a=const(0.5, 2.0), b=const(1.0, 0.0, calls))}, env)
    for step in (1, 2):
        out = manager.compute(DT)
        assert torch.allclose(out["task"], full(0.02))
        assert torch.allclose(manager._episode_sums["task_a"], full(0.02 * step))
    assert torch.equal(manager._termwise_reward_buf["task"]["a"], full(1.0))
    assert torch.equal(manager._termwise_reward_buf["task"]["b"], full(0.0))
    assert torch.equal(manager._episode_sums["task_b"], full(0.0)) and calls == []


@pytest.mark.parametrize("terms, expected, sums", [
    ({"a": const(0.5, 2.0), "b": const(1.0, 0.0)}, 0.02, {"t_a": 0.02, "t_b": 0.0}),
    ({"a": const(1.0, 2.0), "b": const(1.0, 3.0)}, 0.12, {"t_a": 0.04, "t_b": 0.06}),
    ({"a": const(5.0, 0.0)}, DT, {"t_a": 0.0}),
])
def test_product_group_starts_at_dt_and_multiplies_weighted_values(pd, env, terms, expected, sums):
    manager = pd.MultiPayoffdesk({"t": group(**terms, combine_method="prod")}, env)
    assert torch.allclose(manager.compute(DT)["t"], full(expected))
    for key, value in sums.items():
        assert torch.allclose(manager._episode_sums[key], full(value))


def test_sum_group_of_zero_weights_is_zero(pd, env):
    manager = pd.MultiPayoffdesk({"t": group(a=const(5.0, 0.0))}, env)
    manager._reward_buf["t"].fill_(7.0)
    assert torch.equal(manager.compute(DT)["t"], full(0.0))


def test_unknown_combine_method_fails_every_compute(pd, env):
    manager = pd.MultiPayoffdesk({"ok": group(a=const(1.0)), "bad": group(a=const(1.0), combine_method="max")}, env)
    manager._reward_buf["ok"].fill_(7.0)
    for _ in range(2):
        with pytest.raises(ValueError) as err:
            manager.compute(DT)
        assert str(err.value) == "Invalid term combine method: max"
    assert torch.equal(manager._reward_buf["ok"], full(0.0))    # earlier groups were already reset


def test_combine_method_must_be_text(pd, env):
    with pytest.raises(AssertionError) as err:
        pd.MultiPayoffdesk({"task": group(a=const(1.0), combine_method=1)}, env)
    assert str(err.value) == "Configuration for the term 'combine_method' in group 'task' is not of type str."


def test_none_combine_method_means_sum(pd, env):
    manager = pd.MultiPayoffdesk({"task": group(a=const(3.0), combine_method=None)}, env)
    assert torch.allclose(manager.compute(DT)["task"], full(0.06))


def test_term_that_is_not_a_reward_term_configuration_is_refused(pd, env):
    with pytest.raises(TypeError) as err:
        pd.MultiPayoffdesk({"task": group(a=const(1.0), bonus=2.5)}, env)
    assert str(err.value) == ("Configuration for the term 'bonus' in group 'task' is not of type RewardTermCfg."
                              " Received: '<class 'float'>'.")


@pytest.mark.parametrize("top", [dict, group])
def test_groups_and_terms_follow_the_configuration_order(pd, env, top):
    manager = pd.MultiPayoffdesk(top(style=group(a=const(1.0), b=const(2.0)), task={"c": const(3.0)}), env)
    out = manager.compute(DT)
    assert list(out) == ["style", "task"] and manager.num_rewards == 2
    assert list(manager._episode_sums) == ["style_a", "style_b", "task_c"]
    assert list(manager._termwise_reward_buf) == ["style", "task"]
    assert list(manager._termwise_reward_buf["style"]) == ["a", "b"]


def test_terms_whose_joined_keys_coincide_are_refused(pd, env):
    with pytest.raises(ValueError) as err:
        pd.MultiPayoffdesk({"a_b": group(c=const(1.0)), "a": group(b_c=const(2.0))}, env)
    assert str(err.value) == ("Reward term 'c' in group 'a_b' and reward term 'b_c' in group 'a' share the"
                              " episode-sum key 'a_b_c'.")


def test_compute_writes_the_same_buffers_in_place(pd, env):
    manager = pd.MultiPayoffdesk({"task": group(a=const(1.0))}, env)
    first = manager.compute(DT)
    tensor = first["task"]
    manager.get_term_cfg("a").weight = 4.0                  # configuration changes apply to the next step
    second = manager.compute(DT)
    assert second is first is manager._reward_buf and second["task"] is tensor
    assert torch.allclose(tensor, full(0.08))


def test_term_functions_get_the_environment_and_their_params(pd, env):
    seen = []

    def scaled(env_arg, scale, offset=0.0):
        seen.append(env_arg)
        return torch.full((env_arg.num_envs,), scale + offset)

    manager = pd.MultiPayoffdesk({"t": group(a=RewardTermCfg(func=scaled, weight=1.0, params={"scale": 2.0}))}, env)
    assert torch.allclose(manager.compute(DT)["t"], full(0.04)) and seen == [env]


class CallableTerm:
    def __call__(self, env):
        return torch.ones(env.num_envs)


@pytest.mark.parametrize("func", [const(1.0).func, CallableTerm(), functools.partial(CallableTerm())],
                         ids=["function", "instance", "partial"])
def test_term_with_params_none_fails_the_call_as_the_host_words_it(pd, env, func):
    manager = pd.MultiPayoffdesk({"t": group(a=RewardTermCfg(func=func, weight=1.0, params={}))}, env)
    manager.get_term_cfg("a").params = None
    with pytest.raises(TypeError) as host:
        func(env, **None)
    with pytest.raises(TypeError) as ours:
        manager.compute(DT)
    assert str(ours.value) == str(host.value)


def test_class_based_terms_are_built_and_kept_apart(pd, env):
    journal = []
    manager = pd.MultiPayoffdesk({"t": group(plain=const(1.0),
                                             counted=RewardTermCfg(func=Counter, weight=1.0,
                                                                   params={"journal": journal}))}, env)
    class_cfgs = getattr(manager, PRIVATE[2])["t"]
    assert len(class_cfgs) == 1 and isinstance(class_cfgs[0].func, Counter)
    assert torch.allclose(manager.compute(DT)["t"], full(0.04))


def test_resolution_errors_end_the_construction(pd, env):
    with pytest.raises(ValueError, match="expects mandatory parameters"):
        pd.MultiPayoffdesk({"t": group(a=RewardTermCfg(func=lambda env, k: env, weight=1.0))}, env)


def reference_compute(groups, env, dt, sums):
    """The reward of each group as a straightforward loop would compute it."""
    out = {}
    for name, terms in groups.items():
        method = terms.get("combine_method", "sum")
        buf = torch.full((env.num_envs,), dt if method == "prod" else 0.0)
        for term_name, cfg in terms.items():
            if term_name == "combine_method" or cfg.weight == 0:
                continue
            value = cfg.func(env, **cfg.params) * cfg.weight
            if method == "prod":
                buf *= value
            else:
                buf += value * dt
            sums[f"{name}_{term_name}"] += value * dt
        out[name] = buf
    return out


@pytest.mark.parametrize("seed", range(3))
def test_compute_matches_a_straightforward_loop_exactly(pd, seed):
    rng = random.Random(seed)
    env = make_env()
    groups = {}
    for g in range(3):
        terms = {f"t{i}": per_env([rng.uniform(-2, 2) for _ in range(NUM_ENVS)], weight=rng.choice([0.0, 0.5, -1.5, 2]))
                 for i in range(rng.randint(1, 4))}
        if rng.random() < 0.5:
            terms["combine_method"] = "prod"
        groups[f"g{g}"] = terms
    manager = pd.MultiPayoffdesk({k: dict(v) for k, v in groups.items()}, env)
    sums = {key: torch.zeros(NUM_ENVS) for key in manager._episode_sums}
    for _ in range(3):
        expected = reference_compute(groups, env, DT, sums)
        out = manager.compute(DT)
        assert all(torch.equal(out[k], expected[k]) for k in expected)
    assert all(torch.equal(manager._episode_sums[k], sums[k]) for k in sums)


def test_buffers_are_float32_zeros_on_the_environment_device(pd, env):
    manager = pd.MultiPayoffdesk({"task": group(a=const(1.0))}, env)
    for tensor in (manager._reward_buf["task"], manager._episode_sums["task_a"],
                   manager._termwise_reward_buf["task"]["a"]):
        assert tensor.dtype == torch.float32 and tensor.device.type == "cpu" and torch.equal(tensor, full(0.0))


def test_manager_computes_on_the_platform_environment(pd):
    """Terms with scene selectors, resolved by the platform against the stand-in scene."""
    from isaaclab.envs import ManagerBasedRLEnv
    from isaaclab.managers import SceneEntityCfg
    from tests.fixtures.tiny_env import ROBOT, joint_vel_l2, tiny_env_cfg

    env = ManagerBasedRLEnv(tiny_env_cfg(num_envs=2))
    try:
        term = RewardTermCfg(func=joint_vel_l2, weight=-1.0, params={"asset_cfg": SceneEntityCfg(ROBOT)})
        manager = pd.MultiPayoffdesk({"task": group(vel=term)}, env)
        env.scene[ROBOT].data.joint_vel[:] = 1.0
        out = manager.compute(env.step_dt)
        assert torch.allclose(out["task"], torch.full((2,), -3.0 * env.step_dt))
    finally:
        env.close()
