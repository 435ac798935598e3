"""Construction of the wrapper: kind check, sizes read once, one reset, pass-throughs."""
import gymnasium as gym
import numpy as np
import pytest
import torch
from orvo_engine.diagnostics.contact_overflow import attach_overflow_guard

from .conftest import Cfg, FakeDirectEnv, FakeManagerEnv, FakeObservationManager, manager_env

FIELDS = ("env", "num_envs", "device", "max_episode_length", "num_actions", "num_obs", "num_critic_obs")


def test_environment_of_another_kind_is_rejected_naming_the_guard_type(Wrapper):
    plain = type("Plain", (), {"unwrapped": property(lambda self: self), "reset": lambda self: None})()
    guard = attach_overflow_guard(plain)
    with pytest.raises(ValueError) as info:
        Wrapper(guard)
    assert str(info.value) == ("The environment must be inherited from ManagerBasedRLEnv or DirectRLEnv. "
                               f"Environment type: {type(guard)}")


def test_rejected_environment_leaves_nothing_stored_and_is_not_reset(Wrapper):
    calls = []
    plain = type("Plain", (), {"unwrapped": None, "reset": lambda self: calls.append("reset")})()
    wrapper = Wrapper.__new__(Wrapper)
    with pytest.raises(ValueError):
        wrapper.__init__(plain)
    assert vars(wrapper) == {} and calls == []


def test_a_module_global_taken_away_fails_as_a_missing_python_global(trainshell, Wrapper, monkeypatch):
    monkeypatch.delattr(trainshell, "DirectRLEnv")
    plain = type("Plain", (), {"unwrapped": None, "reset": lambda self: None})()
    with pytest.raises(NameError, match="^name 'DirectRLEnv' is not defined$"):
        Wrapper(plain)


def test_environment_without_unwrapped_is_an_attribute_error(Wrapper):
    with pytest.raises(AttributeError):
        Wrapper(object())


@pytest.mark.parametrize(
    "policy_dims, expected",
    [(((3,), (2, 4)), 11), ((), 0), (((),), 1), (((2, 3, 4),), 24)],
    ids=["two-terms", "no-terms", "scalar-term", "image-term"],
)
def test_policy_width_is_the_sum_of_term_shape_products(Wrapper, policy_dims, expected):
    wrapper = Wrapper(manager_env(policy_dims))
    assert wrapper.num_obs == expected and type(wrapper.num_obs) is int


def test_sizes_of_a_manager_based_environment(Wrapper):
    env = manager_env(((3,),), critic_dims=((2,), (5,)), actions=7, num_envs=6, device="cpu", max_episode_length=42)
    wrapper = Wrapper(env)
    assert (wrapper.num_envs, wrapper.device, wrapper.max_episode_length) == (6, "cpu", 42)
    assert (wrapper.num_actions, wrapper.num_obs, wrapper.num_critic_obs) == (7, 3, 7)


def test_no_critic_group_and_no_state_count_gives_none(Wrapper):
    assert Wrapper(manager_env(((3,),))).num_critic_obs is None


def test_manager_based_environment_without_critic_group_falls_back_to_its_observation_space(Wrapper):
    env = manager_env(((3,),), num_states=4,
                      single_observation_space=gym.spaces.Dict({"critic": gym.spaces.Box(-1, 1, (4, 2))}))
    assert Wrapper(env).num_critic_obs == 8


def _direct(**attrs):
    attrs.setdefault("single_action_space", gym.spaces.Box(-1, 1, (2, 3)))
    attrs.setdefault("lifecycle", None)
    return FakeDirectEnv(**attrs)


def test_direct_environment_sizes_from_its_spaces(Wrapper):
    space = gym.spaces.Dict({"policy": gym.spaces.Box(-np.inf, np.inf, (5,)),
                             "critic": gym.spaces.Box(-np.inf, np.inf, (2, 2))})
    wrapper = Wrapper(_direct(single_observation_space=space, num_states=4))
    assert (wrapper.num_actions, wrapper.num_obs, wrapper.num_critic_obs) == (6, 5, 4)


def test_direct_environment_critic_needs_a_state_count(Wrapper):
    space = gym.spaces.Dict({"policy": gym.spaces.Box(-1, 1, (5,)), "critic": gym.spaces.Box(-1, 1, (2,))})
    assert Wrapper(_direct(single_observation_space=space)).num_critic_obs is None


