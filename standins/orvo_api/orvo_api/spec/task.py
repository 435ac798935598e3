"""Portable task records: the task, its scene, terrain, simulation settings and agent."""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .mdp import MdpSpec
from .robot import RobotSpec
from .sensor import MotionReferenceRef


class TaskSpecError(ValueError):
    """A task an engine cannot take, or that contradicts itself."""


class SymbolTableError(ValueError):
    """A scene entity name that collides with another entity or with a reserved name."""


@dataclass(frozen=True, kw_only=True)
class SubTerrainSpec:
    kind: str
    proportion: float = 1.0
    params: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True, kw_only=True)
class TerrainGeneratorSpec:
    seed: int | None = None
    size: tuple[float, float] = (8.0, 8.0)
    border_width: float = 0.0
    num_rows: int = 1
    num_cols: int = 1
    horizontal_scale: float = 0.1
    vertical_scale: float = 0.005
    slope_threshold: float | None = None
    curriculum: bool = False
    max_init_level: int | None = None
    sub_terrains: Mapping[str, SubTerrainSpec] = field(default_factory=dict)


@dataclass(frozen=True, kw_only=True)
class PhantomwallSpec:
    """A virtual obstacle of a terrain: cylinders of ``cylinder_radius`` laid along the terrain's sharp edges
    (faces meeting at more than ``angle_threshold`` degrees), each straight piece holding at least
    ``min_points`` edge vertices. Which kinds exist is up to each engine."""

    kind: str
    name: str
    cylinder_radius: float = 0.2
    min_points: int = 5
    angle_threshold: float = 70.0

    def __post_init__(self) -> None:
        for attr in ("kind", "name"):
            if not isinstance(getattr(self, attr), str) or not getattr(self, attr):
                raise TaskSpecError(f"obstacle {attr} must be a non-empty text, got {getattr(self, attr)!r}")
        if not self.cylinder_radius > 0:
            raise TaskSpecError(f"obstacle {self.name!r}: cylinder_radius must be positive")
        if isinstance(self.min_points, bool) or not isinstance(self.min_points, int) or self.min_points < 2:
            raise TaskSpecError(f"obstacle {self.name!r}: min_points must be an integer >= 2")
        if not 0.0 <= self.angle_threshold <= 180.0:
            raise TaskSpecError(f"obstacle {self.name!r}: angle_threshold must lie in [0, 180] degrees")


@dataclass(frozen=True, kw_only=True)
class TerrainSpec:
    kind: str = "plane"
    static_friction: float = 1.0
    dynamic_friction: float = 1.0
    restitution: float = 0.0
    generator: TerrainGeneratorSpec | None = None
    params: Mapping[str, Any] = field(default_factory=dict)
    phantomwalls: Sequence[Any] = ()


_VECTOR_SIZES = {"scale": 3, "initial_position": 3, "initial_quaternion_wxyz": 4, "initial_linear_velocity": 3,
                 "initial_angular_velocity": 3}


@dataclass(frozen=True, kw_only=True)
class RigidObjectEngineView:
    """What one engine needs of a rigid object: the portable values with that engine's overrides applied."""

    collision_enabled: bool = True
    kinematic: bool = False
    mass: float | None = None
    scale: tuple[float, float, float] = (1.0, 1.0, 1.0)
    friction: float = 1.0
    initial_position: tuple[float, float, float] = (0.0, 0.0, 0.0)
    initial_quaternion_wxyz: tuple[float, float, float, float] = (1.0, 0.0, 0.0, 0.0)
    initial_linear_velocity: tuple[float, float, float] = (0.0, 0.0, 0.0)
    initial_angular_velocity: tuple[float, float, float] = (0.0, 0.0, 0.0)

    def __post_init__(self) -> None:
        for attr, size in _VECTOR_SIZES.items():
            value = tuple(float(v) for v in getattr(self, attr))
            if len(value) != size:
                raise TaskSpecError(f"rigid object {attr} needs {size} values, got {len(value)}")
            object.__setattr__(self, attr, value)
        if self.mass is not None and not float(self.mass) > 0:
            raise TaskSpecError(f"rigid object mass must be positive, got {self.mass!r}")
        if not float(self.friction) >= 0:
            raise TaskSpecError(f"rigid object friction must be >= 0, got {self.friction!r}")


_VIEW_FIELDS = frozenset(RigidObjectEngineView.__dataclass_fields__)


@dataclass(frozen=True, kw_only=True)
class RigidObjectRef:
    """A rigid object of the scene whose resource each engine finds under its own path. Each engine sees the
    portable values below (``collision`` as ``collision_enabled``) with its own entries of
    ``engine_overrides`` (any field of `RigidObjectEngineView`) applied (``for_engine``)."""

    name: str
    resources: Mapping[str, str] = field(default_factory=dict)
    collision: bool = True
    mass: float | None = None
    kinematic: bool = False
    scale: tuple[float, float, float] = (1.0, 1.0, 1.0)
    friction: float = 1.0
    initial_position: tuple[float, float, float] = (0.0, 0.0, 0.0)
    initial_quaternion_wxyz: tuple[float, float, float, float] = (1.0, 0.0, 0.0, 0.0)
    initial_linear_velocity: tuple[float, float, float] = (0.0, 0.0, 0.0)
    initial_angular_velocity: tuple[float, float, float] = (0.0, 0.0, 0.0)
    engine_overrides: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)

    def resource_path(self, engine: str) -> Path:
        try:
            return Path(self.resources[engine])
        except KeyError:
            raise KeyError(f"rigid object {self.name!r} has no resource for engine {engine!r}") from None

    def resource_report(self, engine: str) -> dict[str, Any]:
        """A new report of the object's resource for `engine`."""
        path = self.resource_path(engine)
        return {"name": self.name, "engine": engine, "resource_path": str(path), "resource_exists": path.is_file()}

    def for_engine(self, engine: str) -> RigidObjectEngineView:
        values = {f: getattr(self, f) for f in _VIEW_FIELDS if f != "collision_enabled"}
        values["collision_enabled"] = self.collision
        overrides = dict(self.engine_overrides.get(engine, {}))
        unknown = sorted(set(overrides) - _VIEW_FIELDS)
        if unknown:
            raise TaskSpecError(f"rigid object {self.name!r}: unknown {engine!r} overrides {unknown}")
        values.update(overrides)
        return RigidObjectEngineView(**values)


