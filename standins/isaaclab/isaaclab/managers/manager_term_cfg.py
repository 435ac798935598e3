"""Configurations of manager terms."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from isaaclab.utils import MISSING, configclass
from isaaclab.utils.noise import NoiseCfg


@configclass
class ManagerTermBaseCfg:
    """A term: ``func`` (a function, or a ``ManagerTermBase`` class) called with keyword ``params``."""

    func: Callable | Any = MISSING
    params: dict[str, Any] = dict()


@configclass
class ActionTermCfg:
    """An action term: the manager builds ``class_type(cfg, env)``."""

    class_type: type = MISSING
    asset_name: str = MISSING
    debug_vis: bool = False
    clip: dict[str, tuple] | None = None


@configclass
class CommandTermCfg:
    """A command term: the manager builds ``class_type(cfg, env)``; commands are resampled after a time
    drawn uniformly from ``resampling_time_range`` (seconds)."""

    class_type: type = MISSING
    resampling_time_range: tuple[float, float] = MISSING
    debug_vis: bool = False


@configclass
class CurriculumTermCfg(ManagerTermBaseCfg):
    """A curriculum term, called as ``func(env, env_ids, **params)``."""


@configclass
class ObservationTermCfg(ManagerTermBaseCfg):
    """An observation term, called as ``func(env, **params)``; then noise, clip, scale, history."""

    modifiers: list | None = None
    noise: NoiseCfg | None = None
    clip: tuple[float, float] | None = None
    scale: tuple[float, ...] | float | None = None
    history_length: int = 0
    flatten_history_dim: bool = True


@configclass
class ObservationGroupCfg:
    """Settings of an observation group; its terms are the further attributes of the (sub)class/instance."""

    concatenate_terms: bool = True
    concatenate_dim: int = -1
    enable_corruption: bool = False
    history_length: int | None = None
    flatten_history_dim: bool = True


@configclass
class EventTermCfg(ManagerTermBaseCfg):
    """An event term, called as ``func(env, env_ids, **params)`` in its ``mode``."""

    mode: str = MISSING
    interval_range_s: tuple[float, float] | None = None
    is_global_time: bool = False
    min_step_count_between_reset: int = 0


@configclass
class RewardTermCfg(ManagerTermBaseCfg):
    """A reward term: ``func(env, **params) * weight``."""

    weight: float = MISSING


@configclass
class TerminationTermCfg(ManagerTermBaseCfg):
    """A termination term: ``func(env, **params)`` gives a bool per environment."""

    time_out: bool = False
