"""Capture, validation and restore of component state trees.

A root is walked as follows: a component (an object with both `snapshot_state` and
`restore_state`) contributes `snapshot_state()`; a mapping contributes a mapping of its
children; a tensor contributes a clone (restored in place with `copy_`); a plain number
(bool, int, float) inside a plain object, a mapping or a list contributes itself (restored by
assignment); a list of values only (tensors, numbers, None; also an empty list) contributes a
list of copies, whatever its length, and is restored by copying tensors in place when the
lengths agree (each item must then fit the live one: a tensor of its shape and dtype for a
tensor, a number or None for a number) and by replacing the list's contents otherwise (lists
that grow, such as logs, stay restorable); any other list or tuple contributes a mapping index ->
child, with a fixed length; any other object with instance attributes (a manager, a term, an
asset, its data, an actuator, a composer, a buffer, a configuration record) contributes a
mapping attribute name -> child. Anything else (text, functions, classes, modules, objects
without instance attributes) contributes nothing; so does a tuple or plain object none of
whose children contribute.

Validation asks every component whether it accepts its state: a component that offers
`validate_state(state)` judges the state itself (keys, types, shapes, dtypes; it writes
nothing), and a `ValueError`, `TypeError`, `KeyError` or `AttributeError` it raises is
refused as a `SnapshotError` with the component's own message (the original as its cause).
A component without `validate_state` is held to the key set of a fresh `snapshot_state()`.
`restore_state_tree` checks the whole tree, the components' states included, before it writes
anything, so a tree refused anywhere leaves every object as it was.

The walk never enters the simulator's own objects (the environment, its scene, the
simulation context and the physics views): what they hold is the snapshot provider's
business. Each non-tensor object is walked once, at its first place in the walk; the root
values and the members of root mappings (the assets, their data, the actuators, the
sensors) are walked only at their own place under the roots.
"""

from __future__ import annotations

import enum
import functools
import sys
import types
from collections.abc import Mapping, MutableMapping
from typing import Any

from .snapshot import SnapshotError


# The simulator's own objects: the walk does not enter them (see the module docstring).
_OPAQUE_MODULES = ("isaaclab.envs.manager_based_env", "isaaclab.envs.manager_based_rl_env",
                   "isaaclab.envs.direct_rl_env", "isaaclab.scene.", "isaaclab.sim.")
_NOT_RECORDS = (type, types.ModuleType, types.FunctionType, types.MethodType, types.BuiltinFunctionType,
                types.BuiltinMethodType, functools.partial, enum.Enum, BaseException)


def _is_component(obj: Any) -> bool:
    return callable(getattr(obj, "snapshot_state", None)) and callable(getattr(obj, "restore_state", None))


# Per type: True when instances can be components only through their own attributes (plain lookup, neither
# method on the class), so the instance dict answers without a failing attribute lookup.
_BY_INSTANCE_DICT: dict[type, bool] = {}


def _is_component_of(obj: Any, cls: type) -> bool:
    by_dict = _BY_INSTANCE_DICT.get(cls)
    if by_dict is None:
        by_dict = _BY_INSTANCE_DICT[cls] = (_plain_lookup(cls) and not hasattr(cls, "snapshot_state")
                                            and not hasattr(cls, "restore_state"))
    if not by_dict:
        return _is_component(obj)
    own = getattr(obj, "__dict__", None)
    if type(own) is not dict:
        return _is_component(obj)
    return callable(own.get("snapshot_state")) and callable(own.get("restore_state"))


# Per-type answers: the walk classifies every object it meets on every capture and restore.
_RECORD_TYPES: dict[type, bool] = {}


def _is_tensor(obj: Any) -> bool:
    # Told by type name and module so that this module does not import the tensor library.
    kind = _KINDS.get(type(obj))
    return (_kind(type(obj)) if kind is None else kind) == _TENSOR


# _INERT: a type whose instances can never contribute (no instance attributes, no component methods, plain
# attribute lookup), such as text, None and slices; told once per type instead of once per object.
_TENSOR, _NUMBER, _MAPPING, _LIST, _TUPLE, _OTHER, _INERT = range(7)
_KINDS: dict[type, int] = {}