@dataclass(frozen=True, kw_only=True)
class SceneSpec:
    terrain: TerrainSpec = field(default_factory=TerrainSpec)
    motion_references: Sequence[MotionReferenceRef] = ()
    rigid_objects: Sequence[RigidObjectRef] = ()
    env_spacing: float = 2.5

    def entity_names(self) -> tuple[str, ...]:
        """Names the task's own entities take in the scene, in declaration order."""
        return tuple(r.name for r in self.motion_references) + tuple(o.name for o in self.rigid_objects)

    def validate_symbol_table(self, *, reserved_names: Iterable[str], reserved_context: str) -> None:
        reserved = set(reserved_names)
        seen: set[str] = set()
        for name in self.entity_names():
            if name in seen:
                raise SymbolTableError(f"Scene entity name {name!r} is declared more than once.")
            seen.add(name)
            if name in reserved:
                raise SymbolTableError(
                    f"Scene entity name {name!r} is reserved ({reserved_context}); choose another name."
                )


@dataclass(frozen=True, kw_only=True)
class SimSpec:
    physics_dt: float = 0.005
    decimation: int = 4
    episode_length_s: float = 10.0
    is_finite_horizon: bool = False
    scale_rewards_by_dt: bool = True
    profiles: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)

    @property
    def step_dt(self) -> float:
        return self.physics_dt * self.decimation


@dataclass(frozen=True, kw_only=True)
class ArticulationSchema:
    asset_id: str
    params: Mapping[str, Any] = field(default_factory=dict)


def _resolve_ref(ref: str) -> Any:
    module_name, sep, attr_path = ref.partition(":")
    if not sep or not module_name or not attr_path:
        raise ValueError(f"a reference has the form 'package.module:attribute', got {ref!r}")
    target: Any = importlib.import_module(module_name)
    for part in attr_path.split("."):
        target = getattr(target, part)
    return target


@dataclass(frozen=True, kw_only=True)
class AgentSpec:
    """The training agent: an entry point (callable or 'module:attr') and its keyword arguments."""

    entry: Callable[..., Any] | str
    params: Mapping[str, Any] = field(default_factory=dict)
    overrides: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)

    def resolve(self) -> Callable[..., Any]:
        target = _resolve_ref(self.entry) if isinstance(self.entry, str) else self.entry
        if not callable(target):
            raise TypeError(f"agent entry {self.entry!r} does not resolve to a callable")
        return target

    def resolved_overrides(self, engine: str) -> dict[str, Any]:
        merged = dict(self.params)
        merged.update(self.overrides.get(engine, {}))
        return merged


@dataclass(frozen=True, kw_only=True)
class TaskSpec:
    task_id: str
    robot: RobotSpec
    scene: SceneSpec = field(default_factory=SceneSpec)
    sim: SimSpec = field(default_factory=SimSpec)
    mdp: MdpSpec = field(default_factory=MdpSpec)
    agent: AgentSpec | None = None
    engine_extras: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)
    articulation_schemas: Mapping[str, ArticulationSchema] = field(default_factory=dict)
    required_capabilities: Sequence[str] = ()

    def extras_for(self, engine: str) -> dict[str, Any]:
        """A new mapping of the task's extras for `engine` (empty when it has none)."""
        return dict(self.engine_extras.get(engine, {}))

    def validate_for_engine(self, engine: str) -> None:
        if not isinstance(engine, str) or not engine:
            raise TaskSpecError(f"engine name must be a non-empty text, got {engine!r}")
        if not self.task_id:
            raise TaskSpecError("task_id must not be empty")
        sim = self.sim
        if not sim.physics_dt > 0:
            raise TaskSpecError(f"task {self.task_id!r}: physics_dt must be positive, got {sim.physics_dt!r}")
        if not isinstance(sim.decimation, int) or isinstance(sim.decimation, bool) or sim.decimation < 1:
            raise TaskSpecError(f"task {self.task_id!r}: decimation must be an integer >= 1, got {sim.decimation!r}")
        if not sim.episode_length_s > 0:
            raise TaskSpecError(f"task {self.task_id!r}: episode_length_s must be positive")
        for section in MdpSpec.SECTIONS:
            if not isinstance(getattr(self.mdp, section), Mapping):
                raise TaskSpecError(f"task {self.task_id!r}: mdp.{section} must be a mapping")
        extras = self.engine_extras.get(engine, {})
        if not isinstance(extras, Mapping):
            raise TaskSpecError(f"task {self.task_id!r}: engine_extras[{engine!r}] must be a mapping")
        self.robot.validate()
