"""Observation groups: terms computed, corrupted, clipped, scaled, stacked and concatenated."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import torch
from prettytable import PrettyTable

from isaaclab.utils.buffers import CircularBuffer

from .manager_base import ManagerBase, ManagerTermBase, cfg_items
from .manager_term_cfg import ObservationGroupCfg, ObservationTermCfg

_GROUP_SETTINGS = frozenset(f.name for f in dataclasses.fields(ObservationGroupCfg))


class ObservationManager(ManagerBase):
    """Groups are the configuration's ``ObservationGroupCfg`` attributes; a group's terms are its other attributes."""

    def __init__(self, cfg: object, env):
        self._group_obs_term_names: dict[str, list[str]] = {}
        self._group_obs_term_dim: dict[str, list[tuple[int, ...]]] = {}
        self._group_obs_term_cfgs: dict[str, list[ObservationTermCfg]] = {}
        self._group_obs_class_term_cfgs: dict[str, list[ObservationTermCfg]] = {}
        self._group_obs_concatenate: dict[str, bool] = {}
        self._group_obs_concatenate_dim: dict[str, int] = {}
        self._group_obs_enable_corruption: dict[str, bool] = {}
        self._group_obs_term_history_buffer: dict[str, dict[str, CircularBuffer]] = {}
        self._obs_buffer: dict[str, torch.Tensor | dict[str, torch.Tensor]] | None = None
        super().__init__(cfg, env)
        self._group_obs_dim: dict[str, tuple[int, ...] | list[tuple[int, ...]]] = {}
        for group_name, term_dims in self._group_obs_term_dim.items():
            if self._group_obs_concatenate[group_name]:
                # the width follows from concatenating probes of the term shapes along the group's axis
                probes = [torch.zeros((1, *dims)) for dims in term_dims]
                dim = self._group_obs_concatenate_dim[group_name]
                self._group_obs_dim[group_name] = tuple(torch.cat(probes, dim=dim).shape[1:]) if probes else (0,)
            else:
                self._group_obs_dim[group_name] = list(term_dims)

    def __str__(self) -> str:
        text = f"<ObservationManager> contains {len(self._group_obs_term_names)} groups.\n"
        for group_name, names in self._group_obs_term_names.items():
            table = PrettyTable(["Index", "Name", "Shape"])
            table.title = f"Active Observation Terms in Group: '{group_name}' (shape: {self._group_obs_dim[group_name]})"
            for index, (name, dims) in enumerate(zip(names, self._group_obs_term_dim[group_name])):
                table.add_row([index, name, tuple(dims)])
            text += table.get_string() + "\n"
        return text

    @property
    def active_terms(self) -> dict[str, list[str]]:
        return self._group_obs_term_names

    @property
    def group_obs_dim(self) -> dict[str, tuple[int, ...] | list[tuple[int, ...]]]:
        return self._group_obs_dim

    @property
    def group_obs_term_dim(self) -> dict[str, list[tuple[int, ...]]]:
        return self._group_obs_term_dim

    @property
    def group_obs_concatenate(self) -> dict[str, bool]:
        return self._group_obs_concatenate

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        terms = []
        if self._obs_buffer is None:
            return terms
        for group_name, names in self._group_obs_term_names.items():
            value = self._obs_buffer[group_name]
            if isinstance(value, dict):
                for name in names:
                    terms.append((f"{group_name}-{name}", value[name][env_idx].flatten().cpu().tolist()))
            else:
                terms.append((group_name, value[env_idx].flatten().cpu().tolist()))
        return terms

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        """Reset class terms and clear the histories of ``env_ids`` (the next push refills them)."""
        for group_name, term_cfgs in self._group_obs_class_term_cfgs.items():
            for term_cfg in term_cfgs:
                term_cfg.func.reset(env_ids=env_ids)
            for buffer in self._group_obs_term_history_buffer[group_name].values():
                buffer.reset(batch_ids=env_ids)
        return {}

    def compute(self, update_history: bool = True) -> dict[str, torch.Tensor | dict[str, torch.Tensor]]:
        """Observations of every group. ``update_history=False`` leaves the term histories untouched."""
        self._obs_buffer = {name: self.compute_group(name, update_history=update_history)
                            for name in self._group_obs_term_names}
        return self._obs_buffer

    def compute_group(self, group_name: str, update_history: bool = True) -> torch.Tensor | dict[str, torch.Tensor]:
        """Observations of one group: concatenated, or a dict of term tensors.

        With ``update_history=False`` a term with history shows its history as if this frame had been
        pushed, without pushing it (for observing outside the step, e.g. terminal observations).
        """
        if group_name not in self._group_obs_term_names:
            raise ValueError(
                f"Unable to find the group '{group_name}' in the observation manager."
                f" Available groups are: {list(self._group_obs_term_names.keys())}")
        group_obs: dict[str, torch.Tensor] = {}
        histories = self._group_obs_term_history_buffer[group_name]
        corrupt = self._group_obs_enable_corruption[group_name]
        for name, term_cfg in zip(self._group_obs_term_names[group_name], self._group_obs_term_cfgs[group_name]):
            obs = self._evaluate(term_cfg, corrupt)
            if name in histories:
                if update_history:
                    histories[name].append(obs)
                    obs = histories[name].buffer
                else:
                    obs = _history_with(histories[name], obs)
                if term_cfg.flatten_history_dim:
                    obs = obs.reshape(obs.shape[0], -1)
            group_obs[name] = obs
        if self._group_obs_concatenate[group_name]:
            return torch.cat(list(group_obs.values()), dim=self._group_obs_concatenate_dim[group_name])
        return group_obs

    def _evaluate(self, term_cfg: ObservationTermCfg, corrupt: bool) -> torch.Tensor:
        obs = term_cfg.func(self._env, **term_cfg.params).clone()
        for modifier in term_cfg.modifiers or ():
            obs = modifier.func(obs, **modifier.params)
        if corrupt and term_cfg.noise is not None:
            obs = term_cfg.noise.func(obs, term_cfg.noise)
        if term_cfg.clip is not None:
            obs = obs.clip(min=term_cfg.clip[0], max=term_cfg.clip[1])
        if term_cfg.scale is not None:
            obs = obs * term_cfg.scale
        return obs

    def _prepare_terms(self):
        for group_name, group_cfg in cfg_items(self.cfg):
            if group_cfg is None:
                continue
            if not isinstance(group_cfg, ObservationGroupCfg):
                raise TypeError(
                    f"Observation group '{group_name}' is not of type 'ObservationGroupCfg'."
                    f" Received: '{type(group_cfg)}'.")
            names: list[str] = []
            dims: list[tuple[int, ...]] = []
            cfgs: list[ObservationTermCfg] = []
            class_cfgs: list[ObservationTermCfg] = []
            histories: dict[str, CircularBuffer] = {}
            for term_name, term_cfg in cfg_items(group_cfg):
                if term_name in _GROUP_SETTINGS or term_cfg is None:
                    continue
                if not isinstance(term_cfg, ObservationTermCfg):
                    raise TypeError(
                        f"Configuration for the term '{term_name}' is not of type ObservationTermCfg."
                        f" Received: '{type(term_cfg)}'.")
                self._resolve_common_term_cfg(f"{group_name}/{term_name}", term_cfg, min_argc=1)
                if group_cfg.history_length is not None:
                    # a group-wide history overrides the terms' own settings
                    term_cfg.history_length = group_cfg.history_length
                    term_cfg.flatten_history_dim = group_cfg.flatten_history_dim
                if isinstance(term_cfg.scale, (tuple, list)):
                    term_cfg.scale = torch.tensor(term_cfg.scale, dtype=torch.float, device=self.device)
                sample = term_cfg.func(self._env, **term_cfg.params)
                term_dims = tuple(sample.shape[1:])
                if term_cfg.history_length > 0:
                    histories[term_name] = CircularBuffer(term_cfg.history_length, self.num_envs, self.device)
                    stacked = (term_cfg.history_length, *term_dims)
                    term_dims = (int(torch.Size(stacked).numel()),) if term_cfg.flatten_history_dim else stacked
                names.append(term_name)
                dims.append(term_dims)
                cfgs.append(term_cfg)
                if isinstance(term_cfg.func, ManagerTermBase):
                    class_cfgs.append(term_cfg)
            self._group_obs_term_names[group_name] = names
            self._group_obs_term_dim[group_name] = dims
            self._group_obs_term_cfgs[group_name] = cfgs
            self._group_obs_class_term_cfgs[group_name] = class_cfgs
            self._group_obs_concatenate[group_name] = group_cfg.concatenate_terms
            # the configured axis counts term axes only; the stored one counts the leading env axis too
            dim = group_cfg.concatenate_dim
            self._group_obs_concatenate_dim[group_name] = dim + 1 if dim >= 0 else dim
            self._group_obs_enable_corruption[group_name] = group_cfg.enable_corruption
            self._group_obs_term_history_buffer[group_name] = histories


def _history_with(buffer: CircularBuffer, obs: torch.Tensor) -> torch.Tensor:
    """(envs, length, ...) history as it would read after pushing ``obs``; the buffer is not changed."""
    repeated = obs.unsqueeze(1).expand(obs.shape[0], buffer.max_length, *obs.shape[1:])
    if buffer._buffer is None:
        return repeated.clone()
    stacked = torch.cat((buffer.buffer[:, 1:], obs.unsqueeze(1)), dim=1)
    empty = buffer._num_pushes == 0
    stacked[empty] = repeated[empty]
    return stacked