# The built-in types below name the generic attribute lookup as their own `__getattribute__` (each holds
# its own wrapper of it), so identity with object's alone would miss text, slices and the like.
_DEFAULT_LOOKUPS = frozenset(c.__getattribute__ for c in (object, str, bytes, bytearray, int, float, complex,
                                                          slice, range, tuple, list, dict, set, frozenset))


def _plain_lookup(cls: type) -> bool:
    """Attribute lookup on instances is the default one, without `__getattr__`."""
    return cls.__getattribute__ in _DEFAULT_LOOKUPS and not hasattr(cls, "__getattr__")


def _inert(cls: type) -> bool:
    return (cls.__dictoffset__ == 0 and not issubclass(cls, type) and _plain_lookup(cls)
            and not any("__dict__" in vars(c) for c in cls.__mro__)
            and not hasattr(cls, "snapshot_state") and not hasattr(cls, "restore_state"))


def _kind(cls: type) -> int:
    kind = _KINDS.get(cls)
    if kind is None:
        if any(c.__module__.startswith("torch") and c.__name__ == "Tensor" for c in cls.__mro__):
            kind = _TENSOR
        elif cls in (bool, int, float):
            kind = _NUMBER
        elif issubclass(cls, Mapping):
            kind = _MAPPING
        elif issubclass(cls, list):
            kind = _LIST
        elif issubclass(cls, tuple):
            kind = _TUPLE
        else:
            kind = _INERT if _inert(cls) else _OTHER
        _KINDS[cls] = kind
    return kind


_PLAIN_CONTAINERS = frozenset((dict, list, tuple))  # never components
_WRITABLE_HOLDERS: dict[type, bool] = {}


def _writable_holder(cls: type) -> bool:
    known = _WRITABLE_HOLDERS.get(cls)
    if known is None:
        known = _WRITABLE_HOLDERS[cls] = issubclass(cls, (MutableMapping, list))
    return known


def _is_opaque(obj: Any) -> bool:
    return any((c.__module__ or "").startswith(_OPAQUE_MODULES) for c in type(obj).__mro__)


def _is_record(obj: Any) -> bool:
    cls = type(obj)
    known = _RECORD_TYPES.get(cls)
    if known is None:
        known = _RECORD_TYPES[cls] = not issubclass(cls, _NOT_RECORDS) and not _is_opaque(obj)
    return known and hasattr(obj, "__dict__")


class _Tensor:
    __slots__ = ("tensor",)

    def __init__(self, tensor):
        self.tensor = tensor


class _Number:
    __slots__ = ("holder", "key", "is_attr", "value")

    def __init__(self, holder, key, is_attr, value):
        self.holder, self.key, self.is_attr, self.value = holder, key, is_attr, value


class _Values:
    __slots__ = ("items",)

    def __init__(self, items):
        self.items = items


def _all_values(items: Any) -> bool:
    """Every item is a value (None, a tensor or a plain number), told by the per-type kinds."""
    kinds = _KINDS
    for item in items:
        if item is not None:
            kind = kinds.get(type(item))
            if kind is None:
                kind = _kind(type(item))
            if kind != _TENSOR and kind != _NUMBER:
                return False
    return True


def _copy_value(value: Any) -> Any:
    return value.detach().clone() if _is_tensor(value) else value


class _Component:
    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj


