"""The grouped ray-caster camera: a ray-caster camera that casts against the terrain and a group of further
meshes named in its configuration, keeping each ray's nearest hit over all of them."""

from __future__ import annotations

from isaaclab.sensors import RayCasterCamera, RayCasterCameraCfg
from isaaclab.utils import configclass

__all__ = ["GroupedRayCasterCamera", "GroupedRayCasterCameraCfg"]


class GroupedRayCasterCamera(RayCasterCamera):
    """Ray-caster camera whose rays also hit the meshes of ``cfg.group_mesh_prim_paths``."""

    cfg: "GroupedRayCasterCameraCfg"

    def _initialize_impl(self) -> None:
        super()._initialize_impl()
        terrain = {str(path) for path in self.cfg.mesh_prim_paths}
        group = [str(path) for path in self.cfg.group_mesh_prim_paths if str(path) not in terrain]
        self._meshes.extend(self._find_mesh(path) for path in dict.fromkeys(group))


@configclass
class GroupedRayCasterCameraCfg(RayCasterCameraCfg):
    """Settings of the grouped ray-caster camera: ``group_mesh_prim_paths`` are cast against besides the
    terrain meshes of ``mesh_prim_paths``."""

    class_type: type = GroupedRayCasterCamera
    group_mesh_prim_paths: list = []
