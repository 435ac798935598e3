"""Terminal observations: what an environment observed just before it was reset inside a step.

`configure_terminal_observations` chooses the observation groups to keep (none by default).
`begin_terminal_step` opens a step: it raises the environment's `_terminal_observation_step`
flag and drops the previous step's entry. While the flag is up, `capture_terminal_observations`
(called before the platform resets environments) stores the chosen groups' observations of those
environments in `env.extras["terminal_observations"]` (group -> rows of the reset environments,
in the order of `env.extras["terminal_env_ids"]`). Resets outside a step capture nothing.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

GROUPS_ATTR = "_terminal_observation_groups"
FLAG_ATTR = "_terminal_observation_step"


def configure_terminal_observations(env: Any, groups: Iterable[str]) -> None:
    if isinstance(groups, str):
        raise TypeError("groups must be a sequence of observation group names, not a single text")
    groups = tuple(groups)
    for group in groups:
        if not isinstance(group, str) or not group:
            raise TypeError(f"observation group names must be non-empty texts, got {group!r}")
    known = getattr(getattr(env, "observation_manager", None), "active_terms", None)
    if known is not None:
        unknown = [g for g in groups if g not in known]
        if unknown:
            raise ValueError(f"unknown observation groups {unknown}; the environment has {list(known)}")
    setattr(env, GROUPS_ATTR, groups)


def begin_terminal_step(env: Any) -> None:
    setattr(env, FLAG_ATTR, True)
    extras = getattr(env, "extras", None)
    if isinstance(extras, dict):
        extras.pop("terminal_observations", None)
        extras.pop("terminal_env_ids", None)


def _takes(fn: Any, name: str) -> bool:
    import inspect

    try:
        return name in inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return False


def _rows(value: Any, ids: Any) -> Any:
    if isinstance(value, Mapping):
        return {name: _rows(term, ids) for name, term in value.items()}
    return value[ids].clone()


def _append(old: Any, new: Any) -> Any:
    import torch

    if isinstance(old, Mapping):
        return {name: _append(old[name], new[name]) for name in old}
    return torch.cat((old, new), dim=0)


def capture_terminal_observations(env: Any, env_ids: Any) -> None:
    groups = getattr(env, GROUPS_ATTR, ())
    if not groups or not getattr(env, FLAG_ATTR, False):
        return
    import torch

    ids = torch.as_tensor(env_ids, dtype=torch.long, device=env.device).reshape(-1)
    if ids.numel() == 0:
        return
    manager = env.observation_manager
    compute_group = manager.compute_group
    # Observing for the terminal record must not push a frame into the other environments'
    # histories; managers that keep histories say so with an `update_history` switch.
    kwargs = {"update_history": False} if _takes(compute_group, "update_history") else {}
    captured = {group: _rows(compute_group(group, **kwargs), ids) for group in groups}
    extras = env.extras
    previous = extras.get("terminal_observations")
    if previous is not None:
        # A second reset inside the same step: keep both sets of rows.
        captured = {g: _append(previous[g], captured[g]) for g in groups}
        ids = torch.cat((extras["terminal_env_ids"], ids))
    extras["terminal_observations"] = captured
    extras["terminal_env_ids"] = ids
