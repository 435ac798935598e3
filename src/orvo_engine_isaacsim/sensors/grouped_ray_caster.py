"""The grouped ray-caster camera: a ray-caster camera that casts against the terrain and a group of further
meshes named in its configuration, keeping each ray's nearest hit over all of them."""

from __future__ import annotations

from typing import NoReturn

from isaaclab.sensors import RayCasterCamera, RayCasterCameraCfg
from isaaclab.utils import configclass

__all__ = ["GroupedRayCasterCamera", "GroupedRayCasterCameraCfg"]

_ABSENT = object()
_CAMERA = f"{RayCasterCamera.__module__}.{RayCasterCamera.__qualname__}"


class GroupedRayCasterCamera(RayCasterCamera):
    """Ray-caster camera whose rays also hit the meshes of ``cfg.group_mesh_prim_paths``.

    It adds the group's meshes to the platform camera's own: the list of meshes that camera casts against
    (``_meshes``, made by its initialisation) and its lookup of a mesh by prim path (``_find_mesh(path)``).
    Both are private to the platform camera, so the initialisation checks them (the lookup before the
    platform camera's initialisation, the list after it) and refuses a camera that differs with one
    RuntimeError naming what differs."""

    cfg: "GroupedRayCasterCameraCfg"

    def _initialize_impl(self) -> None:
        find_mesh = getattr(self, "_find_mesh", _ABSENT)
        if find_mesh is _ABSENT:
            self._platform_differs(f"{_CAMERA} has no attribute '_find_mesh'")
        if not callable(find_mesh):
            self._platform_differs(f"{_CAMERA}._find_mesh is not callable")
        super()._initialize_impl()
        meshes = getattr(self, "_meshes", _ABSENT)
        if meshes is _ABSENT:
            self._platform_differs(f"{_CAMERA} has no attribute '_meshes'")
        if not isinstance(meshes, list):
            self._platform_differs(f"{_CAMERA}._meshes is a {type(meshes).__name__}, not a list")
        if not meshes and self.cfg.mesh_prim_paths:
            # Its initialisation puts the meshes of mesh_prim_paths there when it casts against them.
            self._platform_differs(f"{_CAMERA}._meshes holds none of the meshes of mesh_prim_paths")
        terrain = {str(path) for path in self.cfg.mesh_prim_paths}
        group = [str(path) for path in self.cfg.group_mesh_prim_paths if str(path) not in terrain]
        meshes.extend(self._find_mesh(path) for path in dict.fromkeys(group))

    def _platform_differs(self, what: str) -> NoReturn:
        raise RuntimeError(f"The grouped ray-caster camera at {self.cfg.prim_path!r} relies on private parts of the "
                           f"platform's ray-caster camera, and this one differs: {what}.")


@configclass
class GroupedRayCasterCameraCfg(RayCasterCameraCfg):
    """Settings of the grouped ray-caster camera: ``group_mesh_prim_paths`` are cast against besides the
    terrain meshes of ``mesh_prim_paths``."""

    class_type: type = GroupedRayCasterCamera
    group_mesh_prim_paths: list = []
