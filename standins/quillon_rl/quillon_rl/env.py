"""The vectorised-environment interface that the training runner drives."""

from __future__ import annotations

import abc
from typing import Any


class VecEnv(abc.ABC):
    """A batch of environments stepped together.

    Implementations provide `num_envs`, `num_actions`, `num_obs`, `max_episode_length`,
    `episode_length_buf` and `device`, and the three operations below.
    """

    num_envs: int
    num_actions: int
    num_obs: int
    max_episode_length: int
    device: Any

    @abc.abstractmethod
    def get_observations(self) -> tuple[Any, dict]:
        """(policy observations, extras with "observations") without stepping."""

    @abc.abstractmethod
    def reset(self) -> tuple[Any, dict]:
        """Reset every environment; (policy observations, extras)."""

    @abc.abstractmethod
    def step(self, actions: Any) -> tuple[Any, Any, Any, dict]:
        """(policy observations, rewards, dones, extras)."""
