"""Stepping, resetting and observing through the wrapper; observation layout; reward columns."""
import pytest
import torch

from tests.fixtures.tiny_env import bare_env_fixture

from .conftest import Cfg, FakeObservationManager, Recorder, manager_env

E = 3


def _step_env(obs=None, reward=None, terminated=None, truncated=None, extras=None, **attrs):
    env = manager_env(((2,),), **attrs)
    env.step_result = (
        {"policy": torch.ones(E, 2)} if obs is None else obs,
        torch.arange(E, dtype=torch.float32) if reward is None else reward,
        torch.zeros(E, dtype=torch.bool) if terminated is None else terminated,
        torch.zeros(E, dtype=torch.bool) if truncated is None else truncated,
        {} if extras is None else extras,
    )
    return env


def test_step_flattens_groups_stacks_rewards_and_records_the_transition(Wrapper):
    pose = torch.arange(E * 12, dtype=torch.float32).reshape(E, 3, 4)
    speed = -torch.arange(E * 2, dtype=torch.float32).reshape(E, 2)
    critic = torch.rand(E, 5)
    env = _step_env(obs={"policy": {"pose": pose, "speed": speed}, "critic": critic},
                    reward={"A": torch.tensor([1.0, 2.0, 3.0]), "B": torch.tensor([4.0, 5.0, 6.0])},
                    terminated=torch.tensor([True, False, False]), truncated=torch.tensor([False, True, False]))
    wrapper = Wrapper(env)
    actions = torch.zeros(E, 3)
    obs, rewards, dones, extras = wrapper.step(actions)

    assert obs.shape == (E, 14)
    assert torch.equal(obs[:, :12], pose.reshape(E, 12)) and torch.equal(obs[:, 12:], speed)
    assert extras["observations"]["critic"] is critic and extras["observations"]["policy"] is obs
    assert rewards.shape == (E, 2) and torch.equal(rewards, torch.tensor([[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]]))
    assert dones.dtype == torch.long and dones.tolist() == [1, 1, 0]
    assert extras is env.step_result[4]
    (record,) = env.lifecycle.transitions
    assert list(record) == ["actions", "observations", "rewards", "dones", "timeouts"]
    assert record["actions"] is actions and record["observations"] is obs
    assert record["rewards"] is rewards and record["dones"] is dones
    assert record["timeouts"] is env.step_result[3]


def test_single_reward_becomes_one_column(Wrapper):
    _, rewards, _, _ = Wrapper(_step_env()).step(torch.zeros(E, 3))
    assert rewards.shape == (E, 1) and rewards[:, 0].tolist() == [0.0, 1.0, 2.0]


def test_tensor_group_passes_through_as_the_same_object(Wrapper):
    policy = torch.rand(E, 4)
    obs, _, _, extras = Wrapper(_step_env(obs={"policy": policy})).step(torch.zeros(E, 3))
    assert obs is policy and extras["observations"]["policy"] is policy


@pytest.mark.parametrize("finite, env_entry, expected", [
    (False, None, "truncated"),
    (True, None, None),
    (True, "own", "own"),
])
def test_time_outs_only_for_infinite_horizons(Wrapper, finite, env_entry, expected):
    truncated = torch.tensor([0, 1, 0], dtype=torch.uint8)
    extras = {} if env_entry is None else {"time_outs": env_entry}
    env = _step_env(truncated=truncated, extras=extras, cfg=Cfg(is_finite_horizon=finite))
    _, _, _, out = Wrapper(env).step(torch.zeros(E, 3))
    timeouts = env.lifecycle.transitions[0]["timeouts"]
    if expected == "truncated":
        assert out["time_outs"] is truncated and timeouts is truncated
    elif expected is None:
        assert "time_outs" not in out and timeouts is None
    else:
        assert out["time_outs"] == "own" and timeouts == "own"


