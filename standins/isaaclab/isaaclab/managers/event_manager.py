"""Events by mode: "prestartup"/"startup" once, "reset" on episode resets, "interval" on per-env timers."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import EventTermCfg


class EventManager(ManagerBase):
    """Event terms are called as ``func(env, env_ids, **params)``; other modes than the stock ones are allowed."""

    def __init__(self, cfg: object, env):
        self._mode_term_names: dict[str, list[str]] = {}
        self._mode_term_cfgs: dict[str, list[EventTermCfg]] = {}
        self._mode_class_term_cfgs: dict[str, list[EventTermCfg]] = {}
        self._interval_term_time_left: list[torch.Tensor] = []
        self._reset_term_last_triggered_step_id: list[torch.Tensor] = []
        self._reset_term_last_triggered_once: list[torch.Tensor] = []
        super().__init__(cfg, env)

    def __str__(self) -> str:
        text = f"<EventManager> contains {len(self._mode_term_names)} active modes.\n"
        for mode, names in self._mode_term_names.items():
            table = PrettyTable(["Index", "Name"] + (["Interval time range (s)"] if mode == "interval" else []))
            table.title = f"Active Event Terms in Mode: '{mode}'"
            for index, (name, term_cfg) in enumerate(zip(names, self._mode_term_cfgs[mode])):
                row = [index, name] + ([term_cfg.interval_range_s] if mode == "interval" else [])
                table.add_row(row)
            text += table.get_string() + "\n"
        return text

    @property
    def active_terms(self) -> dict[str, list[str]]:
        return self._mode_term_names

    @property
    def available_modes(self) -> list[str]:
        return list(self._mode_term_names.keys())

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        for term_cfgs in self._mode_class_term_cfgs.values():
            for term_cfg in term_cfgs:
                term_cfg.func.reset(env_ids=env_ids)
        # per-env interval timers restart with the episode
        rows = slice(None) if env_ids is None else env_ids
        for index, term_cfg in enumerate(self._mode_term_cfgs.get("interval", [])):
            if not term_cfg.is_global_time:
                time_left = self._interval_term_time_left[index]
                time_left[rows] = self._sample_interval(term_cfg, time_left[rows].shape)
        return {}

    def apply(self, mode: str, env_ids: Sequence[int] | torch.Tensor | None = None, dt: float | None = None,
              global_env_step_count: int | None = None):
        """Run the terms of ``mode``; unknown modes do nothing."""
        if mode not in self._mode_term_names:
            return
        if mode == "interval" and dt is None:
            raise ValueError(f"Event mode '{mode}' requires the time-step of the environment ('dt').")
        for index, term_cfg in enumerate(self._mode_term_cfgs[mode]):
            if mode == "interval":
                self._apply_interval(index, term_cfg, dt)
            elif mode == "reset":
                self._apply_reset(index, term_cfg, env_ids, global_env_step_count)
            else:
                term_cfg.func(self._env, env_ids, **term_cfg.params)

    def get_term_cfg(self, term_name: str) -> EventTermCfg:
        for mode, names in self._mode_term_names.items():
            if term_name in names:
                return self._mode_term_cfgs[mode][names.index(term_name)]
        raise ValueError(f"Event term '{term_name}' not found.")

    def _apply_interval(self, index: int, term_cfg: EventTermCfg, dt: float):
        time_left = self._interval_term_time_left[index]
        time_left -= dt
        if term_cfg.is_global_time:
            if time_left.item() < 1.0e-6:
                time_left[:] = self._sample_interval(term_cfg, time_left.shape)
                term_cfg.func(self._env, None, **term_cfg.params)
            return
        due = (time_left < 1.0e-6).nonzero().flatten()
        if len(due) > 0:
            time_left[due] = self._sample_interval(term_cfg, due.shape)
            term_cfg.func(self._env, due, **term_cfg.params)

    def _apply_reset(self, index: int, term_cfg: EventTermCfg, env_ids, global_env_step_count: int | None):
        min_steps = term_cfg.min_step_count_between_reset
        if min_steps == 0:
            if global_env_step_count is not None:
                rows = slice(None) if env_ids is None else env_ids
                self._reset_term_last_triggered_step_id[index][rows] = global_env_step_count
                self._reset_term_last_triggered_once[index][rows] = True
            term_cfg.func(self._env, env_ids, **term_cfg.params)
            return
        if global_env_step_count is None:
            raise ValueError(
                f"Event term with mode 'reset' and 'min_step_count_between_reset' {min_steps} requires"
                " 'global_env_step_count'.")
        if env_ids is None:
            env_ids = torch.arange(self.num_envs, device=self.device)
        env_ids = torch.as_tensor(env_ids, device=self.device, dtype=torch.long)
        last = self._reset_term_last_triggered_step_id[index]
        once = self._reset_term_last_triggered_once[index]
        steps_since = global_env_step_count - last[env_ids]
        chosen = env_ids[(steps_since >= min_steps) | ~once[env_ids]]
        if len(chosen) > 0:
            last[chosen] = global_env_step_count
            once[chosen] = True
            term_cfg.func(self._env, chosen, **term_cfg.params)

    def _sample_interval(self, term_cfg: EventTermCfg, shape) -> torch.Tensor:
        lower, upper = term_cfg.interval_range_s
        return torch.rand(shape, device=self.device) * (upper - lower) + lower

    def _prepare_terms(self):
        for term_name, term_cfg in cfg_items(self.cfg):
            if term_cfg is None:
                continue
            if not isinstance(term_cfg, EventTermCfg):
                raise TypeError(
                    f"Configuration for the term '{term_name}' is not of type EventTermCfg."
                    f" Received: '{type(term_cfg)}'.")
            if not isinstance(term_cfg.mode, str):
                raise ValueError(f"Event term '{term_name}' has no mode (got {term_cfg.mode!r}).")
            if term_cfg.mode == "interval" and term_cfg.interval_range_s is None:
                raise ValueError(f"Event term '{term_name}' has mode 'interval' but 'interval_range_s' is not set.")
            self._resolve_common_term_cfg(term_name, term_cfg, min_argc=2)
            mode = term_cfg.mode
            if mode not in self._mode_term_names:
                self._mode_term_names[mode] = []
                self._mode_term_cfgs[mode] = []
                self._mode_class_term_cfgs[mode] = []
            self._mode_term_names[mode].append(term_name)
            self._mode_term_cfgs[mode].append(term_cfg)
            if isinstance(term_cfg.func, ManagerTermBase):
                self._mode_class_term_cfgs[mode].append(term_cfg)
            if mode == "interval":
                shape = (1,) if term_cfg.is_global_time else (self.num_envs,)
                self._interval_term_time_left.append(self._sample_interval(term_cfg, shape))
            elif mode == "reset":
                self._reset_term_last_triggered_step_id.append(
                    torch.zeros(self.num_envs, dtype=torch.int64, device=self.device))
                self._reset_term_last_triggered_once.append(
                    torch.zeros(self.num_envs, dtype=torch.bool, device=self.device))
