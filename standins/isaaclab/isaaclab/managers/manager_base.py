"""Bases of managers and of class-based manager terms."""

from __future__ import annotations

import inspect
from abc import ABC
from collections.abc import Sequence
from typing import Any

from .manager_term_cfg import ManagerTermBaseCfg
from .scene_entity_cfg import SceneEntityCfg


class ManagerTermBase(ABC):
    """A term implemented as a class: built once with ``(cfg, env)``, then called like a term function."""

    def __init__(self, cfg: ManagerTermBaseCfg, env):
        self.cfg = cfg
        self._env = env

    @property
    def num_envs(self) -> int:
        return self._env.num_envs

    @property
    def device(self):
        return self._env.device

    @property
    def __name__(self) -> str:
        return type(self).__name__

    def reset(self, env_ids: Sequence[int] | None = None) -> None:
        """Reset the term's state for ``env_ids`` (all when None); stateless terms do nothing."""
        return None

    def __call__(self, *args, **kwargs):
        # Not abstract: terms that are only driven through other hooks define no call.
        raise NotImplementedError(f"The term '{type(self).__name__}' does not implement '__call__'.")


def cfg_items(cfg) -> list[tuple[str, Any]]:
    """Entries of a manager configuration: a dict's items, or an object's instance attributes, in order."""
    if isinstance(cfg, dict):
        return list(cfg.items())
    return list(cfg.__dict__.items())


def _own_call(func) -> bool:
    """Whether a term object/class has a ``__call__`` of its own (not just the base class's)."""
    cls = func if inspect.isclass(func) else type(func)
    return cls.__call__ is not ManagerTermBase.__call__


class ManagerBase(ABC):
    """A manager: prepares its terms from its configuration once, at construction."""

    def __init__(self, cfg: object, env):
        self.cfg = cfg
        self._env = env
        if cfg is not None:
            self._prepare_terms()

    @property
    def num_envs(self) -> int:
        return self._env.num_envs

    @property
    def device(self):
        return self._env.device

    @property
    def active_terms(self) -> list[str] | dict[str, list[str]]:
        raise NotImplementedError(f"{type(self).__name__} does not list its active terms.")

    def reset(self, env_ids: Sequence[int] | None = None) -> dict[str, Any]:
        return {}

    def get_active_iterable_terms(self, env_idx: int) -> Sequence[tuple[str, Sequence[float]]]:
        return []

    def _prepare_terms(self):
        raise NotImplementedError(f"{type(self).__name__} does not prepare terms.")

    def _resolve_common_term_cfg(self, term_name: str, term_cfg: ManagerTermBaseCfg, min_argc: int = 1):
        """Check and resolve one term configuration in place.

        Resolves the ``SceneEntityCfg`` values of ``params`` against the scene, checks that the term's
        callable accepts ``params`` after its first ``min_argc`` positional arguments, and replaces a term
        class in ``func`` by its instance built with ``cfg=term_cfg, env=env``.
        """
        if not isinstance(term_cfg, ManagerTermBaseCfg):
            raise TypeError(
                f"Configuration for the term '{term_name}' is not of type ManagerTermBaseCfg."
                f" Received: '{type(term_cfg)}'.")
        params = term_cfg.params if term_cfg.params is not None else {}
        for value in params.values():
            if isinstance(value, SceneEntityCfg):
                value.resolve(self._env.scene)
        func = term_cfg.func
        if inspect.isclass(func):
            if not issubclass(func, ManagerTermBase):
                raise TypeError(
                    f"Configuration for the term '{term_name}' has a class 'func' that is not a ManagerTermBase:"
                    f" '{func}'.")
            # checked before the term is built, so a mismatched term is never half constructed
            if _own_call(func):
                _check_term_signature(term_name, inspect.signature(func.__call__), params, min_argc + 1)
            term_cfg.func = func(cfg=term_cfg, env=self._env)
            return
        if not callable(func):
            raise TypeError(f"The term '{term_name}' is not callable. Received: {func!r}")
        if isinstance(func, ManagerTermBase) and not _own_call(func):
            return
        _check_term_signature(term_name, inspect.signature(func), params, min_argc)


def _check_term_signature(term_name: str, signature: inspect.Signature, params: dict, min_argc: int):
    """The first ``min_argc`` positional parameters are passed by the manager; ``params`` must cover the rest."""
    kinds = inspect.Parameter
    parameters = list(signature.parameters.values())
    has_var_kw = any(p.kind == kinds.VAR_KEYWORD for p in parameters)
    has_var_pos = any(p.kind == kinds.VAR_POSITIONAL for p in parameters)
    positional = [p for p in parameters if p.kind in (kinds.POSITIONAL_ONLY, kinds.POSITIONAL_OR_KEYWORD)]
    if len(positional) < min_argc and not has_var_pos:
        raise ValueError(
            f"The term '{term_name}' must accept at least {min_argc} positional argument(s);"
            f" its signature is {signature}.")
    rest = [p for p in parameters if p not in positional[:min_argc]
            and p.kind not in (kinds.VAR_POSITIONAL, kinds.VAR_KEYWORD)]
    by_keyword = {p.name for p in rest if p.kind != kinds.POSITIONAL_ONLY}
    mandatory = [p.name for p in rest if p.default is inspect.Parameter.empty]
    optional = [p.name for p in rest if p.default is not inspect.Parameter.empty]
    unknown = [k for k in params if k not in by_keyword]
    missing = [name for name in mandatory if name not in params or name not in by_keyword]
    if missing or (unknown and not has_var_kw):
        raise ValueError(
            f"The term '{term_name}' expects mandatory parameters: {mandatory} and optional parameters:"
            f" {optional}, but received: {list(params)}.")
