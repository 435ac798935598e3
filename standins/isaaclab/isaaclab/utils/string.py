"""String helpers: regex name matching and lazy callable references."""

from __future__ import annotations

import importlib
import re
from collections.abc import Sequence
from typing import Any, Callable

__all__ = ["resolve_matching_names", "string_to_callable"]


def resolve_matching_names(keys: str | Sequence[str], list_of_strings: Sequence[str],
                           preserve_order: bool = False) -> tuple[list[int], list[str]]:
    """Match regex ``keys`` (full match) against ``list_of_strings``.

    Returns the matched indices and names. By default they follow the order of ``list_of_strings``;
    with ``preserve_order`` they follow the order of the keys (names matching one key keep list order).
    A key that matches nothing, or a name matched by several keys, raises ``ValueError``.
    """
    if isinstance(keys, str):
        keys = [keys]
    keys = list(keys)
    list_of_strings = list(list_of_strings)
    patterns = [re.compile(k) for k in keys]
    matches: list[tuple[int, int, str]] = []  # (key index, name index, name)
    matched_by: dict[int, int] = {}
    key_hit = [False] * len(keys)
    for name_idx, name in enumerate(list_of_strings):
        for key_idx, pattern in enumerate(patterns):
            if pattern.fullmatch(name):
                if name_idx in matched_by:
                    raise ValueError(
                        f"Multiple matches for '{name}': '{keys[matched_by[name_idx]]}' and '{keys[key_idx]}'."
                        " Only one key may match a name.")
                matched_by[name_idx] = key_idx
                key_hit[key_idx] = True
                matches.append((key_idx, name_idx, name))
    unmatched = [k for k, hit in zip(keys, key_hit) if not hit]
    if unmatched:
        raise ValueError(
            f"Not all regular expressions are matched! Unmatched keys: {unmatched}. Available strings: {list_of_strings}")
    if preserve_order:
        matches.sort(key=lambda m: (m[0], m[1]))
    return [m[1] for m in matches], [m[2] for m in matches]


def string_to_callable(name: str) -> Callable[..., Any]:
    """Resolve ``"package.module:attr"`` (``attr`` may be dotted) to the callable it names."""
    if not isinstance(name, str) or name.count(":") != 1:
        raise ValueError(f"Expected a reference of the form 'module:attribute', got {name!r}.")
    module_name, attr_path = name.split(":")
    if not module_name or not attr_path:
        raise ValueError(f"Expected a reference of the form 'module:attribute', got {name!r}.")
    obj: Any = importlib.import_module(module_name)
    for part in attr_path.split("."):
        obj = getattr(obj, part)
    if not callable(obj):
        raise ValueError(f"The reference {name!r} does not name a callable object.")
    return obj

