"""Portable robot records."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any


class RobotSpecError(ValueError):
    """A robot specification that contradicts itself."""


@dataclass(frozen=True, kw_only=True)
class JointProperties:
    name: str
    default_pos: float = 0.0
    stiffness: float | None = None
    damping: float | None = None
    armature: float | None = None
    effort_limit: float | None = None
    velocity_limit: float | None = None
    action_scale: float | None = None


@dataclass(frozen=True, kw_only=True)
class BackendAsset:
    """Where one engine finds the robot's model."""

    backend: str
    path: str
    contact_body_aliases: Mapping[str, Any] = field(default_factory=dict)
    import_options: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True, kw_only=True)
class CollisionExclusion:
    """Two bodies of one robot whose mutual collisions the engine filters out (names relative to the
    robot's root; a name may name a nested body with "/")."""

    body_a: str
    body_b: str

    def __post_init__(self) -> None:
        for attr in ("body_a", "body_b"):
            value = getattr(self, attr)
            if not isinstance(value, str) or not value.strip("/"):
                raise RobotSpecError(f"collision exclusion {attr} must be a non-empty body name, got {value!r}")
        if self.body_a == self.body_b:
            raise RobotSpecError(f"collision exclusion pairs body {self.body_a!r} with itself")

    @property
    def pair(self) -> tuple[str, str]:
        return (self.body_a, self.body_b)


@dataclass(frozen=True, kw_only=True)
class RobotSpec:
    name: str
    asset_id: str = ""
    schema_version: int = 1
    root_body: str = ""
    joint_names: Sequence[str] = ()
    body_names: Sequence[str] = ()
    frame_names: Sequence[str] = ()
    collision_body_names: Sequence[str] = ()
    joint_properties: Sequence[JointProperties] = ()
    assets: Sequence[BackendAsset] = ()
    default_root_pos: Sequence[float] = (0.0, 0.0, 0.0)
    default_root_quat_wxyz: Sequence[float] = (1.0, 0.0, 0.0, 0.0)
    soft_joint_pos_limit_factor: float = 1.0
    actuator_delay: Any = None

    def validate(self) -> "RobotSpec":
        """Raise `RobotSpecError` on the first inconsistency; return the record otherwise."""
        if not self.name:
            raise RobotSpecError("robot name must not be empty")
        for attr in ("joint_names", "body_names", "frame_names", "collision_body_names"):
            names = getattr(self, attr)
            if isinstance(names, str):
                raise RobotSpecError(f"robot {self.name!r}: {attr} must be a sequence of names, not a text")
            duplicates = sorted({n for n in names if list(names).count(n) > 1})
            if duplicates:
                raise RobotSpecError(f"robot {self.name!r}: duplicate {attr} {duplicates}")
        if self.root_body and self.body_names and self.root_body not in self.body_names:
            raise RobotSpecError(f"robot {self.name!r}: root body {self.root_body!r} is not among its bodies")
        unknown = [b for b in self.collision_body_names if b not in self.body_names]
        if unknown:
            raise RobotSpecError(f"robot {self.name!r}: collision bodies {unknown} are not among its bodies")
        prop_names = [p.name for p in self.joint_properties]
        stray = [n for n in prop_names if n not in self.joint_names]
        if stray:
            raise RobotSpecError(f"robot {self.name!r}: joint properties for unknown joints {stray}")
        if len(set(prop_names)) != len(prop_names):
            raise RobotSpecError(f"robot {self.name!r}: a joint has more than one property record")
        if len(self.default_root_pos) != 3:
            raise RobotSpecError(f"robot {self.name!r}: default_root_pos needs 3 values")
        if len(self.default_root_quat_wxyz) != 4:
            raise RobotSpecError(f"robot {self.name!r}: default_root_quat_wxyz needs 4 values")
        if not 0.0 < self.soft_joint_pos_limit_factor <= 1.0:
            raise RobotSpecError(f"robot {self.name!r}: soft_joint_pos_limit_factor must lie in (0, 1]")
        backends = [a.backend for a in self.assets]
        if len(set(backends)) != len(backends):
            raise RobotSpecError(f"robot {self.name!r}: more than one asset for one backend")
        return self

    def asset_for(self, engine: str) -> BackendAsset:
        for asset in self.assets:
            if asset.backend == engine:
                return asset
        raise KeyError(f"robot {self.name!r} has no asset for engine {engine!r}")

    def joint_property(self, name: str) -> JointProperties | None:
        for prop in self.joint_properties:
            if prop.name == name:
                return prop
        return None
