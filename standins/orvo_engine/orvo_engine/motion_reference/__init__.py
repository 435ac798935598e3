"""Motion references: the runtime that serves reference frames, and origin binding."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any


class MotionReferenceRuntime:
    """Serves the frames of a motion reference to a scene sensor.

    Only the construction side exists so far; the buffer operations are filled in when the
    motion reference sensor needs them.
    """

    def __init__(self, ref: Any, model_path: str, num_envs: int, device: str):
        self.ref = ref
        self.model_path = model_path
        self.num_envs = num_envs
        self.device = device
        self.clips: list[Any] = []
        self.buffers: Any = None
        self.reference_buffers: Any = None
        self.origins: Any = None

    @classmethod
    def create(cls, ref: Any, model_path: str, num_envs: int, device: str) -> "MotionReferenceRuntime":
        return cls(ref, model_path, num_envs, device)

    def bind_origins(self, origins: Any) -> None:
        self.origins = origins

    def _missing(self, name: str):
        raise NotImplementedError(f"MotionReferenceRuntime.{name} is not available in this framework build")

    def refresh(self, env_ids: Any) -> None:
        self._missing("refresh")

    def refresh_reference(self, env_ids: Any) -> None:
        self._missing("refresh_reference")

    def snapshot_state(self, env_ids: Any = None) -> Any:
        self._missing("snapshot_state")

    def restore_state(self, state: Any, env_ids: Any = None) -> None:
        self._missing("restore_state")


def bind_motion_reference_origins(scene: Any, motion_references: Iterable[Any]) -> tuple[str, ...]:
    """Give each motion reference's runtime the scene's environment origins (and its terrain).

    A declared reference missing from the scene raises the scene's lookup error; a sensor whose
    runtime does not exist yet is skipped (it binds its origins when it initialises).
    Returns the names that were bound.
    """
    bound = []
    for ref in motion_references:
        sensor = scene[ref.name]
        runtime = getattr(sensor, "_runtime", None)
        if runtime is None:
            continue
        runtime.bind_origins(scene.env_origins)
        terrain = getattr(scene, "terrain", None)
        if terrain is not None and callable(getattr(runtime, "match_terrain_origins", None)):
            runtime.match_terrain_origins(terrain)
        bound.append(ref.name)
    return tuple(bound)


__all__ = ["MotionReferenceRuntime", "bind_motion_reference_origins"]
