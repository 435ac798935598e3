"""Motion references: the runtime that serves reference frames, and origin binding."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from .clip import CLIP_FORMAT, CLIP_VERSION, MotionClip, load_clip, save_clip
from .runtime import (MotionReferenceDescription, MotionReferenceFrames, MotionReferenceRuntime,
                      MotionReferenceState)


def bind_motion_reference_origins(scene: Any, motion_references: Iterable[Any]) -> tuple[str, ...]:
    """Anchor each motion reference to the scene: the sensor's `match_scene` binds the scene's
    environment origins, or the terrain's for references recorded on terrain.

    A declared reference missing from the scene raises the scene's lookup error; a sensor whose
    runtime does not exist yet is skipped. A scene
    entity without `match_scene` gets the scene's origins (and its terrain) on its runtime directly.
    Returns the names that were bound.
    """
    bound = []
    for ref in motion_references:
        sensor = scene[ref.name]
        runtime = getattr(sensor, "_runtime", None)
        if runtime is None:
            continue
        match_scene = getattr(sensor, "match_scene", None)
        if callable(match_scene):
            match_scene(scene)
            bound.append(ref.name)
            continue
        runtime.bind_origins(scene.env_origins)
        terrain = getattr(scene, "terrain", None)
        if terrain is not None and callable(getattr(runtime, "match_terrain_origins", None)):
            runtime.match_terrain_origins(terrain)
        bound.append(ref.name)
    return tuple(bound)


__all__ = ["CLIP_FORMAT", "CLIP_VERSION", "MotionClip", "MotionReferenceDescription", "MotionReferenceFrames",
           "MotionReferenceRuntime", "MotionReferenceState", "bind_motion_reference_origins", "load_clip",
           "save_clip"]
