"""Term registries (one per engine) and the terrain extension registry."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from orvo_api.spec.capability import CapabilitySet

from ._refs import resolve_ref
from .plugins import STORE

# The sections of a portable MDP whose terms a registry builds. "action" builders are only ever
# registered by name; every other kind may have one portable builder and any number of named ones.
TERM_KINDS = ("observation", "reward", "termination", "curriculum", "command", "event", "action")

Builder = Callable[[Any, Any], Any]


@dataclass(frozen=True)
class TermEntry:
    """One registration: `name` is None for the portable builder of a kind."""

    kind: str
    name: str | None
    builder: Builder
    provides: Sequence[str] = ()
    requires_actuator: Sequence[str] = ()
    via: str = "register"  # "portable", "action" or "register": which operation made it


def _check_capabilities(value: Any, option: str) -> Sequence[str]:
    # A one-element declaration written without its comma, ("x"), is a bare text; catch it here
    # instead of treating every character as a capability.
    if isinstance(value, str) or not isinstance(value, (tuple, list)):
        raise TypeError(f"{option} must be a tuple of capability names, got {value!r}")
    for item in value:
        if not isinstance(item, str) or not item:
            raise TypeError(f"{option} holds {item!r}, which is not a capability name")
    return value


class TermRegistry:
    """Builders that turn portable terms into one engine's term configurations.

    A builder is called as `builder(term, ctx)`. Each (kind, name) pair may be registered once.
    """

    def __init__(self, engine: str):
        if not isinstance(engine, str) or not engine:
            raise ValueError(f"engine name must be a non-empty text, got {engine!r}")
        self.engine = engine
        self._entries: dict[tuple[str, str | None], TermEntry] = {}

    def __repr__(self) -> str:
        return f"TermRegistry({self.engine!r}, {len(self._entries)} builders)"

    # registration -------------------------------------------------------------------------
    def _add(self, entry: TermEntry) -> None:
        if entry.kind not in TERM_KINDS:
            raise ValueError(f"unknown term kind {entry.kind!r}; expected one of {list(TERM_KINDS)}")
        if not callable(entry.builder):
            raise TypeError(f"builder for {entry.kind!r} {entry.name!r} is not callable: {entry.builder!r}")
        key = (entry.kind, entry.name)
        if key in self._entries:
            what = f"portable {entry.kind!r} builder" if entry.name is None else f"{entry.kind!r} term {entry.name!r}"
            raise ValueError(f"{what} is already registered for engine {self.engine!r}")
        self._entries[key] = entry

    def portable(self, kind: str) -> Callable[[Builder], Builder]:
        """Decorator registering the builder of portable terms of `kind`; returns the builder."""
        if kind == "action":
            raise ValueError("actions are registered by name with `action(name, requires_actuator=...)`")

        def decorate(builder: Builder) -> Builder:
            self._add(TermEntry(kind, None, builder, via="portable"))
            return builder

        return decorate

    def action(self, name: str, *, requires_actuator: Sequence[str] = ()) -> Callable[[Builder], Builder]:
        """Decorator registering the builder of the named action; returns the builder."""
        self._check_name(name)
        requires = _check_capabilities(requires_actuator, "requires_actuator")

        def decorate(builder: Builder) -> Builder:
            self._add(TermEntry("action", name, builder, (), requires, via="action"))
            return builder

        return decorate

    def register(
        self,
        kind: str,
        name: str,
        builder: Builder,
        *,
        provides: Sequence[str] = (),
        requires_actuator: Sequence[str] = (),
    ) -> Builder:
        """Register a named builder of `kind`; returns the builder."""
        self._check_name(name)
        entry = TermEntry(
            kind,
            name,
            builder,
            _check_capabilities(provides, "provides"),
            _check_capabilities(requires_actuator, "requires_actuator"),
        )
        self._add(entry)
        return builder

    @staticmethod
    def _check_name(name: object) -> None:
        if not isinstance(name, str) or not name:
            raise ValueError(f"a registered term name must be a non-empty text, got {name!r}")

    # queries --------------------------------------------------------------------------------
    def entries(self) -> tuple[TermEntry, ...]:
        """All registrations in the order they were made."""
        return tuple(self._entries.values())

    def entry(self, kind: str, name: str | None = None) -> TermEntry:
        try:
            return self._entries[(kind, name)]
        except KeyError:
            if name is None:
                raise KeyError(f"engine {self.engine!r} has no builder for portable {kind!r} terms") from None
            raise KeyError(f"engine {self.engine!r} has no {kind!r} term named {name!r}") from None

    def builder(self, kind: str, name: str | None = None) -> Builder:
        return self.entry(kind, name).builder

    def has(self, kind: str, name: str | None = None) -> bool:
        return (kind, name) in self._entries

    def names(self, kind: str) -> tuple[str, ...]:
        """Registered names of `kind`, in registration order (the portable builder excluded)."""
        return tuple(n for (k, n) in self._entries if k == kind and n is not None)

    def entry_for_term(self, kind: str, term: Any) -> TermEntry:
        """The entry that builds `term`: a named one when its `func` is a text, else the portable one."""
        func = getattr(term, "func", None)
        if isinstance(func, str):
            return self.entry(kind, func)
        if kind == "action":
            raise KeyError(f"an action term must name a registered action, got func={func!r}")
        return self.entry(kind, None)

    def capabilities(self) -> CapabilitySet:
        provided: list[str] = []
        for entry in self._entries.values():
            provided.extend(entry.provides)
        return CapabilitySet(provided)


class TerrainExtensions:
    """Read side of the terrain registrations that plugins make through `orvo_engine`."""

    def terrain(self, engine: str, kind: str) -> Callable[..., Any] | None:
        ref = STORE.terrains.get((engine, kind))
        return None if ref is None else resolve_ref(ref)

    def terrain_kinds(self, engine: str) -> tuple[str, ...]:
        return tuple(k for (e, k) in STORE.terrains if e == engine)

    def sub_terrain(self, engine: str, kind: str) -> Callable[..., Any] | None:
        ref = STORE.sub_terrains.get((engine, kind))
        return None if ref is None else resolve_ref(ref)

    def sub_terrain_kinds(self, engine: str) -> tuple[str, ...]:
        return tuple(k for (e, k) in STORE.sub_terrains if e == engine)


TERRAIN_EXTENSIONS = TerrainExtensions()
