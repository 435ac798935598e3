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
) -> NativeAssetDefinition:
    if not hasattr(config, resource_field):
        raise NativeAssetContractError(
            f"native asset {asset_id!r} for {engine!r}: its config has no resource field {resource_field!r}"
        )
    definition = NativeAssetDefinition(asset_id, engine, builder_name, resource_field, resource_kind, config, builder)
    key = (asset_id, engine, builder_name)
    if key in _ASSETS and _ASSETS[key] != definition:
        raise ValueError(f"native asset {asset_id!r} is already registered for {engine!r}/{builder_name!r}")
    _ASSETS[key] = definition
    return definition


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
