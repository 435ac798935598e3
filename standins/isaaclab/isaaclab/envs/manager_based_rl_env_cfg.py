"""Configuration of the manager-based RL environment."""

from __future__ import annotations

from isaaclab.utils import MISSING, configclass

from .manager_based_env_cfg import ManagerBasedEnvCfg


@configclass
class ManagerBasedRLEnvCfg(ManagerBasedEnvCfg):
    """Adds the episode length and the RL sections (rewards, terminations, curriculum, commands)."""

    is_finite_horizon: bool = False
    episode_length_s: float = MISSING
    rewards: object = MISSING
    terminations: object = MISSING
    curriculum: object = None
    commands: object = None
