"""Configuration classes: dataclasses tuned for nested, mutable experiment configs."""

from __future__ import annotations

import copy
import dataclasses
import types
from dataclasses import MISSING

__all__ = ["configclass", "MISSING"]

# Defaults of these kinds are shared safely between instances; everything else is copied per instance.
_SHARED_DEFAULT_TYPES = (type(None), bool, int, float, complex, str, bytes, type, range,
                         types.FunctionType, types.BuiltinFunctionType, types.MethodType)
_NOT_FIELDS = (types.FunctionType, staticmethod, classmethod, property, types.MethodType)


def configclass(cls=None, **kwargs):
    """Turn a class into a configuration class.

    Works like ``dataclasses.dataclass`` with these differences:
      * un-annotated class attributes holding data are fields too (term configs are often written that way);
      * a field without default, or with default ``MISSING``, defaults to ``MISSING`` so that partial
        configs can be built first and completed later; nothing is checked at construction;
      * mutable defaults (lists, dicts, nested configs, ...) are deep-copied for every instance;
      * values passed to the constructor are stored as given, never copied.
    """

    def wrap(c):
        return _process(c, **kwargs)

    return wrap if cls is None else wrap(cls)


def _inherited_field_names(cls) -> set:
    names = set()
    for base in cls.__mro__[1:]:
        names.update(getattr(base, "__dataclass_fields__", {}).keys())
    return names


def _is_unannotated_field(cls, name, value, inherited) -> bool:
    if name.startswith("__") and name.endswith("__"):
        return False
    if name in inherited:
        # overriding an inherited field's default without re-annotating it (a function value is a new default)
        return not isinstance(value, (staticmethod, classmethod, property))
    if name.startswith("_"):
        return False
    if isinstance(value, _NOT_FIELDS):
        return False
    if isinstance(value, type) and value.__qualname__.startswith(cls.__qualname__ + "."):
        # a class defined in the body is a nested type, not a field
        return False
    return True


def _collect_annotations(cls) -> dict:
    own = dict(cls.__dict__.get("__annotations__", {}))
    inherited = _inherited_field_names(cls)
    merged: dict = {}
    pending_annotated = list(own.keys())
    for name, value in list(cls.__dict__.items()):
        if name in own:
            # flush annotations declared up to (and including) this one, keeping their order
            while pending_annotated:
                key = pending_annotated.pop(0)
                merged[key] = own[key]
                if key == name:
                    break
        elif _is_unannotated_field(cls, name, value, inherited):
            if name in inherited:
                for base in cls.__mro__[1:]:
                    f = getattr(base, "__dataclass_fields__", {}).get(name)
                    if f is not None:
                        merged[name] = f.type
                        break
            else:
                merged[name] = type(value)
    for key in pending_annotated:
        merged[key] = own[key]
    return merged


def _copying_factory(value):
    # MISSING is a marker compared by identity: copies of a default must keep the very object
    return lambda: copy.deepcopy(value, {id(MISSING): MISSING})


def _missing_factory():
    return MISSING


def _process(cls, **kwargs):
    annotations = _collect_annotations(cls)
    cls.__annotations__ = annotations
    for name in annotations:
        value = cls.__dict__.get(name, MISSING)
        if isinstance(value, dataclasses.Field):
            if value.default is MISSING and value.default_factory is MISSING:
                value.default_factory = _missing_factory
            elif value.default is not MISSING and not isinstance(value.default, _SHARED_DEFAULT_TYPES):
                value.default_factory = _copying_factory(value.default)
                value.default = MISSING
            continue
        if value is MISSING:
            new = dataclasses.field(default_factory=_missing_factory)
        elif isinstance(value, _SHARED_DEFAULT_TYPES):
            new = dataclasses.field(default=value)
        else:
            new = dataclasses.field(default_factory=_copying_factory(value))
        setattr(cls, name, new)
    kwargs.setdefault("eq", True)
    cls = dataclasses.dataclass(cls, **kwargs)
    # the class attribute keeps showing the default value (like a plain class), not the factory
    for f in dataclasses.fields(cls):
        if f.default is MISSING and f.default_factory is not MISSING:
            setattr(cls, f.name, f.default_factory())
    if "replace" not in cls.__dict__:
        cls.replace = _replace
    return cls


def _replace(self, **changes):
    """Return a copy with the given fields replaced; the instance itself is left unchanged."""
    return dataclasses.replace(self, **changes)

