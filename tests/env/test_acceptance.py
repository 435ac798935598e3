"""End to end: a stand-in environment made by `wrap`, with the real monitor and multi-group reward
managers, reward groups, a monitor term and the randomly delayed joint-position action, stepped through
an episode end under the framework's lifecycle service."""
from __future__ import annotations

import types

import torch

from isaaclab.envs import ManagerBasedRLEnv
from isaaclab.managers import RewardTermCfg, SceneEntityCfg
from orvo_engine.bridge.terminal_observation import configure_terminal_observations
from orvo_engine.lifecycle import attach_lifecycle
from orvo_engine.motion_reference.observation_scope import ReferenceFrameObservationManager
from orvo_engine_isaacsim.actions import RandomlyDelayedJointPositionAction, RandomlyDelayedJointPositionActionCfg
from orvo_engine_isaacsim.env import QuillonManagerBasedRLEnv
from orvo_engine_isaacsim.payoffdesk import MultiPayoffdesk
from orvo_engine_isaacsim.payoffdesk_cfg import MultiRewardCfg
from orvo_engine_isaacsim.watchboard import MonitorTerm, MonitorTermCfg, Watchboard
from tests.fixtures.tiny_env import ROBOT, alive, joint_vel_l2, lifecycle_spec, tiny_env_cfg

NS = types.SimpleNamespace
NUM_ENVS = 4


class JointSpeed(MonitorTerm):
    """Mean joint speed per step; the episode's peak speed at reset."""

    def __init__(self, cfg, env):
        super().__init__(cfg, env)
        self._asset = env.scene[cfg.params["asset_cfg"].name]
        self._episodic_peak = torch.zeros(env.num_envs)
        self._speed = torch.zeros(env.num_envs)
        self._latched = 0.0

    def update(self, *args, dt, **kwargs):
        self._speed = self._asset.data.joint_vel.abs().max(dim=1).values
        self._episodic_peak = torch.maximum(self._episodic_peak, self._speed)

    def reset_idx(self, env_ids):
        self._latched = float(self._episodic_peak[env_ids].mean())
        self._episodic_peak[env_ids] = 0.0

    def get_log(self, is_episode=False):
        return {"peak": self._latched} if is_episode else {"mean": float(self._speed.mean())}


def make_cfg():
    robot = SceneEntityCfg(ROBOT)
    rewards = MultiRewardCfg()
    rewards.task = NS(alive=RewardTermCfg(func=alive, weight=1.0))
    rewards.regularization = NS(joint_vel_l2=RewardTermCfg(func=joint_vel_l2, weight=-0.01,
                                                           params={"asset_cfg": robot}))
    action = RandomlyDelayedJointPositionActionCfg(asset_name=ROBOT, joint_names=[".*"], use_default_offset=False,
                                                   delay_min_lag=0, delay_max_lag=2)
    cfg = tiny_env_cfg(num_envs=NUM_ENVS, rewards=rewards, actions=NS(joint_pos=action))
    cfg.monitors = {"joint_speed": MonitorTermCfg(func=JointSpeed, params={"asset_cfg": robot})}
    return cfg


def test_wrapped_environment_steps_through_an_episode_end_with_real_managers(capsys):
    cfg = make_cfg()
    groups = cfg.rewards
    env = QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv)(cfg)
    try:
        # managers installed, the group configuration back in place, both managers announced in order
        assert cfg.rewards is groups
        assert isinstance(env.payoffdesk, MultiPayoffdesk) and env.num_rewards == 2
        assert isinstance(env.watchboard, Watchboard)
        assert isinstance(env.observation_manager, ReferenceFrameObservationManager)
        assert env.manager_visualizers["watchboard"].manager is env.watchboard
        out = capsys.readouterr().out
        reward_line = f"[INFO] Multi-Reward Manager:  {env.payoffdesk}\n"
        monitor_line = f"[INFO] Monitor Manager:  {env.watchboard}\n"
        assert "Active Reward Group Terms" in reward_line and "Active Monitor Terms" in monitor_line
        assert reward_line in out and monitor_line in out
        assert out.index(reward_line) < out.index(monitor_line)

        action_term = env.action_manager.get_term("joint_pos")
        assert isinstance(action_term, RandomlyDelayedJointPositionAction)
        assert env.scene[ROBOT].data.encoder_bias.shape == (NUM_ENVS, 3)

        lifecycle = attach_lifecycle(env, lifecycle_spec(cfg), engine="isaacsim")
        configure_terminal_observations(env, ["policy"])
        episode = env.max_episode_length
        for step in range(1, episode + 1):
            obs, rewards, terminated, truncated, extras = env.step(torch.full((NUM_ENVS, 3), 0.3))
            assert list(rewards) == ["task", "regularization"]
            assert rewards["task"].shape == (NUM_ENVS,)
            assert set(extras["step"]) == {"Step_Monitor/joint_speed_mean"}
            assert env._terminal_observation_step is False
            if step < episode:
                assert "log" not in extras
                assert action_term._delay_valid_steps.tolist() == [min(2 * step, 2)] * NUM_ENVS

        # the last step timed every environment out and reset it inside the platform step
        assert truncated.all()
        log = extras["log"]
        assert "Episode_Monitor/joint_speed_peak" in log and log["Episode_Monitor/joint_speed_peak"] > 0.0
        assert any(key.startswith("Episode_Reward/task_alive") for key in log)
        assert any(key.startswith("Episode_Reward/regularization_joint_vel_l2") for key in log)
        assert extras["terminal_observations"]["policy"].shape == (NUM_ENVS, 3)
        assert action_term._delay_valid_steps.tolist() == [0] * NUM_ENVS  # the action forgot its history

        names = lifecycle.call_names()
        assert names == ["before_step", "after_step"] * (episode - 1) + ["before_step", "on_reset", "after_step"]
        assert lifecycle.calls[-2][1].tolist() == list(range(NUM_ENVS))
        assert lifecycle.steps_completed == episode and lifecycle.steps_cancelled == 0
    finally:
        env.close()
