"""Command terms (goals resampled on timers) and their manager."""

from __future__ import annotations

from abc import abstractmethod
from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import CommandTermCfg


class CommandTerm(ManagerTermBase):
    """A command per environment, resampled after a time drawn from ``cfg.resampling_time_range``."""

    def __init__(self, cfg: CommandTermCfg, env):
        super().__init__(cfg, env)
        self.metrics: dict[str, torch.Tensor] = dict()
        self.time_left = torch.zeros(self.num_envs, device=self.device)
        self.command_counter = torch.zeros(self.num_envs, device=self.device, dtype=torch.long)

    @property
    @abstractmethod
    def command(self) -> torch.Tensor:
        raise NotImplementedError

    @property
    def has_debug_vis_implementation(self) -> bool:
        return False

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, float]:
        """Log the mean of each metric over ``env_ids``, zero those metrics and resample their commands."""
        rows = slice(None) if env_ids is None else env_ids
        extras = {}
        for name, metric in self.metrics.items():
            extras[name] = torch.mean(metric[rows]).item()
            metric[rows] = 0.0
        self.command_counter[rows] = 0
        self._resample(rows)
        return extras

    def compute(self, dt: float):
        """Update metrics, count the timers down, resample the expired commands, then update the command."""
        self._update_metrics()
        self.time_left -= dt
        expired = (self.time_left <= 0.0).nonzero().flatten()
        self._resample(expired)
        self._update_command()

    def _resample(self, env_ids):
        if isinstance(env_ids, slice):
            env_ids = torch.arange(self.num_envs, device=self.device)[env_ids]
        if len(env_ids) == 0:
            return
        lower, upper = self.cfg.resampling_time_range
        self.time_left[env_ids] = torch.rand(len(env_ids), device=self.device) * (upper - lower) + lower
        self._resample_command(env_ids)
        self.command_counter[env_ids] += 1

    @abstractmethod
    def _update_metrics(self):
        raise NotImplementedError

    @abstractmethod
    def _resample_command(self, env_ids: Sequence[int]):
        raise NotImplementedError

    @abstractmethod
    def _update_command(self):
        raise NotImplementedError


class CommandManager(ManagerBase):
    """Builds command terms ``class_type(cfg, env)`` from the configuration's attributes, in order."""

    def __init__(self, cfg: object, env):
        self._terms: dict[str, CommandTerm] = {}
        super().__init__(cfg, env)

    def __str__(self) -> str:
        table = PrettyTable(["Index", "Name", "Type"])
        table.title = "Active Command Terms"
        for index, (name, term) in enumerate(self._terms.items()):
            table.add_row([index, name, type(term).__name__])
        return f"<CommandManager> contains {len(self._terms)} active terms.\n{table.get_string()}\n"

    @property
    def active_terms(self) -> list[str]:
        return list(self._terms.keys())

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        return [(name, term.command[env_idx].flatten().cpu().tolist()) for name, term in self._terms.items()]

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        extras = {}
        for name, term in self._terms.items():
            for metric_name, value in term.reset(env_ids=env_ids).items():
                extras[f"Metrics/{name}/{metric_name}"] = value
        return extras

    def compute(self, dt: float):
        for term in self._terms.values():
            term.compute(dt)

    def get_command(self, name: str) -> torch.Tensor:
        return self._terms[name].command

    def get_term(self, name: str) -> CommandTerm:
        return self._terms[name]

    def _prepare_terms(self):
        for term_name, term_cfg in cfg_items(self.cfg):
            if term_cfg is None:
                continue
            if not isinstance(term_cfg, CommandTermCfg):
                raise TypeError(
                    f"Configuration for the term '{term_name}' is not of type CommandTermCfg."
                    f" Received: '{type(term_cfg)}'.")
            term = term_cfg.class_type(term_cfg, self._env)
            if not isinstance(term, CommandTerm):
                raise TypeError(f"Returned object for the term '{term_name}' is not of type CommandTerm.")
            self._terms[term_name] = term
