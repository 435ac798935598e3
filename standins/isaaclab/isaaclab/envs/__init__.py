"""Environments: manager-based (base and RL) and direct RL."""

from .common import ViewerCfg
from .direct_rl_env import DirectRLEnv
from .direct_rl_env_cfg import DirectRLEnvCfg
from .manager_based_env import ManagerBasedEnv
from .manager_based_env_cfg import ManagerBasedEnvCfg
from .manager_based_rl_env import ManagerBasedRLEnv
from .manager_based_rl_env_cfg import ManagerBasedRLEnvCfg

__all__ = ["DirectRLEnv", "DirectRLEnvCfg", "ManagerBasedEnv", "ManagerBasedEnvCfg", "ManagerBasedRLEnv",
           "ManagerBasedRLEnvCfg", "ViewerCfg"]
