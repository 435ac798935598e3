"""What engine plugins register with the framework: adapters, terrain builders, entity bindings.

Everything is recorded by lazy reference and resolved only when used. The store keeps the calls
in order (`calls()`) and the resulting tables; `clear_registrations()` empties both (for tests).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ._refs import check_ref, resolve_ref


@dataclass(frozen=True)
class RegistrationCall:
    """One call into the registry: operation name, positional and keyword arguments as given."""

    operation: str
    args: tuple
    kwargs: dict


class _PluginStore:
    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        self.calls: list[RegistrationCall] = []
        self.adapters: dict[str, str] = {}
        self.terrains: dict[tuple[str, str], str] = {}
        self.sub_terrains: dict[tuple[str, str], str] = {}
        self.entity_bindings: dict[str, "EntityBinding"] = {}

    def put(self, table: dict, key: Any, value: Any, what: str) -> None:
        # A repeated identical registration is harmless (plugins may be loaded twice);
        # a different value for the same key would silently change behaviour, so it is refused.
        if key in table and table[key] != value:
            raise ValueError(f"{what} {key!r} is already registered as {table[key]!r}; refusing {value!r}")
        table[key] = value


@dataclass(frozen=True)
class EntityBinding:
    """How an engine builds a scene-entity selector: its class (module, name), the selection kinds
    it names (each becomes the fields `<kind>_names`) and the container type for name lists."""

    engine: str
    kinds: tuple[str, ...]
    cfg: tuple[str, str]
    container: type

    def cfg_class(self) -> type:
        module_name, class_name = self.cfg
        return resolve_ref(f"{module_name}:{class_name}")


STORE = _PluginStore()


def _check_engine(engine: object) -> str:
    if not isinstance(engine, str) or not engine:
        raise ValueError(f"engine name must be a non-empty text, got {engine!r}")
    return engine


def _check_kind(kind: object) -> str:
    if not isinstance(kind, str) or not kind:
        raise ValueError(f"kind must be a non-empty text, got {kind!r}")
    return kind


def register_adapter(engine: str, ref: str) -> None:
    STORE.calls.append(RegistrationCall("register_adapter", (engine, ref), {}))
    STORE.put(STORE.adapters, _check_engine(engine), check_ref(ref), "adapter of engine")


def register_terrain(engine: str, kind: str, ref: str) -> None:
    STORE.calls.append(RegistrationCall("register_terrain", (engine, kind, ref), {}))
    key = (_check_engine(engine), _check_kind(kind))
    STORE.put(STORE.terrains, key, check_ref(ref), "terrain builder")


def register_sub_terrain(engine: str, kind: str, ref: str) -> None:
    STORE.calls.append(RegistrationCall("register_sub_terrain", (engine, kind, ref), {}))
    key = (_check_engine(engine), _check_kind(kind))
    STORE.put(STORE.sub_terrains, key, check_ref(ref), "sub-terrain builder")


def register_entity_binding(engine: str, *, kinds, cfg, container) -> None:
    STORE.calls.append(
        RegistrationCall("entity.register", (engine,), {"kinds": kinds, "cfg": cfg, "container": container})
    )
    _check_engine(engine)
    if isinstance(kinds, str) or not all(isinstance(k, str) and k for k in kinds):
        raise TypeError(f"entity kinds must be a sequence of non-empty texts, got {kinds!r}")
    if not (isinstance(cfg, tuple) and len(cfg) == 2 and all(isinstance(p, str) and p for p in cfg)):
        raise TypeError(f"entity cfg must be a pair (module, class name), got {cfg!r}")
    check_ref(f"{cfg[0]}:{cfg[1]}")
    if not isinstance(container, type):
        raise TypeError(f"entity container must be a type (such as list), got {container!r}")
    binding = EntityBinding(engine, tuple(kinds), cfg, container)
    STORE.put(STORE.entity_bindings, engine, binding, "entity binding of engine")


def calls() -> list[RegistrationCall]:
    """The registration calls made so far, in order (a copy)."""
    return list(STORE.calls)


def clear_registrations() -> None:
    STORE.clear()


def adapter_class(engine: str) -> type:
    try:
        ref = STORE.adapters[engine]
    except KeyError:
        raise KeyError(f"no adapter registered for engine {engine!r}") from None
    return resolve_ref(ref)


def entity_binding(engine: str) -> EntityBinding:
    try:
        return STORE.entity_bindings[engine]
    except KeyError:
        raise LookupError(
            f"no scene-entity binding registered for engine {engine!r}; load the engine's plugin "
            f"(its register function) before compiling"
        ) from None
