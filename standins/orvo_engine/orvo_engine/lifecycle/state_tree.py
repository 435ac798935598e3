"""Capture, validation and restore of component state trees.

A root is walked as follows: a component (an object with both `snapshot_state` and
`restore_state`) contributes `snapshot_state()`; a mapping contributes a mapping of its
children; a tensor contributes a clone (restored in place with `copy_`); a plain number
(bool, int, float) inside a plain object, a mapping or a list contributes itself (restored by
assignment); a list of values only (tensors, numbers, None; also an empty list) contributes a
list of copies; any other list or tuple contributes a mapping index -> child, with a fixed
length; any other object with instance attributes (a manager, a term, an asset, its data, an
actuator, a composer, a buffer, a configuration record) contributes a mapping attribute name ->
child. Anything else (text, functions, classes, modules, objects without instance attributes)
contributes nothing; so does a tuple or plain object none of whose children contribute.

A list of values keeps its length and the kinds of its items: it is restored only from a list of
the live one's length whose every item fits the live item (a tensor of its shape and dtype,
copied in place; a number of its type; None for None). Joint ids, term lists and the other
configuration lists are such lists: written back at another length they would break the next
step. Only a log may come back at another length, and only its owner can tell one (below).

What only an object's owner knows, its class declares in `snapshot_roles`, a mapping from the
name of an instance attribute to its role. A class's roles add to those of its bases (it may
give a name another role), and every object walked must have each declared name as an instance
attribute: a name it lacks (a misspelling) is refused with a `SnapshotError` naming the class and
the name, at capture as at validation and restore.
- "log": a list of values that grows as the object works. It contributes a list of copies
  like any list of values, but is restored at any length: item by item when the lengths and
  the items' kinds agree, otherwise by replacing its contents (tensors copied).
- "lazy": state that the object makes at its first use, all of it at once, holding a placeholder
  (None or a number) until then and a tensor afterwards. It contributes its value as it is (a
  tensor as a clone, a placeholder itself), and a restore writes the captured value back: a
  snapshot taken before the first use brings the object back to "not made yet", and one taken
  after it gives the made state back to an object that has not made it yet. An object's lazy
  entries are checked together: each is a placeholder or a tensor that holds data, and either all
  of them are tensors or none is; a tensor copied into a live one is of its shape and dtype, and a
  placeholder where the live object has not made its state is of the live placeholder's type. Only
  the object knows what exactly it holds before its first use and what it would make (for a
  buffer, the shape its user will push): an object that offers `validate_lazy_state(state)` is
  given its lazy entries (name -> captured value) and refuses them with a `ValueError` or
  `TypeError`, which becomes a `SnapshotError` naming the object's path. A captured tensor is
  copied in place into a live tensor and is otherwise set as a copy, on the device it was
  captured on; a captured placeholder replaces the live value.
- "cache": values the object derives from its state when it needs them. No state: it
  contributes nothing and a restore leaves it as it is.
Other attributes, and objects whose class declares no roles, are walked as above.

Validation asks every component whether it accepts its state: a component that offers
`validate_state(state)` judges the state itself (keys, types, shapes, dtypes; it writes
nothing), and a `ValueError`, `TypeError`, `KeyError` or `AttributeError` it raises is
refused as a `SnapshotError` with the component's own message (the original as its cause).
A component without `validate_state` is held to the key set of a fresh `snapshot_state()`.
A tensor that the walk writes itself must hold data (a dense tensor on a device that stores
values; a "meta" tensor has a shape and a dtype but nothing to copy) besides fitting the live
one; its device may differ from the live one's, since the copy moves it.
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
import operator
import sys
import types
from collections.abc import Mapping, MutableMapping
from typing import Any

from .snapshot import SnapshotError


# The simulator's own objects: the walk does not enter them (see the module docstring).
_OPAQUE_MODULES = ("isaaclab.envs.manager_based_env", "isaaclab.envs.manager_based_rl_env",
                   "isaaclab.envs.direct_rl_env", "isaaclab.scene.", "isaaclab.sim.",
                   # Ray-casting meshes hold native handles (a mesh id is an address): written back
                   # into another process's or another environment's mesh they would point anywhere.
                   "warp.")
_NOT_RECORDS = (type, types.ModuleType, types.FunctionType, types.MethodType, types.BuiltinFunctionType,
                types.BuiltinMethodType, functools.partial, enum.Enum, BaseException)


def _is_component(obj: Any) -> bool:
    return callable(getattr(obj, "snapshot_state", None)) and callable(getattr(obj, "restore_state", None))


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


def _never_entered(cls: type) -> bool:
    """Instances are no records (functions, classes, modules, the simulator's own objects) and cannot be
    components either: their class offers neither method and, for the simulator's objects, instances look
    attributes up the plain way. Told once per type, so the walk skips them like text."""
    if hasattr(cls, "snapshot_state") or hasattr(cls, "restore_state"):
        return False
    if issubclass(cls, _NOT_RECORDS):
        return True
    return _plain_lookup(cls) and _simulator_type(cls)


def _simulator_type(cls: type) -> bool:
    return any((c.__module__ or "").startswith(_OPAQUE_MODULES) for c in cls.__mro__)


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
            kind = _INERT if _inert(cls) or _never_entered(cls) else _OTHER
        _KINDS[cls] = kind
    return kind


_PLAIN_CONTAINERS = frozenset((dict, list, tuple))  # never components

# Per type, what the walk asks of an object: how to tell whether it is a component (_NEVER; _BY_DICT: by its
# instance dict alone, as the lookup is the plain one and the class has neither method, so no failing lookup
# is made; _ASK: by attribute lookup), whether it can be a record (given instance attributes) and whether it
# holds numbers that can be written back as items.
_NEVER, _BY_DICT, _ASK = range(3)
_FLAGS: dict[type, tuple[int, bool, bool]] = {}


def _flags(cls: type) -> tuple[int, bool, bool]:
    if cls in _PLAIN_CONTAINERS:
        components = _NEVER
    elif _plain_lookup(cls) and not hasattr(cls, "snapshot_state") and not hasattr(cls, "restore_state"):
        components = _BY_DICT
    else:
        components = _ASK
    record = not issubclass(cls, _NOT_RECORDS) and not _simulator_type(cls)
    flags = _FLAGS[cls] = components, record, issubclass(cls, (MutableMapping, list))
    return flags


# Roles an owner declares for its attributes in `snapshot_roles` (see the module docstring); per type, the
# declared mapping or None.
_LOG, _LAZY, _CACHE = "log", "lazy", "cache"
_ROLE_NAMES = (_LOG, _LAZY, _CACHE)
_ROLES: dict[type, Any] = {}


def _roles(cls: type) -> Any:
    """The roles of `cls`: those its bases declare, updated by its own (a class may redeclare a name)."""
    try:
        return _ROLES[cls]
    except KeyError:
        pass
    roles = {}
    for owner in reversed(cls.__mro__):
        declared = vars(owner).get("snapshot_roles")
        if declared is None:
            continue
        if not (isinstance(declared, Mapping) and all(
                type(name) is str and type(role) is str and role in _ROLE_NAMES for name, role in declared.items())):
            raise TypeError(f"{owner.__qualname__}.snapshot_roles must map attribute names to 'log', 'lazy' or "
                            f"'cache', got {declared!r}.")
        # each role as the module's own text, so that the walk tells them by identity
        roles.update((name, _ROLE_NAMES[_ROLE_NAMES.index(role)]) for name, role in declared.items())
    roles = roles or None
    _ROLES[cls] = roles
    return roles


def _undeclared(obj: Any, roles: Mapping[str, str], own: Mapping[str, Any]) -> None:
    """Refuse an object that lacks an attribute its class gives a role: a misspelt name would otherwise be
    walked past in silence (a "lazy" one written as a plain attribute, a "cache" one captured)."""
    for name in roles:
        if name not in own:
            cls = type(obj).__qualname__
            raise SnapshotError(f"{cls}.snapshot_roles names {name!r}, which this {cls} object does not have as "
                                "an attribute.")


def _is_component_of(obj: Any) -> bool:
    flags = _FLAGS.get(type(obj))
    components = (flags or _flags(type(obj)))[0]
    if components == _NEVER:
        return False
    if components == _BY_DICT and type(own := getattr(obj, "__dict__", None)) is dict:
        return callable(own.get("snapshot_state")) and callable(own.get("restore_state"))
    return _is_component(obj)


class _Tensor:
    __slots__ = ("tensor",)

    def __init__(self, tensor):
        self.tensor = tensor


class _Number:
    __slots__ = ("holder", "key", "is_attr", "value")

    def __init__(self, holder, key, is_attr, value):
        self.holder, self.key, self.is_attr, self.value = holder, key, is_attr, value


class _Values:
    __slots__ = ("items", "tensors", "log")

    def __init__(self, items, tensors, log):
        self.items, self.tensors, self.log = items, tensors, log


class _Lazy:
    """An attribute declared "lazy": its value as the walk found it (a placeholder or a tensor)."""

    __slots__ = ("holder", "key", "value")

    def __init__(self, holder, key, value):
        self.holder, self.key, self.value = holder, key, value


def _values(items: Any) -> Any:
    """None unless every item is a value (None, a tensor or a plain number), told by the per-type kinds;
    otherwise whether any item is a tensor."""
    kinds, tensors = _KINDS, False
    for item in items:
        if item is not None:
            kind = kinds.get(type(item))
            if kind is None:
                kind = _kind(type(item))
            if kind == _TENSOR:
                tensors = True
            elif kind != _NUMBER:
                return None
    return tensors


def _copy_value(value: Any) -> Any:
    return value.detach().clone() if _is_tensor(value) else value


class _Component:
    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj


class _Walk:
    """The live skeleton of the roots: nested dicts whose leaves are _Tensor, _Number, _Values and _Component.

    Capture, validation and restore all read the same skeleton, so they agree on every path. A walk made with
    `record` keeps, for every object it entered, the identities of what the object held, so that `refresh`
    can tell later whether a new walk would come out the same."""

    def __init__(self, roots: Mapping[str, Any], record: bool = False):
        self.entered: set[int] = set()
        self.entries = [] if record else None
        self.root_keys, self.root_values = tuple(roots), tuple(roots.values())
        own_place = list(self.root_values)
        for value in self.root_values:
            if isinstance(value, Mapping):
                own_place.extend(value.values())
        self.reserved = {id(v) for v in own_place if not _is_tensor(v)}
        self.skeleton = {}
        for key, value in zip(self.root_keys, self.root_values):
            kind = _kind(type(value))
            if kind == _TENSOR:
                self.skeleton[key] = _Tensor(value)
            elif kind != _INERT and kind != _NUMBER:  # a number at the root has no holder to be written back to
                node = self.node(value, kind, self.ROOT)
                if node is not None:
                    self.skeleton[key] = node
                elif kind == _MAPPING:
                    self.skeleton[key] = {}  # a root mapping is kept even when empty

    # levels of a node: a root value, a member of a root mapping (both at their own place), anything deeper
    ROOT, MEMBER, INNER = 1, 2, 0

    def node(self, obj, kind, level, log=False):
        """The node of a container or object (`kind`: its type's kind, neither tensor, number nor inert); `log`:
        its owner declares it a log."""
        cls = type(obj)
        flags = _FLAGS.get(cls)
        if flags is None:
            flags = _flags(cls)
        components, record, numbers = flags
        own = None
        if components == _NEVER:
            is_component = False
        elif components == _BY_DICT and type(own := getattr(obj, "__dict__", None)) is dict:
            is_component = callable(own.get("snapshot_state")) and callable(own.get("restore_state"))
        else:
            is_component = _is_component(obj)
        if not is_component and kind == _OTHER and not (record and hasattr(obj, "__dict__")):
            return None
        ident = id(obj)
        if ident in self.entered or (level == self.INNER and ident in self.reserved):
            return None
        self.entered.add(ident)
        entries = self.entries
        if is_component:
            if entries is not None:
                entries.append((obj, _COMPONENT_ENTRY, None, None, None))
            return _Component(obj)
        if kind == _LIST:
            tensors = _values(obj)
            if tensors is not None:
                node = _Values(obj, tensors, log)
                if entries is not None:
                    entries.append((obj, _VALUES_ENTRY, None, None, node))
                return node
        # The children listed before any is visited (made in C where the type allows it).
        attr = kind == _OTHER
        roles = None
        if attr:
            if own is None:
                own = vars(obj)
            keys, values = tuple(own), tuple(own.values())
            roles = _ROLES.get(cls, ...)
            if roles is ...:
                roles = _roles(cls)
            if roles is not None:
                _undeclared(obj, roles, own)
        elif kind != _MAPPING:
            keys, values = None, tuple(obj)
        elif cls is dict:
            keys, values = tuple(obj), tuple(obj.values())
        else:
            keys = tuple(obj)
            values = tuple([obj[k] for k in keys])
        inner = self.MEMBER if level == self.ROOT and kind == _MAPPING else self.INNER
        children = {}
        if entries is not None:
            entries.append((obj, kind, keys, values, children))
        kinds, node = _KINDS, self.node
        numbers = attr or numbers
        for k, v in zip(keys, values) if keys is not None else enumerate(values):
            kind = kinds.get(type(v))
            if kind is None:
                kind = _kind(type(v))
            role = None
            if roles is not None:
                role = roles.get(k)
                if role is _CACHE:
                    continue
                if role is _LAZY and (v is None or kind == _TENSOR or kind == _NUMBER):
                    children[k] = _Lazy(obj, k, v)
                    continue
            if kind == _INERT:
                continue
            if kind == _TENSOR:
                children[k] = _Tensor(v)
            elif kind == _NUMBER:  # only where it can be written back: an attribute, a dict entry, a list item
                if numbers:
                    children[k] = _Number(obj, k, attr, v)
            else:
                child = node(v, kind, inner, role is _LOG)
                if child is not None:
                    children[k] = child
        return children or None

    def refresh(self, roots: Mapping[str, Any]) -> bool:
        """Bring a recorded walk of `roots` up to date and say whether it now equals a new walk of them.

        It does when every object it entered holds the same keys, in the same order, and the same objects as
        when it was walked, except for tensors replaced by tensors, numbers by numbers and values that
        contribute nothing by such values: those leaves are taken over. Anything else (an object or list
        replaced, a key added, a value of another kind) answers False, and a new walk is due."""
        if self.entries is None or tuple(roots) != self.root_keys or not _same_objects(
                tuple(roots.values()), self.root_values):
            return False
        for obj, kind, keys, values, children in self.entries:
            if kind == _COMPONENT_ENTRY:
                if not _is_component_of(obj):
                    return False
                continue
            if kind == _VALUES_ENTRY:
                tensors = _values(obj)
                if tensors is None:
                    return False
                children.tensors = tensors  # its items are read when the state is checked and written
                continue
            if kind == _OTHER:
                own = vars(obj)
                now_keys, now = tuple(own), tuple(own.values())
            elif keys is None:
                now_keys, now = None, tuple(obj)
            elif type(obj) is dict:
                now_keys, now = tuple(obj), tuple(obj.values())
            else:
                now_keys = tuple(obj)
                now = tuple([obj[k] for k in now_keys])
            if now_keys != keys or len(now) != len(values):
                return False
            if _same_objects(now, values):
                continue
            roles = _ROLES.get(type(obj)) if kind == _OTHER else None
            for index, (was, value) in enumerate(zip(values, now)):
                if was is value:
                    continue
                before, after = _kind(type(was)), _kind(type(value))
                key = index if keys is None else keys[index]
                role = None if roles is None else roles.get(key)
                if role is _CACHE:
                    continue
                if role is _LAZY and type(children.get(key)) is _Lazy:
                    if value is not None and after != _TENSOR and after != _NUMBER:
                        return False
                    children[key] = _Lazy(obj, key, value)
                    continue
                if before != after:
                    return False
                if after == _TENSOR:
                    children[key] = _Tensor(value)
                elif after == _NUMBER:
                    if key in children:
                        children[key] = _Number(obj, key, kind == _OTHER, value)
                elif after != _INERT:
                    return False
        return True


_COMPONENT_ENTRY, _VALUES_ENTRY = -1, -2  # entries of a recorded walk that are no containers


def _same_objects(now: tuple, was: tuple) -> bool:
    return len(now) == len(was) and all(map(operator.is_, now, was))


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
    if isinstance(node, _Lazy):
        return _copy_value(node.value)
    raise AssertionError(f"not a skeleton node: {type(node).__name__}")


def capture_state_tree(roots: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    global _validated
    _validated = None
    return _capture(_Walk(roots).skeleton)


# What a component raises when it refuses a state (a value error by convention; the others come
# from reading a state of the wrong kind).
_REFUSALS = (ValueError, TypeError, KeyError, AttributeError)


_STRIDED: Any = None  # torch.strided, taken once a tensor has been seen (torch is loaded by then)


def _holds_data(tensor: Any) -> bool:
    """The tensor's values can be copied: dense, not nested, and on a device that stores them."""
    global _STRIDED
    if _STRIDED is None:
        _STRIDED = sys.modules["torch"].strided
    return not tensor.is_meta and tensor.layout is _STRIDED and not tensor.is_nested


def _fits_item(live: Any, value: Any) -> bool:
    if _is_tensor(live):
        return _is_tensor(value) and tuple(value.shape) == tuple(live.shape) and value.dtype == live.dtype
    return live is None or not _is_tensor(value)


def _same_item(live: Any, value: Any) -> bool:
    """`value` may stand in the place of `live` in a list that is no log: a tensor of its shape and dtype for a
    tensor, a number of its type for a number, None for None."""
    if _is_tensor(live):
        return _is_tensor(value) and tuple(value.shape) == tuple(live.shape) and value.dtype == live.dtype
    return type(value) is type(live)


def _same_kind(live: Any, value: Any) -> bool:
    """Both are tensors (then of one shape and dtype, checked before) or neither is."""
    return _is_tensor(live) == _is_tensor(value)


def _path(path: Any) -> str:
    """The text of a path kept as (parent path, key) pairs: made only for a message."""
    keys = []
    while type(path) is tuple:
        path, key = path
        keys.append(key)
    return ".".join([path, *(f"{key}" for key in reversed(keys))])


def _same_keys(node: dict, state: Any) -> bool:
    if type(state) is dict:
        return state.keys() == node.keys()  # compared as sets, in C
    return isinstance(state, Mapping) and set(state) == set(node)


def _refuse(node: _Component, state: Any, path: Any) -> None:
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


def _check(node: Any, state: Any, path: Any, plan: Any) -> None:
    """Check `state` against the skeleton `node`; with a `_Plan`, also list the writes that restore it (none
    is made here, so a refusal anywhere leaves everything as it was)."""
    if type(node) is dict:
        if not _same_keys(node, state):
            raise SnapshotError(f"State tree keys differ at {_path(path)}.")
        kinds, lazy = _KINDS, None
        if plan is not None:
            targets, values, writes = plan.targets, plan.values, plan.writes
        for key, child in node.items():
            value = state[key]
            kind = type(child)
            if kind is _Tensor:  # the common leaves, settled here
                live = child.tensor
                kind = kinds.get(type(value))
                if kind is None:
                    kind = _kind(type(value))
                if (kind != _TENSOR or not _holds_data(value) or value.shape != live.shape
                        or value.dtype != live.dtype):
                    raise SnapshotError(f"State tensor is incompatible at {_path((path, key))}.")
                if plan is not None:
                    targets.append(live)  # in place: holders of the tensor see the restored values
                    values.append(value)
            elif kind is _Number:
                if type(value) is not type(child.value):
                    raise SnapshotError(f"State value is incompatible at {_path((path, key))}.")
                if plan is not None:
                    writes.append((_SET_ATTR if child.is_attr else _SET_ITEM, child.holder, child.key, value))
            elif kind is _Lazy:  # one object's lazy attributes are checked together, after its other entries
                if lazy is None:
                    lazy = {}
                lazy[key] = child, value
            else:
                _check(child, value, (path, key), plan)
                if plan is not None:
                    targets, values = plan.targets, plan.values  # a component starts new lists
        if lazy is not None:
            _check_lazy(lazy, path, plan)
        return
    if isinstance(node, _Component):
        _refuse(node, state, path)
        if plan is not None:
            plan.component(node.obj, state)
        return
    if isinstance(node, _Values):
        tensors = _values(state) if isinstance(state, list) else None
        # Every tensor is copied into the live list, whichever way it is written.
        if tensors is None or (tensors and not all(_holds_data(v) for v in state if _is_tensor(v))):
            raise SnapshotError(f"State value is incompatible at {_path(path)}.")
        live = node.items
        if not node.log:
            # Its length and its items' kinds are the live ones; tensors are copied in place.
            if len(state) != len(live):
                raise SnapshotError(f"State list has {len(state)} items at {_path(path)}, the live one {len(live)}; "
                                    "only a list whose owner declares it a log in snapshot_roles may change length.")
            if not all(map(_same_item, live, state)):
                raise SnapshotError(f"State value is incompatible at {_path(path)}.")
            if plan is not None:
                if tensors:  # then at the same places as in the live list
                    plan.items(live, state)
                else:
                    plan.writes.append((_REPLACE, live, state, False))
            return
        # A log of the live length is written item by item, so each item must fit the live one;
        # a log of another length replaces the contents whole.
        if len(state) == len(live) and (tensors or node.tensors):
            if not all(map(_fits_item, live, state)):
                raise SnapshotError(f"State value is incompatible at {_path(path)}.")
            if plan is not None and all(map(_same_kind, live, state)):
                plan.items(live, state)
                return
        if plan is not None:
            # numbers and None alone (item by item or whole, the same contents), a list of another length, or
            # one whose tensors and other values do not pair up: the contents are replaced, tensors copied
            plan.writes.append((_REPLACE, live, state, tensors))
        return
    if isinstance(node, _Tensor):
        live = node.tensor
        if (not _is_tensor(state) or not _holds_data(state) or tuple(state.shape) != tuple(live.shape)
                or state.dtype != live.dtype):
            raise SnapshotError(f"State tensor is incompatible at {_path(path)}.")
        if plan is not None:
            plan.targets.append(live)
            plan.values.append(state)
        return
    if isinstance(node, _Number):
        if type(state) is not type(node.value):
            raise SnapshotError(f"State value is incompatible at {_path(path)}.")
        if plan is not None:
            plan.writes.append((_SET_ATTR if node.is_attr else _SET_ITEM, node.holder, node.key, state))
        return
    raise AssertionError(f"not a skeleton node: {type(node).__name__}")


def _check_lazy(entries: dict, path: Any, plan: Any) -> None:
    """The "lazy" attributes of one object (name -> (node, captured value)), checked as a whole: each value
    is a placeholder (None or a number) or a tensor that holds data, and either every one is a tensor (made
    at the object's first use) or none is (not made yet). A tensor must fit a live tensor it is copied into
    and a placeholder where the live object has not made its state must be of the live placeholder's type.
    Then the object itself judges them, when it offers `validate_lazy_state`."""
    made = []
    for key, (node, value) in entries.items():
        live = node.value
        kind = None if value is None else _kind(type(value))
        if kind == _TENSOR:
            if not _holds_data(value) or (_is_tensor(live) and (tuple(value.shape) != tuple(live.shape)
                                                                 or value.dtype != live.dtype)):
                raise SnapshotError(f"State tensor is incompatible at {_path((path, key))}.")
            made.append(key)
        elif (value is not None and kind != _NUMBER) or (not _is_tensor(live) and type(value) is not type(live)):
            raise SnapshotError(f"State value is incompatible at {_path((path, key))}.")
    if made and len(made) < len(entries):
        raise SnapshotError(f"State value is incompatible at {_path(path)}: {', '.join(map(str, made))} made and "
                            f"{', '.join(str(key) for key in entries if key not in made)} not, though an object "
                            "makes its lazy state at one first use.")
    holder = next(iter(entries.values()))[0].holder
    check = getattr(holder, "validate_lazy_state", None)
    if callable(check):
        try:
            check({key: value for key, (_, value) in entries.items()})
        except SnapshotError:
            raise
        except _REFUSALS as refusal:
            reason = refusal.args[0] if len(refusal.args) == 1 and isinstance(refusal.args[0], str) else str(refusal)
            raise SnapshotError(f"State value is incompatible at {_path(path)}: {reason}") from refusal
    if plan is None:
        return
    for node, value in entries.values():
        if not _is_tensor(value):  # a placeholder replaces the live value, made or not
            plan.writes.append((_SET_ATTR, node.holder, node.key, value))
        elif _is_tensor(node.value):  # in place
            plan.targets.append(node.value)
            plan.values.append(value)
        else:  # made by the snapshot's object, not yet by the live one
            plan.writes.append((_SET_ATTR, node.holder, node.key, _copy_value(value)))


def validate_state_tree(roots: Mapping[str, Any], components: Any) -> None:
    """Raise `SnapshotError` when `components` does not fit `roots`; writes nothing."""
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    global _validated
    _validated = None
    walk = _Walk(roots, record=True)
    _check(walk.skeleton, components, "components", None)
    _validated = roots, components, walk


# The last validation that passed: (roots, components, its recorded walk). A restore of the same components
# under the same roots takes that walk over when nothing has moved in between (it still checks the state
# again before writing). Each helper call drops it, so it keeps no object alive beyond the next call.
_validated: Any = None


_SET_ATTR, _SET_ITEM, _REPLACE, _COPY, _COMPONENT = range(5)


class _Plan:
    """The writes of a restore, in walk order: numbers and lists as they come, tensor copies gathered and made
    in one batched call (one dispatch for all of them, in the order they were gathered) before every
    component's own restore, which may read them, and at the end."""

    __slots__ = ("targets", "values", "writes")

    def __init__(self):
        self.targets, self.values, self.writes = [], [], []

    def component(self, obj: Any, state: Any) -> None:
        self.writes.append((_COPY, self.targets, self.values, None))
        self.writes.append((_COMPONENT, obj, state, None))
        self.targets, self.values = [], []

    def items(self, live: list, state: list) -> None:
        """Write `state` into the list `live` item by item: tensors copied in place, other items set."""
        for index, (item, value) in enumerate(zip(live, state)):
            if _is_tensor(item):
                self.targets.append(item)
                self.values.append(value)
            else:
                self.writes.append((_SET_ITEM, live, index, value))

    def run(self) -> None:
        self.writes.append((_COPY, self.targets, self.values, None))
        torch = sys.modules.get("torch")  # loaded whenever a tensor is written
        for op, holder, key, value in self.writes:
            if op == _SET_ATTR:
                setattr(holder, key, value)
            elif op == _SET_ITEM:
                holder[key] = value
            elif op == _COPY:
                if holder:
                    with torch.no_grad():  # in place, as the holders' detached views would be written
                        torch._foreach_copy_(holder, key)
            elif op == _COMPONENT:
                holder.restore_state(key)
            else:  # _REPLACE: the list's contents, tensors copied
                holder[:] = [_copy_value(item) for item in key] if value else key


def restore_state_tree(roots: Mapping[str, Any], components: Any) -> None:
    """Write every component state back into the objects under `roots`.

    The whole tree, the components' own states included, is checked before anything is written,
    so a tree refused anywhere writes nothing.
    """
    if not isinstance(roots, Mapping):
        raise TypeError(f"state-tree roots must be a mapping, got {type(roots).__name__}")
    global _validated
    validated, _validated = _validated, None
    if (validated is not None and validated[0] is roots and validated[1] is components
            and validated[2].refresh(roots)):
        walk = validated[2]
    else:
        walk = _Walk(roots)
    plan = _Plan()
    _check(walk.skeleton, components, "components", plan)
    plan.run()
