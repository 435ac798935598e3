"""The direct RL environment: the task implements observations, rewards and dones itself."""

from __future__ import annotations

import math

import gymnasium as gym
import numpy as np
import torch

from isaaclab.scene import InteractiveScene
from isaaclab.sim import SimulationContext

from .common import seed_everything
from .manager_based_env import _check_decimation


def _space(value, what: str):
    if isinstance(value, gym.spaces.Space):
        return value
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{what} must be a gymnasium space or a non-negative size, got {value!r}.")
    return gym.spaces.Box(low=-np.inf, high=np.inf, shape=(value,))


class DirectRLEnv(gym.Env):
    """Subclasses implement ``_pre_physics_step``, ``_apply_action``, ``_get_observations``, ``_get_rewards``,
    ``_get_dones`` and may extend ``_setup_scene`` and ``_reset_idx``."""

    metadata = {"render_modes": [None, "human", "rgb_array"]}
    is_vector_env = True

    def __init__(self, cfg, render_mode: str | None = None, **kwargs):
        _check_decimation(cfg)
        self.cfg = cfg
        self.render_mode = render_mode
        self._is_closed = False
        if getattr(cfg, "seed", None) is not None:
            cfg.seed = self.seed(cfg.seed)
        self.sim = SimulationContext(cfg.sim)
        self.scene = InteractiveScene(cfg.scene)
        self._setup_scene()
        self._sim_step_counter = 0
        self.common_step_counter = 0
        self.extras: dict = {}
        n, dev = self.num_envs, self.device
        self.episode_length_buf = torch.zeros(n, dtype=torch.long, device=dev)
        self.reset_terminated = torch.zeros(n, dtype=torch.bool, device=dev)
        self.reset_time_outs = torch.zeros_like(self.reset_terminated)
        self.reset_buf = torch.zeros_like(self.reset_terminated)
        self.reward_buf = torch.zeros(n, device=dev)
        self.single_observation_space = gym.spaces.Dict({"policy": _space(cfg.observation_space, "observation_space")})
        self.single_action_space = _space(cfg.action_space, "action_space")
        if getattr(cfg, "state_space", None):
            self.single_observation_space["critic"] = _space(cfg.state_space, "state_space")
        self.num_states = int(np.prod(self.single_observation_space["critic"].shape)) \
            if "critic" in self.single_observation_space.spaces else 0
        self.observation_space = gym.vector.utils.batch_space(self.single_observation_space, n)
        self.action_space = gym.vector.utils.batch_space(self.single_action_space, n)

    @property
    def num_envs(self) -> int:
        return self.scene.num_envs

    @property
    def device(self):
        return self.sim.device

    @property
    def physics_dt(self) -> float:
        return float(self.cfg.sim.dt)

    @property
    def step_dt(self) -> float:
        return float(self.cfg.sim.dt) * self.cfg.decimation

    @property
    def max_episode_length_s(self) -> float:
        return float(self.cfg.episode_length_s)

    @property
    def max_episode_length(self) -> int:
        return math.ceil(self.max_episode_length_s / self.step_dt)

    @property
    def unwrapped(self):
        return self

    def _setup_scene(self) -> None:
        pass

    def reset(self, seed: int | None = None, options=None):
        if seed is not None:
            self.seed(seed)
        self._reset_idx(torch.arange(self.num_envs, dtype=torch.long, device=self.device))
        self.obs_buf = self._get_observations()
        return self.obs_buf, self.extras

    def step(self, action: torch.Tensor):
        self._pre_physics_step(action.to(self.device))
        for _ in range(self.cfg.decimation):
            self._sim_step_counter += 1
            self._apply_action()
            self.scene.write_data_to_sim()
            self.sim.step(render=False)
            self.scene.update(dt=self.physics_dt)
        self.episode_length_buf += 1
        self.common_step_counter += 1
        self.reset_terminated[:], self.reset_time_outs[:] = self._get_dones()
        self.reset_buf = self.reset_terminated | self.reset_time_outs
        self.reward_buf = self._get_rewards()
        reset_env_ids = self.reset_buf.nonzero(as_tuple=False).squeeze(-1)
        if len(reset_env_ids) > 0:
            self._reset_idx(reset_env_ids)
        self.obs_buf = self._get_observations()
        return self.obs_buf, self.reward_buf, self.reset_terminated, self.reset_time_outs, self.extras

    def _reset_idx(self, env_ids) -> None:
        self.scene.reset(env_ids)
        self.episode_length_buf[env_ids] = 0

    @staticmethod
    def seed(seed: int = -1) -> int:
        return seed_everything(seed)

    def render(self, recompute: bool = False):
        if self.render_mode in (None, "human"):
            return None
        raise NotImplementedError("The stand-in simulator renders no images.")

    def close(self) -> None:
        if self._is_closed:
            return
        if SimulationContext.instance() is self.sim:
            SimulationContext.clear_instance()
        self._is_closed = True

    def _pre_physics_step(self, actions: torch.Tensor) -> None:
        raise NotImplementedError

    def _apply_action(self) -> None:
        raise NotImplementedError

    def _get_observations(self) -> dict:
        raise NotImplementedError

    def _get_rewards(self) -> torch.Tensor:
        raise NotImplementedError

    def _get_dones(self) -> tuple:
        raise NotImplementedError
