"""Lazy references: texts of the form "package.module:attribute"."""

from __future__ import annotations

import importlib
from typing import Any


def check_ref(ref: object) -> str:
    """Return `ref` when it is a well-formed lazy reference; raise otherwise (nothing is imported)."""
    if not isinstance(ref, str):
        raise TypeError(f"a lazy reference is a text 'package.module:attribute', got {type(ref).__name__}")
    module_name, sep, attr_path = ref.partition(":")
    parts_ok = all(p.isidentifier() for p in module_name.split(".")) and all(
        p.isidentifier() for p in attr_path.split(".")
    )
    if not sep or not module_name or not attr_path or not parts_ok:
        raise ValueError(f"a lazy reference has the form 'package.module:attribute', got {ref!r}")
    return ref


def resolve_ref(ref: str) -> Any:
    """Import the module of `ref` and return the named attribute (dotted attribute paths allowed)."""
    check_ref(ref)
    module_name, _, attr_path = ref.partition(":")
    target: Any = importlib.import_module(module_name)
    for part in attr_path.split("."):
        try:
            target = getattr(target, part)
        except AttributeError:
            raise AttributeError(f"cannot resolve {ref!r}: no attribute {part!r}") from None
    return target
