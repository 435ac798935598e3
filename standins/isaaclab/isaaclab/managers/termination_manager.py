"""Episode terminations: failures (terminated) and time limits (truncated)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import TerminationTermCfg


class TerminationManager(ManagerBase):
    """``compute()`` ORs the terms into ``terminated`` (time_out False) and ``time_outs`` (time_out True)."""

    def __init__(self, cfg: object, env):
        self._term_names: list[str] = []
        self._term_cfgs: list[TerminationTermCfg] = []
        self._class_term_cfgs: list[TerminationTermCfg] = []
        super().__init__(cfg, env)
        self._term_dones = {
            name: torch.zeros(self.num_envs, dtype=torch.bool, device=self.device) for name in self._term_names}
        self._truncated_buf = torch.zeros(self.num_envs, dtype=torch.bool, device=self.device)
        self._terminated_buf = torch.zeros_like(self._truncated_buf)

    def __str__(self) -> str:
        table = PrettyTable(["Index", "Name", "Time Out"])
        table.title = "Active Termination Terms"
        for index, (name, term_cfg) in enumerate(zip(self._term_names, self._term_cfgs)):
            table.add_row([index, name, term_cfg.time_out])
        return f"<TerminationManager> contains {len(self._term_names)} active terms.\n{table.get_string()}\n"

    @property
    def active_terms(self) -> list[str]:
        return self._term_names

    @property
    def dones(self) -> torch.Tensor:
        return self._truncated_buf | self._terminated_buf

    @property
    def time_outs(self) -> torch.Tensor:
        return self._truncated_buf

    @property
    def terminated(self) -> torch.Tensor:
        return self._terminated_buf

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        """Log, per term, how many of ``env_ids`` it ended."""
        rows = slice(None) if env_ids is None else env_ids
        extras = {}
        for name, dones in self._term_dones.items():
            extras["Episode_Termination/" + name] = torch.count_nonzero(dones[rows]).item()
        for term_cfg in self._class_term_cfgs:
            term_cfg.func.reset(env_ids=env_ids)
        return extras

    def compute(self) -> torch.Tensor:
        self._truncated_buf[:] = False
        self._terminated_buf[:] = False
        for name, term_cfg in zip(self._term_names, self._term_cfgs):
            value = term_cfg.func(self._env, **term_cfg.params).to(torch.bool)
            if term_cfg.time_out:
                self._truncated_buf |= value
            else:
                self._terminated_buf |= value
            self._term_dones[name][:] = value
        return self._truncated_buf | self._terminated_buf

    def get_term(self, name: str) -> torch.Tensor:
        return self._term_dones[name]

    def get_term_cfg(self, term_name: str) -> TerminationTermCfg:
        if term_name not in self._term_names:
            raise ValueError(f"Termination term '{term_name}' not found.")
        return self._term_cfgs[self._term_names.index(term_name)]

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        return [(name, [float(self._term_dones[name][env_idx].item())]) for name in self._term_names]

    def _prepare_terms(self):
        for term_name, term_cfg in cfg_items(self.cfg):
            if term_cfg is None:
                continue
            if not isinstance(term_cfg, TerminationTermCfg):
                raise TypeError(
                    f"Configuration for the term '{term_name}' is not of type TerminationTermCfg."
                    f" Received: '{type(term_cfg)}'.")
            self._resolve_common_term_cfg(term_name, term_cfg, min_argc=1)
            self._term_names.append(term_name)
            self._term_cfgs.append(term_cfg)
            if isinstance(term_cfg.func, ManagerTermBase):
                self._class_term_cfgs.append(term_cfg)
