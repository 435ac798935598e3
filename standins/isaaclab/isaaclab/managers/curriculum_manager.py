"""Curriculum terms: called on resets with the environments being reset."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import CurriculumTermCfg


class CurriculumManager(ManagerBase):
    """``compute(env_ids)`` calls ``func(env, env_ids, **params)`` and keeps each term's returned state for logs."""

    def __init__(self, cfg: object, env):
        self._term_names: list[str] = []
        self._term_cfgs: list[CurriculumTermCfg] = []
        self._class_term_cfgs: list[CurriculumTermCfg] = []
        super().__init__(cfg, env)
        self._curriculum_state: dict[str, Any] = {name: None for name in self._term_names}

    def __str__(self) -> str:
        table = PrettyTable(["Index", "Name"])
        table.title = "Active Curriculum Terms"
        for index, name in enumerate(self._term_names):
            table.add_row([index, name])
        return f"<CurriculumManager> contains {len(self._term_names)} active terms.\n{table.get_string()}\n"

    @property
    def active_terms(self) -> list[str]:
        return self._term_names

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        extras = {}
        for name, state in self._curriculum_state.items():
            if state is None:
                continue
            if isinstance(state, dict):
                for key, value in state.items():
                    extras[f"Curriculum/{name}/{key}"] = value.item() if isinstance(value, torch.Tensor) else value
            else:
                extras[f"Curriculum/{name}"] = state.item() if isinstance(state, torch.Tensor) else state
        for term_cfg in self._class_term_cfgs:
            term_cfg.func.reset(env_ids=env_ids)
        return extras

    def compute(self, env_ids: Sequence[int] | None = None):
        if env_ids is None:
            env_ids = slice(None)
        for name, term_cfg in zip(self._term_names, self._term_cfgs):
            self._curriculum_state[name] = term_cfg.func(self._env, env_ids, **term_cfg.params)

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        terms = []
        for name, state in self._curriculum_state.items():
            if isinstance(state, (int, float)) and not isinstance(state, bool):
                terms.append((name, [float(state)]))
            elif isinstance(state, torch.Tensor) and state.numel() == 1:
                terms.append((name, [state.item()]))
        return terms

    def _prepare_terms(self):
        for term_name, term_cfg in cfg_items(self.cfg):
            if term_cfg is None:
                continue
            if not isinstance(term_cfg, CurriculumTermCfg):
                raise TypeError(
                    f"Configuration for the term '{term_name}' is not of type CurriculumTermCfg."
                    f" Received: '{type(term_cfg)}'.")
            self._resolve_common_term_cfg(term_name, term_cfg, min_argc=2)
            self._term_names.append(term_name)
            self._term_cfgs.append(term_cfg)
            if isinstance(term_cfg.func, ManagerTermBase):
                self._class_term_cfgs.append(term_cfg)
