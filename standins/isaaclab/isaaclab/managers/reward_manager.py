"""Weighted sum of reward terms, with per-term episode sums."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import RewardTermCfg


class RewardManager(ManagerBase):
    """Reward per env and step: ``sum(func(env, **params) * weight * dt)`` over terms of non-zero weight."""

    def __init__(self, cfg: object, env):
        # set before the base runs _prepare_terms, so a subclass preparing its own structures still builds
        self._term_names: list[str] = []
        self._term_cfgs: list[RewardTermCfg] = []
        self._class_term_cfgs: list[RewardTermCfg] = []
        super().__init__(cfg, env)
        self._episode_sums = {
            name: torch.zeros(self.num_envs, dtype=torch.float, device=self.device) for name in self._term_names}
        self._reward_buf = torch.zeros(self.num_envs, dtype=torch.float, device=self.device)
        self._step_reward = torch.zeros((self.num_envs, len(self._term_names)), dtype=torch.float, device=self.device)

    def __str__(self) -> str:
        table = PrettyTable(["Index", "Name", "Weight"])
        table.title = "Active Reward Terms"
        for index, (name, term_cfg) in enumerate(zip(self._term_names, self._term_cfgs)):
            table.add_row([index, name, term_cfg.weight])
        return f"<RewardManager> contains {len(self._term_names)} active terms.\n{table.get_string()}\n"

    @property
    def active_terms(self) -> list[str]:
        return self._term_names

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        """Log the mean episode sum per term (per second of episode) and zero the sums of ``env_ids``."""
        rows = slice(None) if env_ids is None else env_ids
        extras = {}
        for key, sums in self._episode_sums.items():
            extras["Episode_Reward/" + key] = torch.mean(sums[rows]) / self._env.max_episode_length_s
            sums[rows] = 0.0
        for term_cfg in self._class_term_cfgs:
            term_cfg.func.reset(env_ids=env_ids)
        return extras

    def compute(self, dt: float) -> torch.Tensor:
        """Write this step's reward into ``_reward_buf`` in place and return it."""
        self._reward_buf[:] = 0.0
        for index, (name, term_cfg) in enumerate(zip(self._term_names, self._term_cfgs)):
            if term_cfg.weight == 0.0:
                continue
            value = term_cfg.func(self._env, **term_cfg.params) * term_cfg.weight * dt
            self._reward_buf += value
            self._episode_sums[name] += value
            self._step_reward[:, index] = value / dt
        return self._reward_buf

    def set_term_cfg(self, term_name: str, cfg: RewardTermCfg):
        if term_name not in self._term_names:
            raise ValueError(f"Reward term '{term_name}' not found.")
        self._term_cfgs[self._term_names.index(term_name)] = cfg

    def get_term_cfg(self, term_name: str) -> RewardTermCfg:
        if term_name not in self._term_names:
            raise ValueError(f"Reward term '{term_name}' not found.")
        return self._term_cfgs[self._term_names.index(term_name)]

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        return [(name, [self._step_reward[env_idx, index].cpu().item()])
                for index, name in enumerate(self._term_names)]

    def _prepare_terms(self):
        for term_name, term_cfg in cfg_items(self.cfg):
            if term_cfg is None:
                continue
            if not isinstance(term_cfg, RewardTermCfg):
                raise TypeError(
                    f"Configuration for the term '{term_name}' is not of type RewardTermCfg."
                    f" Received: '{type(term_cfg)}'.")
            if not isinstance(term_cfg.weight, (float, int)) or isinstance(term_cfg.weight, bool):
                raise TypeError(
                    f"Weight for the term '{term_name}' is not of type float or int. Received: '{type(term_cfg.weight)}'.")
            self._resolve_common_term_cfg(term_name, term_cfg, min_argc=1)
            self._term_names.append(term_name)
            self._term_cfgs.append(term_cfg)
            if isinstance(term_cfg.func, ManagerTermBase):
                self._class_term_cfgs.append(term_cfg)