def test_terminal_observations_are_flattened_only_when_present(Wrapper):
    env = _step_env()
    wrapper = Wrapper(env)
    _, _, _, extras = wrapper.step(torch.zeros(E, 3))
    assert "terminal_observations" not in extras
    env.step_result[4]["terminal_observations"] = {"policy": {"a": torch.ones(1, 2, 2), "b": torch.zeros(1, 1)}}
    _, _, _, extras = wrapper.step(torch.zeros(E, 3))
    assert extras["terminal_observations"]["policy"].tolist() == [[1.0, 1.0, 1.0, 1.0, 0.0]]


def test_missing_lifecycle_fails_before_the_environment_steps(Wrapper):
    env = _step_env()
    wrapper = Wrapper(env)
    del env.lifecycle
    with pytest.raises(AttributeError):
        wrapper.step(torch.zeros(E, 3))
    assert [c[0] for c in env.calls] == ["reset"]


def test_missing_lifecycle_leaves_a_stand_in_environment_where_it_was(Wrapper, bare_env):
    wrapper = Wrapper(bare_env)
    del bare_env.lifecycle
    before = (bare_env.common_step_counter, bare_env.episode_length_buf.clone())
    with pytest.raises(AttributeError):
        wrapper.step(torch.zeros(bare_env.num_envs, 3))
    assert bare_env.common_step_counter == before[0] and torch.equal(bare_env.episode_length_buf, before[1])


@pytest.mark.parametrize("result", [(1, 2, 3, 4), (1, 2, 3, 4, 5, 6)], ids=["four", "six"])
def test_step_result_of_another_length_is_a_value_error(Wrapper, result):
    env = _step_env()
    wrapper = Wrapper(env)
    env.step_result = result
    with pytest.raises(ValueError, match="values to unpack"):
        wrapper.step(torch.zeros(E, 3))
    assert env.lifecycle.transitions == []


def test_missing_policy_group_fails_after_extras_and_before_recording(Wrapper):
    env = _step_env(obs={"critic": torch.ones(E, 1)})
    with pytest.raises(KeyError):
        Wrapper(env).step(torch.zeros(E, 3))
    assert "observations" in env.step_result[4] and "time_outs" in env.step_result[4]
    assert env.lifecycle.transitions == []


def test_empty_group_or_reward_mapping_is_refused_by_torch(Wrapper):
    # The tensor library's own refusal (its kind varies between releases).
    with pytest.raises((RuntimeError, ValueError), match="non-empty|empty"):
        Wrapper(_step_env(obs={"policy": {}})).step(torch.zeros(E, 3))
    with pytest.raises((RuntimeError, ValueError), match="non-empty|empty"):
        Wrapper(_step_env(reward={})).step(torch.zeros(E, 3))


def test_reset_returns_only_the_flattened_observations(Wrapper):
    env = manager_env()
    env.reset_result = ({"policy": {"a": torch.ones(2, 2)}, "critic": torch.zeros(2, 1)}, {"log": {"x": 1}})
    wrapper = Wrapper(env)
    obs, extras = wrapper.reset()
    assert obs.shape == (2, 2) and list(extras) == ["observations"]
    assert list(extras["observations"]) == ["policy", "critic"]
    assert [c for c in env.calls if c[0] == "reset"][-1] == ("reset", (), {})
    env.reset_result = (1, 2, 3)
    with pytest.raises(ValueError, match="values to unpack"):
        wrapper.reset()


def test_get_observations_reads_the_manager_or_the_direct_hook(Wrapper):
    pack = {"policy": {"a": torch.ones(2, 1), "b": torch.zeros(2, 2)}}
    env = manager_env(observation_manager=FakeObservationManager({"policy": ["a", "b"]}, {"policy": [(1,), (2,)]},
                                                                 pack=pack))
    obs, extras = Wrapper(env).get_observations()
    assert obs.tolist() == [[1.0, 0.0, 0.0]] * 2 and list(extras) == ["observations"]

    policy = torch.rand(2, 5)
    del env.observation_manager
    env._get_observations = lambda: {"policy": policy}
    env.single_observation_space = {"policy": None}
    wrapper = Wrapper.__new__(Wrapper)
    wrapper.env = env
    obs, extras = wrapper.get_observations()
    assert obs is policy and extras == {"observations": {"policy": policy}}
    assert [c[0] for c in env.calls if c[0] != "reset"] == []