class _Walk:
    """The live skeleton of the roots: nested dicts whose leaves are _Tensor, _Number and _Component.

    Capture, validation and restore all read the same skeleton, so they agree on every path."""

    # levels of a node: a root value, a member of a root mapping, anything deeper
    ROOT, MEMBER, INNER = 1, 2, 0

    def __init__(self, roots: Mapping[str, Any]):
        self.entered: set[int] = set()
        own_place = list(roots.values())
        for value in roots.values():
            if isinstance(value, Mapping):
                own_place.extend(value.values())
        self.reserved = {id(v) for v in own_place if not _is_tensor(v)}
        self.skeleton = {}
        for key, value in roots.items():
            node = self.node(value, roots, key, False, self.ROOT)
            if node is not None:
                self.skeleton[key] = node
            elif isinstance(value, Mapping):
                self.skeleton[key] = {}  # a root mapping is kept even when empty

    def node(self, obj, holder, key, is_attr, level):
        cls = type(obj)
        kind = _KINDS.get(cls)
        if kind is None:
            kind = _kind(cls)
        if kind == _TENSOR:
            return _Tensor(obj)
        if kind == _INERT:
            return None
        if kind == _NUMBER:
            # only where it can be written back: an attribute, a dict entry, a list item
            writable = is_attr or _writable_holder(type(holder))
            return _Number(holder, key, is_attr, obj) if writable and level != self.ROOT else None
        is_component = cls not in _PLAIN_CONTAINERS and _is_component_of(obj, cls)
        if not (is_component or kind != _OTHER or _is_record(obj)):
            return None
        if id(obj) in self.entered or (id(obj) in self.reserved and level == self.INNER):
            return None
        self.entered.add(id(obj))
        if is_component:
            return _Component(obj)
        if kind == _LIST and _all_values(obj):
            return _Values(obj)
        # The children listed before any is visited (pairs made in C where the type allows it).
        attr = kind == _OTHER
        if attr:
            items = list(vars(obj).items())
        elif kind != _MAPPING:
            items = list(enumerate(obj))
        elif cls is dict:
            items = list(obj.items())
        else:
            items = [(k, obj[k]) for k in obj]
        inner = self.MEMBER if level == self.ROOT and kind == _MAPPING else self.INNER
        children = {}
        kinds, node = _KINDS, self.node
        holder_writable = _writable_holder(cls)
        for k, v in items:
            # The common leaves are settled here, without a call (as `node` settles them).
            kind = kinds.get(type(v))
            if kind == _INERT:
                continue
            if kind == _TENSOR:
                children[k] = _Tensor(v)
                continue
            if kind == _NUMBER:  # never at the root level here
                if attr or holder_writable:
                    children[k] = _Number(obj, k, attr, v)
                continue
            child = node(v, obj, k, attr, inner)
            if child is not None:
                children[k] = child
        return children or None


def _capture(node: Any) -> Any:
    if type(node) is dict:  # the inner nodes, with their tensors copied here (the common leaves)
        return {key: child.tensor.detach().clone() if type(child) is _Tensor else _capture(child)
                for key, child in node.items()}
    if isinstance(node, _Tensor):
        return node.tensor.detach().clone()
    if isinstance(node, _Number):
        return node.value
    if isinstance(node, _Component):
        return node.obj.snapshot_state()
    if isinstance(node, _Values):
        return [_copy_value(item) for item in node.items]
    return {key: _capture(child) for key, child in node.items()}


