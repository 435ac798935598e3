"""The lifecycle manifest of a task."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class LifecycleManifest:
    task_id: str
    step_dt: float
    episode_length_s: float
    is_finite_horizon: bool
    motion_references: tuple[str, ...]


def lifecycle_manifest(spec: Any) -> LifecycleManifest:
    sim = spec.sim
    return LifecycleManifest(
        task_id=spec.task_id,
        step_dt=sim.physics_dt * sim.decimation,
        episode_length_s=sim.episode_length_s,
        is_finite_horizon=bool(sim.is_finite_horizon),
        motion_references=tuple(ref.name for ref in spec.scene.motion_references),
    )
