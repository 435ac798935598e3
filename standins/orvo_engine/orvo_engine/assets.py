"""Native asset definitions and portable actuation records.

Loads before the simulator boots (no simulator layer, no tensor library).
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any


class NativeAssetContractError(Exception):
    """A native asset or actuation profile that an engine cannot honour."""


# ---------------------------------------------------------------------------------------------
# Native asset definitions


@dataclass(frozen=True)
class NativeAssetDefinition:
    asset_id: str
    engine: str
    builder_name: str
    resource_field: str
    resource_kind: str
    config: Any
    builder: Callable[..., Any] | None = None
    variant: Any = None  # handed back to ``builder`` as its first argument

    @property
    def resource_path(self) -> Any:
        return getattr(self.config, self.resource_field)


_ASSETS: dict[tuple[str, str, str], NativeAssetDefinition] = {}


def register_native_asset(
    asset_id: str,
    engine: str,
    *,
    config: Any,
    builder_name: str,
    resource_field: str,
    resource_kind: str,
    builder: Callable[..., Any] | None = None,
    variant: Any = None,
) -> NativeAssetDefinition:
    if not hasattr(config, resource_field):
        raise NativeAssetContractError(
            f"native asset {asset_id!r} for {engine!r}: its config has no resource field {resource_field!r}"
        )
    if builder is not None and not callable(builder):
        raise TypeError(f"native asset {asset_id!r} for {engine!r}: builder must be callable, got {builder!r}")
    definition = NativeAssetDefinition(asset_id, engine, builder_name, resource_field, resource_kind, config, builder,
                                       variant)
    key = (asset_id, engine, builder_name)
    if key in _ASSETS and _ASSETS[key] != definition:
        raise ValueError(f"native asset {asset_id!r} is already registered for {engine!r}/{builder_name!r}")
    _ASSETS[key] = definition
    return definition


@dataclass(frozen=True, kw_only=True)
class NativeJointConfig:
    """One joint of a native robot configuration, as the engine's robot model declares it."""

    name: str
    default_pos: float = 0.0
    stiffness: float | None = None
    damping: float | None = None
    armature: float | None = None
    effort_limit: float | None = None
    velocity_limit: float | None = None
    action_scale: float | None = None


@dataclass(frozen=True, kw_only=True)
class NativeRobotConfig:
    """An engine's native description of a robot: names, model file and defaults (the ``config`` of a native
    asset definition whose resource field is ``urdf_path``)."""

    name: str
    asset_id: str
    urdf_path: str | None = None
    schema_version: int = 1
    root_body: str = ""
    joint_names: tuple[str, ...] = ()
    body_names: tuple[str, ...] = ()
    frame_names: tuple[str, ...] = ()
    collision_body_names: tuple[str, ...] = ()
    joint_properties: tuple[NativeJointConfig, ...] = ()
    contact_body_aliases: Mapping[str, Any] = field(default_factory=dict)
    import_options: Mapping[str, Any] = field(default_factory=dict)
    default_root_pos: tuple[float, float, float] = (0.0, 0.0, 0.0)
    default_root_quat_wxyz: tuple[float, float, float, float] = (1.0, 0.0, 0.0, 0.0)
    soft_joint_pos_limit_factor: float = 1.0
    actuator_delay: Any = None

    def __post_init__(self) -> None:
        # sequences become tuples so the frozen record cannot change behind a caller's back
        for attr in ("joint_names", "body_names", "frame_names", "collision_body_names", "joint_properties"):
            value = getattr(self, attr)
            if isinstance(value, (str, bytes)):
                raise TypeError(f"native robot {self.name!r}: {attr} must be a sequence, not a text")
            object.__setattr__(self, attr, tuple(value))
        stray = [j for j in self.joint_properties if not isinstance(j, NativeJointConfig)]
        if stray:
            raise TypeError(f"native robot {self.name!r}: joint_properties holds {type(stray[0]).__name__}, "
                            "expected NativeJointConfig records")


def clear_native_assets() -> None:
    _ASSETS.clear()


def native_asset_definition(
    asset_id: str, engine: str, *, builder_name: str, resource_field: str, resource_kind: str
) -> NativeAssetDefinition:
    try:
        definition = _ASSETS[(asset_id, engine, builder_name)]
    except KeyError:
        raise KeyError(f"no native asset {asset_id!r} with builder {builder_name!r} for engine {engine!r}") from None
    if definition.resource_field != resource_field or definition.resource_kind != resource_kind:
        raise NativeAssetContractError(
            f"native asset {asset_id!r} for {engine!r} declares resource {definition.resource_field!r} "
            f"({definition.resource_kind}), not {resource_field!r} ({resource_kind})"
        )
    return definition


def native_asset_conformance_report(definition: NativeAssetDefinition) -> dict[str, Any]:
    path = definition.resource_path
    return {
        "asset_id": definition.asset_id,
        "engine": definition.engine,
        "builder": definition.builder_name,
        "resource_kind": definition.resource_kind,
        "resource_path": None if path is None else str(path),
        "resource_exists": bool(path) and Path(str(path)).exists(),
    }


# ---------------------------------------------------------------------------------------------
# Portable actuation


@dataclass(frozen=True, kw_only=True)
class ActuatorProfile:
    name: str
    parameters: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True, kw_only=True)
class ActuatorBinding:
    state_group: str
    selectors: Sequence[str]
    profile: str


@dataclass(frozen=True, kw_only=True)
class ActuationSpec:
    model_id: str
    delay: tuple[int, int] = (0, 0)
    profiles: Sequence[ActuatorProfile] = ()
    bindings: Sequence[ActuatorBinding] = ()
    state_groups: Sequence[str] = ()


@dataclass(frozen=True, kw_only=True)
class CompiledActuatorGroup:
    name: str
    model_id: str
    selectors: tuple[str, ...]
    parameters: Mapping[str, Any]


def resolve_actuator_bindings(spec: ActuationSpec, joint_names: Sequence[str]) -> dict[str, tuple[str, ...]]:
    """Map each state group to the joints its bindings select (selectors are full-match regexes).

    Refuses bindings to unknown groups or profiles, selectors that match no joint, and joints that
    two bindings claim.
    """
    joint_names = tuple(joint_names)
    profiles = {p.name for p in spec.profiles}
    groups: dict[str, list[str]] = {g: [] for g in spec.state_groups}
    owner: dict[str, str] = {}
    for binding in spec.bindings:
        if binding.state_group not in groups:
            raise NativeAssetContractError(f"actuator binding names unknown state group {binding.state_group!r}")
        if binding.profile not in profiles:
            raise NativeAssetContractError(f"actuator binding names unknown profile {binding.profile!r}")
        for selector in binding.selectors:
            matched = [j for j in joint_names if re.fullmatch(selector, j)]
            if not matched:
                raise NativeAssetContractError(f"actuator selector {selector!r} matches no joint")
            for joint in matched:
                if joint in owner and owner[joint] != selector:
                    raise NativeAssetContractError(
                        f"joint {joint!r} is bound by both {owner[joint]!r} and {selector!r}"
                    )
                if joint not in owner:
                    owner[joint] = selector
                    groups[binding.state_group].append(joint)
    return {g: tuple(js) for g, js in groups.items()}
