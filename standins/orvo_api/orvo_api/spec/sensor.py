"""Portable sensor records."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True, kw_only=True)
class MotionReferenceRef:
    """A motion reference the scene carries as an entity named `name`."""

    name: str
    clip: str = ""
    update_period: float = 0.0
    num_frames: int = 1
    frame_interval_s: float = 0.02
    dataset_kind: str = "retargetted"
    params: Mapping[str, Any] = field(default_factory=dict)

    def __post_init__(self):
        if not isinstance(self.name, str) or not self.name:
            raise ValueError(f"a motion reference needs a non-empty name, got {self.name!r}")
        if self.num_frames < 1:
            raise ValueError(f"motion reference {self.name!r}: num_frames must be at least 1")
        if self.frame_interval_s <= 0:
            raise ValueError(f"motion reference {self.name!r}: frame_interval_s must be positive")

    def for_engine(self, engine: str) -> "MotionReferenceRef":
        # The engine view carries the same fields; engines with their own overrides would merge them here.
        return self
