"""Capture, validation and restore of component state trees.

A root is walked as follows: a component (an object with both `snapshot_state` and
`restore_state`) contributes `snapshot_state()`; a mapping contributes a mapping of its
children; a tensor contributes a clone (restored in place with `copy_`); anything else
contributes nothing and is skipped on restore.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .snapshot import SnapshotError


def _is_component(obj: Any) -> bool:
    return callable(getattr(obj, "snapshot_state", None)) and callable(getattr(obj, "restore_state", None))


def _is_tensor(obj: Any) -> bool:
    # Checked by type name and module so that this module does not import the tensor library.
    cls = type(obj)
    return any(c.__module__.startswith("torch") and c.__name__ == "Tensor" for c in cls.__mro__)


def _capturable(obj: Any) -> bool:
    return _is_component(obj) or isinstance(obj, Mapping) or _is_tensor(obj)


def _capture(obj: Any) -> Any:
    if _is_component(obj):
        return obj.snapshot_state()
    if isinstance(obj, Mapping):
        return {key: _capture(value) for key, value in obj.items() if _capturable(value)}
    return obj.detach().clone()


def capture_state_tree(roots: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    return _capture(roots)


def _validate(obj: Any, state: Any, path: str, components: bool = True) -> None:
    if _is_component(obj):
        if not components:
            return
        fresh = obj.snapshot_state()
        if isinstance(fresh, Mapping):
            if not isinstance(state, Mapping) or set(state) != set(fresh):
                raise SnapshotError(f"Component state does not fit at {path}.")
        elif isinstance(state, Mapping) != isinstance(fresh, Mapping):
            raise SnapshotError(f"Component state does not fit at {path}.")
        return
    if isinstance(obj, Mapping):
        expected = [key for key, value in obj.items() if _capturable(value)]
        if not isinstance(state, Mapping) or set(state) != set(expected):
            raise SnapshotError(f"State tree keys differ at {path}.")
        for key in expected:
            _validate(obj[key], state[key], f"{path}.{key}", components)
        return
    if not _is_tensor(state) or tuple(state.shape) != tuple(obj.shape) or state.dtype != obj.dtype:
        raise SnapshotError(f"State tensor is incompatible at {path}.")


def validate_state_tree(roots: Mapping[str, Any], components: Any) -> None:
    """Raise `SnapshotError` when `components` does not fit `roots`; writes nothing."""
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    _validate(roots, components, "components")


def _restore(obj: Any, state: Any) -> None:
    if _is_component(obj):
        obj.restore_state(state)
    elif isinstance(obj, Mapping):
        for key, value in obj.items():
            if _capturable(value):
                _restore(value, state[key])
    else:
        obj.copy_(state)


def restore_state_tree(roots: Mapping[str, Any], components: Any) -> None:
    """Write every component state back into the objects under `roots`.

    The tree's structure and tensors are checked before anything is written, so a malformed tree
    writes nothing; components judge their own states in `restore_state`.
    """
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    _validate(roots, components, "components", components=False)
    _restore(roots, components)