def test_direct_environment_without_critic_space_gives_none(Wrapper):
    space = gym.spaces.Dict({"policy": gym.spaces.Box(-1, 1, (5,))})
    assert Wrapper(_direct(single_observation_space=space, num_states=0)).num_critic_obs is None


def test_actions_and_observations_are_sized_independently(Wrapper):
    # An action manager but no observation manager, and the reverse.
    space = gym.spaces.Dict({"policy": gym.spaces.Box(-1, 1, (4,))})
    only_actions = FakeManagerEnv(action_manager=type("AM", (), {"total_action_dim": 9})(),
                                  single_observation_space=space)
    assert (Wrapper(only_actions).num_actions, Wrapper(only_actions).num_obs) == (9, 4)
    only_obs = FakeManagerEnv(observation_manager=FakeObservationManager({"policy": ["a"]}, {"policy": [(2,)]}),
                              single_action_space=gym.spaces.Box(-1, 1, (5,)))
    assert (Wrapper(only_obs).num_actions, Wrapper(only_obs).num_obs) == (5, 2)


def test_missing_policy_entry_fails_construction(Wrapper):
    env = manager_env(observation_manager=FakeObservationManager({}, {}))
    with pytest.raises(KeyError):
        Wrapper(env)
    assert env.calls == []


def test_construction_resets_the_given_object_once_after_storing_every_field(Wrapper):
    bare = manager_env(((3,),))
    guard = attach_overflow_guard(bare)
    wrapper = Wrapper.__new__(Wrapper)
    seen = []
    bare.on_reset = lambda: seen.append(tuple(name for name in FIELDS if name in vars(wrapper)))
    wrapper.__init__(guard)
    assert bare.calls == [("reset", (), {})]
    assert seen == [FIELDS]
    assert wrapper.env is guard and wrapper.unwrapped is bare


class _Space(gym.spaces.Box):
    pass


def test_pass_throughs_go_to_the_environment_or_the_bare_environment(Wrapper):
    bare = manager_env(((1,),), render_mode="rgb_array", observation_space=_Space(-1, 1, (1,)),
                       action_space=_Space(-1, 1, (2,)))
    wrapper = Wrapper(bare)
    assert wrapper.cfg is bare.cfg and wrapper.lifecycle is bare.lifecycle
    assert wrapper.render_mode == "rgb_array"
    assert wrapper.observation_space is bare.observation_space and wrapper.action_space is bare.action_space
    buf = torch.arange(2)
    wrapper.episode_length_buf = buf
    assert bare.episode_length_buf is buf and wrapper.episode_length_buf is buf
    assert wrapper.close() == "closed"


def test_seed_passes_minus_one_by_default(Wrapper):
    bare = manager_env()
    wrapper = Wrapper(bare)
    assert wrapper.seed() == 1234 and wrapper.seed(7) == 1234 and wrapper.seed(seed=3) == 1234
    assert [c[1] for c in bare.calls if c[0] == "seed"] == [(-1,), (7,), (3,)]


def test_lifecycle_has_no_default(Wrapper):
    bare = manager_env()
    del bare.lifecycle
    with pytest.raises(AttributeError):
        Wrapper(bare).lifecycle


def test_text_forms_and_class_name(Wrapper):
    wrapper = Wrapper(manager_env())
    assert str(wrapper) == repr(wrapper) == "<QuillonRlVecEnvWrapper<fake>>"
    assert Wrapper.class_name() == wrapper.class_name() == "QuillonRlVecEnvWrapper"
    Sub = type("Sub", (Wrapper,), {})
    assert Sub.class_name() == "Sub" and str(Sub(manager_env())) == "<Sub<fake>>"


def test_wrapper_is_a_vec_env_with_the_runners_interface(Wrapper):
    import inspect

    from quillon_rl.env import VecEnv

    assert issubclass(Wrapper, VecEnv)
    assert list(inspect.signature(Wrapper.__init__).parameters) == ["self", "env"]
    assert str(inspect.signature(Wrapper.seed)) == "(self, seed: int = -1) -> int"
    assert str(inspect.signature(Wrapper.get_obs_segments)) == "(self, group_name='policy')"
    with pytest.raises(TypeError):
        Wrapper(manager_env(), manager_env())
    with pytest.raises(TypeError):
        Wrapper(environment=manager_env())


def test_module_loads_no_other_extension_module(trainshell):
    from tests.fixtures.imports import load_report

    report = load_report("orvo_engine_isaacsim.trainshell", blocked=())
    assert report["error"] is None and report["extension_modules"] == []
