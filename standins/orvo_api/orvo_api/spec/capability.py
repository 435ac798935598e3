"""Portable capability names and the set an engine reports."""

from __future__ import annotations

from collections.abc import Iterable, Iterator

# Opaque capability names. Engines declare them on the term builders that provide them; tasks
# require them. They are plain texts so that reports stay printable and sortable.
DR_SLIDING_FRICTION = "dr.sliding_friction"
DR_RESTITUTION = "dr.restitution"
BODY_MASS_PROPERTIES = "body.mass_properties"
EXTERNAL_WRENCH = "body.external_wrench"
ROOT_STATE = "root.state"
ROOT_VELOCITY_WRITE = "root.velocity_write"
JOINT_STATE = "joint.state"

ALL_CAPABILITIES = (
    DR_SLIDING_FRICTION,
    DR_RESTITUTION,
    BODY_MASS_PROPERTIES,
    EXTERNAL_WRENCH,
    ROOT_STATE,
    ROOT_VELOCITY_WRITE,
    JOINT_STATE,
)


class CapabilitySet:
    """An immutable set of capability names; iterates in sorted order so reports are stable."""

    __slots__ = ("_items",)

    def __init__(self, capabilities: Iterable[str] = ()):
        if isinstance(capabilities, str):
            # A bare text would silently become a set of its characters.
            raise TypeError("CapabilitySet takes an iterable of capability names, not a single text")
        items = frozenset(capabilities)
        for item in items:
            if not isinstance(item, str) or not item:
                raise TypeError(f"capability names must be non-empty texts, got {item!r}")
        self._items = items

    def __contains__(self, item: object) -> bool:
        return item in self._items

    def __iter__(self) -> Iterator[str]:
        return iter(sorted(self._items))

    def __len__(self) -> int:
        return len(self._items)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, CapabilitySet):
            return self._items == other._items
        if isinstance(other, (set, frozenset)):
            return self._items == other
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._items)

    def __repr__(self) -> str:
        return f"CapabilitySet({sorted(self._items)!r})"

    def union(self, *others: Iterable[str]) -> "CapabilitySet":
        items = set(self._items)
        for other in others:
            items.update(other)
        return CapabilitySet(items)

    def missing(self, required: Iterable[str]) -> tuple[str, ...]:
        """The required names this set lacks, sorted."""
        return tuple(sorted(set(required) - self._items))
