"""Action terms and the manager that splits the policy's action among them."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import ActionTermCfg


class ActionTerm(ManagerTermBase):
    """One slice of the action vector: ``process_actions`` once per env step, ``apply_actions`` per physics step."""

    def __init__(self, cfg: ActionTermCfg, env):
        super().__init__(cfg, env)
        self._asset = env.scene[cfg.asset_name]

    @property
    def action_dim(self) -> int:
        raise NotImplementedError

    @property
    def raw_actions(self) -> torch.Tensor:
        raise NotImplementedError

    @property
    def processed_actions(self) -> torch.Tensor:
        raise NotImplementedError

    @property
    def has_debug_vis_implementation(self) -> bool:
        return False

    def process_actions(self, actions: torch.Tensor):
        raise NotImplementedError

    def apply_actions(self):
        raise NotImplementedError

    def __call__(self, *args) -> torch.Tensor:
        return self.processed_actions


class ActionManager(ManagerBase):
    """Builds action terms ``class_type(cfg, env)`` from the configuration's attributes, in order."""

    def __init__(self, cfg: object, env):
        self._terms: dict[str, ActionTerm] = {}
        super().__init__(cfg, env)
        self._action = torch.zeros((self.num_envs, self.total_action_dim), device=self.device)
        self._prev_action = torch.zeros_like(self._action)

    def __str__(self) -> str:
        table = PrettyTable(["Index", "Name", "Dimension"])
        table.title = f"Active Action Terms (shape: {self.total_action_dim})"
        for index, (name, term) in enumerate(self._terms.items()):
            table.add_row([index, name, term.action_dim])
        return f"<ActionManager> contains {len(self._terms)} active terms.\n{table.get_string()}\n"

    @property
    def total_action_dim(self) -> int:
        return sum(self.action_term_dim)

    @property
    def active_terms(self) -> list[str]:
        return list(self._terms.keys())

    @property
    def action_term_dim(self) -> list[int]:
        return [term.action_dim for term in self._terms.values()]

    @property
    def action(self) -> torch.Tensor:
        return self._action

    @property
    def prev_action(self) -> torch.Tensor:
        return self._prev_action

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        terms, idx = [], 0
        for name, term in self._terms.items():
            terms.append((name, self._action[env_idx, idx:idx + term.action_dim].cpu().tolist()))
            idx += term.action_dim
        return terms

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        rows = slice(None) if env_ids is None else env_ids
        self._prev_action[rows] = 0.0
        self._action[rows] = 0.0
        for term in self._terms.values():
            term.reset(env_ids=env_ids)
        return {}

    def process_action(self, action: torch.Tensor):
        """Store the action and hand each term its columns, in term order."""
        if action.shape[-1] != self.total_action_dim:
            raise ValueError(f"Invalid action shape, expected: {self.total_action_dim}, received: {action.shape[-1]}.")
        self._prev_action[:] = self._action
        action = action.to(self.device)
        self._action[:] = action
        idx = 0
        for term in self._terms.values():
            term.process_actions(action[:, idx:idx + term.action_dim])
            idx += term.action_dim

    def apply_action(self) -> None:
        for term in self._terms.values():
            term.apply_actions()

    def get_term(self, name: str) -> ActionTerm:
        return self._terms[name]

    def _prepare_terms(self):
        for term_name, term_cfg in cfg_items(self.cfg):
            if term_cfg is None:
                continue
            if not isinstance(term_cfg, ActionTermCfg):
                raise TypeError(
                    f"Configuration for the term '{term_name}' is not of type ActionTermCfg."
                    f" Received: '{type(term_cfg)}'.")
            self._terms[term_name] = term_cfg.class_type(term_cfg, self._env)