def test_num_rewards_reads_the_environment_each_time(Wrapper):
    env = manager_env()
    wrapper = Wrapper(env)
    assert wrapper.num_rewards == 1
    env.num_rewards = 3
    assert wrapper.num_rewards == 3


def test_observation_layout(Wrapper):
    manager = FakeObservationManager({"policy": ["a", "b", "c"], "critic": ["x"]},
                                     {"policy": [(3,), (2, 4)], "critic": [(5,)]})
    wrapper = Wrapper(manager_env(observation_manager=manager))
    assert wrapper.get_obs_segments() == {"a": (3,), "b": (2, 4)}
    assert wrapper.get_obs_segments("critic") == {"x": (5,)}
    assert wrapper.get_obs_segments()["a"] is manager.group_obs_term_dim["policy"][0]
    assert list(wrapper.get_obs_format()) == ["policy", "critic"]
    assert wrapper._get_obs_segments(["a", "b", "a"], [(1,), (2,), (3,)]) == {"a": (3,), "b": (2,)}
    assert list(wrapper._get_obs_segments(["a", "b", "a"], [(1,), (2,), (3,)])) == ["a", "b"]
    with pytest.raises(KeyError):
        wrapper.get_obs_segments("missing")


def test_obs_format_uses_a_subclass_segments(Wrapper):
    Sub = type("Sub", (Wrapper,), {"get_obs_segments": lambda self, group_name="policy": group_name.upper()})
    manager = FakeObservationManager({"policy": ["a"], "critic": ["x"]}, {"policy": [(1,)], "critic": [(1,)]})
    assert Sub(manager_env(observation_manager=manager)).get_obs_format() == {"policy": "POLICY", "critic": "CRITIC"}


@pytest.mark.parametrize("groups", [["policy", "critic"], ("policy", "critic"), iter(["policy", "critic"])],
                         ids=["list", "tuple", "iterator"])
def test_configure_terminal_observations_passes_the_bare_env_and_a_tuple(Wrapper, monkeypatch, groups):
    import orvo_engine.bridge.terminal_observation as bridge

    seen = []
    monkeypatch.setattr(bridge, "configure_terminal_observations", lambda env, names: seen.append((env, names)) or 5)
    env = manager_env()
    assert Wrapper(env).configure_terminal_observations(groups) is None
    assert seen == [(env, ("policy", "critic"))]
    if isinstance(groups, tuple):
        assert seen[0][1] is groups


@pytest.mark.parametrize("groups", ["policy", b"policy"])
def test_configure_terminal_observations_refuses_a_bare_text(Wrapper, monkeypatch, groups):
    import orvo_engine.bridge.terminal_observation as bridge

    seen = []
    monkeypatch.setattr(bridge, "configure_terminal_observations", lambda env, names: seen.append(names))
    with pytest.raises(TypeError) as info:
        Wrapper(manager_env()).configure_terminal_observations(groups)
    assert str(info.value) == ("configure_terminal_observations() takes a sequence of group names, not a single text "
                               f"{groups!r}; pass ({groups!r},) for one group.")
    assert seen == []


def test_stand_in_environment_steps_through_the_wrapper(Wrapper, bare_env):
    wrapper = Wrapper(bare_env)
    wrapper.configure_terminal_observations(["policy"])
    n = bare_env.num_envs
    for _ in range(bare_env.max_episode_length):
        obs, rewards, dones, extras = wrapper.step(torch.rand(n, wrapper.num_actions))
    assert obs.shape == (n, wrapper.num_obs) and rewards.shape == (n, 1) and dones.dtype == torch.long
    assert dones.tolist() == [1] * n and extras["time_outs"].all()
    assert bare_env.lifecycle.transitions == bare_env.max_episode_length
    assert bare_env.lifecycle.last_transition["dones"] is dones
    assert set(extras["log"]) >= {"Episode_Reward/joint_vel_l2"}


bare_env = bare_env_fixture(num_envs=4)