def capture_state_tree(roots: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    return _capture(_Walk(roots).skeleton)


# What a component raises when it refuses a state (a value error by convention; the others come
# from reading a state of the wrong kind).
_REFUSALS = (ValueError, TypeError, KeyError, AttributeError)


def _fits_item(live: Any, value: Any) -> bool:
    if _is_tensor(live):
        return _is_tensor(value) and tuple(value.shape) == tuple(live.shape) and value.dtype == live.dtype
    return live is None or not _is_tensor(value)


def _path(path: Any) -> str:
    """The text of a path kept as (parent path, key) pairs: made only for a message."""
    keys = []
    while type(path) is tuple:
        path, key = path
        keys.append(key)
    return ".".join([path, *(f"{key}" for key in reversed(keys))])


def _validate(node: Any, state: Any, path: Any) -> None:
    if type(node) is dict:
        if not (type(state) is dict or isinstance(state, Mapping)) or set(state) != set(node):
            raise SnapshotError(f"State tree keys differ at {_path(path)}.")
        for key, child in node.items():
            value = state[key]
            kind = type(child)
            if kind is _Tensor:  # the common leaves, checked here
                live = child.tensor
                if not _is_tensor(value) or value.shape != live.shape or value.dtype != live.dtype:
                    raise SnapshotError(f"State tensor is incompatible at {_path((path, key))}.")
            elif kind is _Number:
                if type(value) is not type(child.value):
                    raise SnapshotError(f"State value is incompatible at {_path((path, key))}.")
            else:
                _validate(child, value, (path, key))
        return
    if isinstance(node, _Component):
        check = getattr(node.obj, "validate_state", None)
        if callable(check):
            try:
                check(state)
            except SnapshotError:
                raise
            except _REFUSALS as refusal:
                message = refusal.args[0] if len(refusal.args) == 1 and isinstance(refusal.args[0], str) else str(refusal)
                raise SnapshotError(message) from refusal
            return
        fresh = node.obj.snapshot_state()
        if isinstance(fresh, Mapping):
            if not isinstance(state, Mapping) or set(state) != set(fresh):
                raise SnapshotError(f"Component state does not fit at {_path(path)}.")
        elif isinstance(state, Mapping) != isinstance(fresh, Mapping):
            raise SnapshotError(f"Component state does not fit at {_path(path)}.")
        return
    if isinstance(node, _Tensor):
        live = node.tensor
        if not _is_tensor(state) or tuple(state.shape) != tuple(live.shape) or state.dtype != live.dtype:
            raise SnapshotError(f"State tensor is incompatible at {_path(path)}.")
        return
    if isinstance(node, _Number):
        if type(state) is not type(node.value):
            raise SnapshotError(f"State value is incompatible at {_path(path)}.")
        return
    if isinstance(node, _Values):
        if not isinstance(state, list) or not _all_values(state):
            raise SnapshotError(f"State value is incompatible at {_path(path)}.")
        # A list of the live length is written item by item, so each item must fit the live one;
        # a list of another length (a log that grew) replaces the contents whole.
        if len(state) == len(node.items) and not all(map(_fits_item, node.items, state)):
            raise SnapshotError(f"State value is incompatible at {_path(path)}.")
        return
    raise AssertionError(f"not a skeleton node: {type(node).__name__}")


def validate_state_tree(roots: Mapping[str, Any], components: Any) -> None:
    """Raise `SnapshotError` when `components` does not fit `roots`; writes nothing."""
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    _validate(_Walk(roots).skeleton, components, "components")


class _Copies:
    """Tensor writes of a restore, gathered and made in one batched call (one dispatch for all of them, in
    the order they were gathered); flushed before every component's own restore, which may read them."""

    __slots__ = ("targets", "values")

    def __init__(self):
        self.targets, self.values = [], []

    def flush(self) -> None:
        if self.targets:
            torch = sys.modules["torch"]  # loaded: its tensors are here
            with torch.no_grad():  # in place, as the holders' detached views would be written
                torch._foreach_copy_(self.targets, self.values)
            self.targets, self.values = [], []


def _restore(node: Any, state: Any, copies: _Copies) -> None:
    if type(node) is dict:
        targets, values = copies.targets, copies.values
        for key, child in node.items():
            kind = type(child)
            if kind is _Tensor:  # the common leaves, written here
                targets.append(child.tensor)  # in place: holders of the tensor see the restored values
                values.append(state[key])
            elif kind is _Number:
                if child.is_attr:
                    setattr(child.holder, child.key, state[key])
                else:
                    child.holder[child.key] = state[key]
            else:
                _restore(child, state[key], copies)
                targets, values = copies.targets, copies.values  # a flush starts new lists
    elif isinstance(node, _Component):
        copies.flush()
        node.obj.restore_state(state)
    elif isinstance(node, _Tensor):
        copies.targets.append(node.tensor)
        copies.values.append(state)
    elif isinstance(node, _Values):
        live = node.items
        in_place = len(live) == len(state) and all(
            (_is_tensor(a) and _is_tensor(b) and tuple(a.shape) == tuple(b.shape) and a.dtype == b.dtype)
            or (not _is_tensor(a) and not _is_tensor(b)) for a, b in zip(live, state))
        if in_place:
            for index, (item, value) in enumerate(zip(live, state)):
                if _is_tensor(item):
                    copies.targets.append(item)
                    copies.values.append(value)
                else:
                    live[index] = value
        else:
            live[:] = [_copy_value(value) for value in state]
    elif isinstance(node, _Number):
        if node.is_attr:
            setattr(node.holder, node.key, state)
        else:
            node.holder[node.key] = state


def restore_state_tree(roots: Mapping[str, Any], components: Any) -> None:
    """Write every component state back into the objects under `roots`.

    The whole tree, the components' own states included, is checked before anything is written,
    so a tree refused anywhere writes nothing.
    """
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    skeleton = _Walk(roots).skeleton
    _validate(skeleton, components, "components")
    copies = _Copies()
    _restore(skeleton, components, copies)
    copies.flush()
