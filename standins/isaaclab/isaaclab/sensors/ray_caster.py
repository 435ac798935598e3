"""A minimal ray caster: a fixed ray pattern per environment cast straight against a flat ground."""

from __future__ import annotations

import torch

from isaaclab.utils import configclass

from .sensor_base import SensorBase, SensorBaseCfg


class RayCasterData:
    def __init__(self):
        self.pos_w = None
        self.quat_w = None
        self.ray_hits_w = None


class RayCaster(SensorBase):
    """Casts ``cfg.ray_starts`` along ``cfg.ray_directions`` (sensor frame = the environment origin offset by
    ``cfg.offset``) against the plane z = ``cfg.ground_height``. ``ray_starts`` and ``ray_directions`` are
    (num_envs, num_rays, 3) buffers that may be changed in place."""

    def _initialize_impl(self) -> None:
        super()._initialize_impl()
        starts = torch.as_tensor(self.cfg.ray_starts, dtype=torch.float32, device=self._device).reshape(-1, 3)
        dirs = torch.as_tensor(self.cfg.ray_directions, dtype=torch.float32, device=self._device).reshape(-1, 3)
        if starts.shape != dirs.shape or starts.shape[0] == 0:
            raise ValueError("RayCaster needs as many ray starts as ray directions, and at least one ray.")
        self.num_rays = starts.shape[0]
        self.ray_starts = starts.repeat(self._num_envs, 1, 1)
        self.ray_directions = dirs.repeat(self._num_envs, 1, 1)
        self._data = RayCasterData()
        origins = torch.zeros(self._num_envs, 3, device=self._device) if self._env_origins is None \
            else self._env_origins.to(self._device)
        self._data.pos_w = origins + torch.as_tensor(self.cfg.offset, dtype=torch.float32, device=self._device)
        self._data.quat_w = torch.tensor([1.0, 0.0, 0.0, 0.0], device=self._device).repeat(self._num_envs, 1)
        self._data.ray_hits_w = torch.full((self._num_envs, self.num_rays, 3), float("inf"), device=self._device)

    @property
    def data(self) -> RayCasterData:
        self._update_outdated_buffers()
        return self._data

    def _update_buffers_impl(self, env_ids) -> None:
        starts = self.ray_starts[env_ids] + self._data.pos_w[env_ids, None, :]
        dirs = self.ray_directions[env_ids]
        dz = dirs[..., 2]
        t = (float(self.cfg.ground_height) - starts[..., 2]) / torch.where(dz == 0, torch.full_like(dz, -1e-12), dz)
        hit = (t >= 0) & (t <= float(self.cfg.max_distance)) & (dz != 0)
        points = starts + t.unsqueeze(-1) * dirs
        self._data.ray_hits_w[env_ids] = torch.where(hit.unsqueeze(-1), points, torch.full_like(points, float("inf")))


@configclass
class RayCasterCfg(SensorBaseCfg):
    """Ray pattern of the ray caster (one start and one direction per ray, shared by all environments)."""

    class_type: type = RayCaster
    offset: tuple = (0.0, 0.0, 0.0)
    ray_starts: list = [(0.0, 0.0, 0.0)]
    ray_directions: list = [(0.0, 0.0, -1.0)]
    ground_height: float = 0.0
    max_distance: float = 1e6
