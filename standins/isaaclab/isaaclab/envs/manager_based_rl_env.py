"""The manager-based RL environment: adds commands, terminations, rewards and curriculum to the base."""

from __future__ import annotations

import math

import gymnasium as gym
import numpy as np
import torch

from .manager_based_env import ManagerBasedEnv, _check_decimation


class ManagerBasedRLEnv(ManagerBasedEnv, gym.Env):
    """``step`` runs the action for ``decimation`` physics steps, then terminations, rewards (the reward
    manager ``payoffdesk``; its result is returned as it is), resets of the finished environments,
    commands, interval events and observations."""

    def __init__(self, cfg, render_mode: str | None = None, **kwargs):
        _check_decimation(cfg)
        length = getattr(cfg, "episode_length_s", None)
        if isinstance(length, bool) or not isinstance(length, (int, float)) or not length > 0:
            raise ValueError(f"episode_length_s must be a positive number, got {length!r}.")
        if render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"Unknown render mode {render_mode!r}; expected one of {self.metadata['render_modes']}.")
        self.render_mode = render_mode
        self.common_step_counter = 0
        device = str(cfg.sim.device)
        num_envs = cfg.scene.num_envs
        # buffers exist before the managers are built: terms may read them at construction
        self.episode_length_buf = torch.zeros(num_envs, dtype=torch.long, device=device)
        self.reset_buf = torch.zeros(num_envs, dtype=torch.bool, device=device)
        self.reset_terminated = torch.zeros_like(self.reset_buf)
        self.reset_time_outs = torch.zeros_like(self.reset_buf)
        self.reward_buf = torch.zeros(num_envs, dtype=torch.float32, device=device)
        super().__init__(cfg)
        self._configure_gym_env_spaces()

    # -- properties ---------------------------------------------------------------------------------------------
    @property
    def max_episode_length_s(self) -> float:
        return float(self.cfg.episode_length_s)

    @property
    def max_episode_length(self) -> int:
        return math.ceil(self.max_episode_length_s / self.step_dt)

    @property
    def is_finite_horizon(self) -> bool:
        return bool(getattr(self.cfg, "is_finite_horizon", False))

    @property
    def unwrapped(self):
        return self

    # -- construction hooks -------------------------------------------------------------------------------------
    def load_managers(self) -> None:
        from isaaclab.managers import (ActionManager, CommandManager, CurriculumManager, EventManager,
                                       ObservationManager, RewardManager, TerminationManager)

        self.command_manager = CommandManager(self.cfg.commands, self)
        self.action_manager = ActionManager(self.cfg.actions, self)
        self.observation_manager = ObservationManager(self.cfg.observations, self)
        self.termination_manager = TerminationManager(self.cfg.terminations, self)
        self.payoffdesk = RewardManager(self.cfg.rewards, self)
        self.curriculum_manager = CurriculumManager(self.cfg.curriculum, self)
        self.event_manager = EventManager(self.cfg.events, self)

    def _configure_gym_env_spaces(self) -> None:
        self.single_observation_space = gym.spaces.Dict()
        for group_name, group_dim in self.observation_manager.group_obs_dim.items():
            if isinstance(group_dim, tuple):
                self.single_observation_space[group_name] = gym.spaces.Box(low=-np.inf, high=np.inf, shape=group_dim)
            else:
                names = self.observation_manager.active_terms[group_name]
                self.single_observation_space[group_name] = gym.spaces.Dict(
                    {name: gym.spaces.Box(low=-np.inf, high=np.inf, shape=tuple(dim))
                     for name, dim in zip(names, group_dim)})
        action_dim = self.action_manager.total_action_dim
        self.single_action_space = gym.spaces.Box(low=-np.inf, high=np.inf, shape=(action_dim,))
        self.observation_space = gym.vector.utils.batch_space(self.single_observation_space, self.num_envs)
        self.action_space = gym.vector.utils.batch_space(self.single_action_space, self.num_envs)

    # -- running ------------------------------------------------------------------------------------------------
    def step(self, action: torch.Tensor):
        self.action_manager.process_action(action.to(self.device))
        self._physics_steps()
        self.episode_length_buf += 1
        self.common_step_counter += 1
        self.reset_buf = self.termination_manager.compute()
        self.reset_terminated = self.termination_manager.terminated
        self.reset_time_outs = self.termination_manager.time_outs
        self.reward_buf = self.payoffdesk.compute(dt=self.step_dt)
        reset_env_ids = self.reset_buf.nonzero(as_tuple=False).squeeze(-1)
        if len(reset_env_ids) > 0:
            self._reset_idx(reset_env_ids)
            self.sim.forward()
        self.command_manager.compute(dt=self.step_dt)
        if "interval" in self.event_manager.available_modes:
            self.event_manager.apply(mode="interval", dt=self.step_dt)
        self.obs_buf = self.observation_manager.compute()
        return self.obs_buf, self.reward_buf, self.reset_terminated, self.reset_time_outs, self.extras

    def _reset_idx(self, env_ids) -> None:
        self.curriculum_manager.compute(env_ids=env_ids)
        self.scene.reset(env_ids)
        if "reset" in self.event_manager.available_modes:
            self.event_manager.apply(mode="reset", env_ids=env_ids,
                                     global_env_step_count=self._sim_step_counter // self.cfg.decimation)
        self.extras["log"] = dict()
        for manager in (self.observation_manager, self.action_manager, self.payoffdesk, self.curriculum_manager,
                        self.command_manager, self.event_manager, self.termination_manager):
            self.extras["log"].update(manager.reset(env_ids) or {})
        self.episode_length_buf[env_ids] = 0

    def reset(self, seed: int | None = None, options=None):
        return super().reset(seed=seed, options=options)

    def render(self, recompute: bool = False):
        if self.render_mode in (None, "human"):
            return None
        raise NotImplementedError("The stand-in simulator renders no images.")
