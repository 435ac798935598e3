"""Portable MDP term records.

A term names its implementation in `func`: a function or class (the portable implementation,
handled by the engine's builder for the term's kind) or a text (the name of a term the engine
registered for that kind, such as the event "randomize_friction" or the action "joint_position").
Parameters are free-form; entity selections inside them are `EntityRef` records, which the
engine's compile context turns into its own selectors.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

TERM_KINDS = ("observation", "reward", "termination", "event", "command", "curriculum", "action", "monitor")


@dataclass(frozen=True)
class EntityRef:
    """A selection of one scene entity, optionally narrowed to joints or bodies."""

    name: str
    joint_names: tuple[str, ...] | None = None
    body_names: tuple[str, ...] | None = None
    # None leaves the choice to the consumer (the engine's default, or "listed order" for actions).
    preserve_order: bool | None = None

    def __post_init__(self):
        if not isinstance(self.name, str) or not self.name:
            raise ValueError(f"EntityRef needs a non-empty entity name, got {self.name!r}")
        for attr in ("joint_names", "body_names"):
            value = getattr(self, attr)
            if value is None:
                continue
            if isinstance(value, str):
                raise TypeError(f"EntityRef.{attr} must be a sequence of names, not a single text")
            object.__setattr__(self, attr, tuple(value))


@dataclass(frozen=True)
class NoiseSpec:
    """Observation noise: `kind` "uniform" (lo, hi = bounds) or "gaussian" (lo = mean, hi = std)."""

    kind: str
    lo: float = 0.0
    hi: float = 0.0
    operation: str = "add"


@dataclass(kw_only=True)
class TermSpec:
    """Any portable term: its kind, its implementation and its parameters."""

    kind: str
    params: Mapping[str, Any] = field(default_factory=dict)
    func: Any = None

    def __post_init__(self):
        if self.kind not in TERM_KINDS:
            raise ValueError(f"unknown term kind {self.kind!r}; expected one of {list(TERM_KINDS)}")
        if not isinstance(self.params, Mapping):
            raise TypeError(f"term params must be a mapping, got {type(self.params).__name__}")

    @property
    def registered_name(self) -> str | None:
        """The engine-registered term this record names, or None for a portable implementation."""
        return self.func if isinstance(self.func, str) else None


@dataclass(kw_only=True)
class ObservationTermSpec(TermSpec):
    kind: str = "observation"
    noise: NoiseSpec | None = None
    scale: Any = None
    clip: Any = None
    history_length: int = 0


@dataclass(kw_only=True)
class RewardTermSpec(TermSpec):
    kind: str = "reward"
    weight: float = 1.0


@dataclass(kw_only=True)
class TerminationTermSpec(TermSpec):
    kind: str = "termination"
    time_out: bool = False


@dataclass(kw_only=True)
class EventTermSpec(TermSpec):
    kind: str = "event"
    mode: str = "reset"
    interval_range_s: tuple[float, float] | None = None
    target: EntityRef | None = None


@dataclass(kw_only=True)
class CommandTermSpec(TermSpec):
    kind: str = "command"


@dataclass(kw_only=True)
class CurriculumTermSpec(TermSpec):
    kind: str = "curriculum"


@dataclass(kw_only=True)
class ActionSpec(TermSpec):
    """An action term; `func` names a registered engine action such as "joint_position"."""

    kind: str = "action"
    target: EntityRef | None = None


@dataclass(kw_only=True)
class ObservationGroupSpec:
    """One observation group. Settings left None keep the engine's defaults."""

    terms: Mapping[str, ObservationTermSpec] = field(default_factory=dict)
    concatenate_terms: bool | None = None
    concatenate_dim: int | None = None
    enable_corruption: bool | None = None
    history_length: int | None = None
    flatten_history_dim: bool | None = None

    SETTINGS = ("concatenate_terms", "concatenate_dim", "enable_corruption", "history_length", "flatten_history_dim")

    def settings(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.SETTINGS if getattr(self, name) is not None}


@dataclass(kw_only=True)
class RewardGroupSpec:
    """One reward group; `combine_method` ("sum" or "prod") is read by multi-group reward managers."""

    terms: Mapping[str, RewardTermSpec] = field(default_factory=dict)
    combine_method: str | None = None


@dataclass(kw_only=True)
class MdpSpec:
    observations: Mapping[str, ObservationGroupSpec] = field(default_factory=dict)
    actions: Mapping[str, ActionSpec] = field(default_factory=dict)
    rewards: Mapping[str, RewardGroupSpec] = field(default_factory=dict)
    terminations: Mapping[str, TerminationTermSpec] = field(default_factory=dict)
    events: Mapping[str, EventTermSpec] = field(default_factory=dict)
    commands: Mapping[str, CommandTermSpec] = field(default_factory=dict)
    curriculum: Mapping[str, CurriculumTermSpec] = field(default_factory=dict)

    SECTIONS = ("observations", "actions", "rewards", "terminations", "events", "commands", "curriculum")
