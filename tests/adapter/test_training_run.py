"""The tiny portable task compiled, created and stepped for training, end to end, with every
neighbour real: term registry, environment class, reward and monitor managers, monitor terms,
snapshot provider, overflow guard and wrapper."""
import pytest
import torch

from tests.fixtures.tiny_task import tiny_task

NUM_ENVS = 6
MONITORS = {"reward_sum": {"kind": "RewardSumMonitorTerm"}}


@pytest.fixture(autouse=True)
def _entity_binding():
    from orvo_engine_isaacsim import plugin

    plugin.register()


@pytest.fixture(params=["single", "multi"])
def run(request, Adapter):
    spec = tiny_task(profile={"payoffdesk": request.param}, action_params={"delay_range": (1, 3)},
                     monitors=MONITORS, episode_length_s=0.2)
    task = Adapter().compile(spec, num_envs=NUM_ENVS, device="cpu")
    env = task.env_factory()
    wrapper = Adapter.wrap_for_rl(env)
    yield request.param, env, wrapper
    wrapper.close()


def test_wrapped_environment_steps_with_reward_columns_and_extras(run):
    manager, env, wrapper = run
    groups = ["task", "regularization"] if manager == "multi" else None
    assert (wrapper.num_envs, wrapper.num_actions, wrapper.num_obs, wrapper.num_critic_obs) == (NUM_ENVS, 3, 12, 6)
    assert wrapper.num_rewards == (2 if groups else 1)

    obs, extras = wrapper.get_observations()
    assert obs.shape == (NUM_ENVS, 12) and list(extras) == ["observations"]
    torch.manual_seed(0)
    seen_log = {}
    for step in range(wrapper.max_episode_length):
        obs, rewards, dones, extras = wrapper.step(torch.rand(NUM_ENVS, 3) * 2 - 1)
        assert obs.shape == (NUM_ENVS, 12) and obs.dtype == torch.float32
        assert rewards.shape == (NUM_ENVS, wrapper.num_rewards) and rewards.dtype == torch.float32
        assert dones.shape == (NUM_ENVS,) and dones.dtype == torch.int64
        seen_log.update(extras.get("log", {}))
        reward_buf = env.reward_buf
        if groups:
            for column, group in enumerate(groups):
                assert torch.equal(rewards[:, column], reward_buf[group])
        else:
            assert torch.equal(rewards[:, 0], reward_buf)

    assert dones.tolist() == [1] * NUM_ENVS and extras["time_outs"].all()
    observations = extras["observations"]
    assert list(observations) == ["policy", "critic"] and observations["policy"] is obs
    assert observations["critic"].shape == (NUM_ENVS, 6)
    if groups:
        assert {"Episode_Reward/task_tracking/sum", "Episode_Reward/regularization_joint_vel_l2/sum"} <= set(seen_log)
        assert set(extras["step"]) == {"Step_Monitor/reward_sum_task", "Step_Monitor/reward_sum_regularization"}
    else:
        assert {"Episode_Reward/tracking", "Episode_Reward/joint_vel_l2"} <= set(seen_log)
        assert set(extras["step"]) == {"Step_Monitor/reward_sum_rewards"}
    assert env.lifecycle.transitions == wrapper.max_episode_length
    assert env.lifecycle.last_transition["rewards"] is rewards
    assert type(env.lifecycle.provider).__name__ == "IsaacSimSnapshotProvider"


def test_terminal_observations_reach_the_runner_flattened(run):
    _, env, wrapper = run
    wrapper.configure_terminal_observations(["policy", "critic"])
    for _ in range(wrapper.max_episode_length):
        _, _, dones, extras = wrapper.step(torch.zeros(NUM_ENVS, 3))
    terminal = extras["terminal_observations"]
    assert dones.all() and terminal["policy"].shape == (NUM_ENVS, 12) and terminal["critic"].shape == (NUM_ENVS, 6)
