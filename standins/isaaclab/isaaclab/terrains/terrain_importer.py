"""Terrain importer: lays out the environment origins (grid for a plane, tiles for a generated terrain)."""

from __future__ import annotations

import math

import torch

from isaaclab.sim.simulation_cfg import RigidBodyMaterialCfg
from isaaclab.utils import MISSING, configclass


class TerrainImporter:
    """Holds ``env_origins`` (num_envs, 3), and for generated terrains ``terrain_origins`` (rows, cols, 3),
    ``terrain_levels`` and ``terrain_types`` (one per environment); these two are None for a plane."""

    def __init__(self, cfg: "TerrainImporterCfg", num_envs: int | None = None, device: str | None = None):
        self.cfg = cfg
        num_envs = cfg.num_envs if num_envs is None else num_envs
        if num_envs is None or int(num_envs) < 1:
            raise ValueError(f"The terrain importer needs a positive number of environments, got {num_envs!r}.")
        self.num_envs = int(num_envs)
        self.device = "cpu" if device is None else device
        self.terrain_origins = None
        self.terrain_levels = None
        self.terrain_types = None
        self.max_terrain_level = None
        if cfg.terrain_type not in ("plane", "usd"):
            gen = cfg.terrain_generator
            if gen is None:
                raise ValueError(f"Terrain type '{cfg.terrain_type}' needs a terrain_generator.")
            rows, cols = int(gen.num_rows), int(gen.num_cols)
            size = gen.size
            ii, jj = torch.meshgrid(torch.arange(rows), torch.arange(cols), indexing="ij")
            origins = torch.zeros(rows, cols, 3, device=self.device)
            origins[..., 0] = (ii.float() + 0.5) * float(size[0])
            origins[..., 1] = (jj.float() + 0.5) * float(size[1])
            self.terrain_origins = origins
            self.configure_env_origins(origins)
        else:
            self.configure_env_origins(None)

    def configure_env_origins(self, origins=None) -> None:
        if origins is None:
            self.terrain_origins = None
            spacing = 0.0 if self.cfg.env_spacing is None else float(self.cfg.env_spacing)
            self.env_origins = self._grid_origins(spacing)
            return
        rows, cols = origins.shape[:2]
        max_init = rows - 1 if self.cfg.max_init_terrain_level is None else min(int(self.cfg.max_init_terrain_level), rows - 1)
        self.max_terrain_level = rows
        self.terrain_levels = torch.randint(0, max_init + 1, (self.num_envs,), device=self.device)
        self.terrain_types = torch.div(torch.arange(self.num_envs, device=self.device),
                                       self.num_envs / cols, rounding_mode="floor").to(torch.long)
        self.env_origins = origins[self.terrain_levels, self.terrain_types].clone()

    def _grid_origins(self, spacing: float) -> torch.Tensor:
        n = self.num_envs
        rows = int(math.ceil(math.sqrt(n)))
        cols = int(math.ceil(n / rows))
        idx = torch.arange(n, device=self.device)
        origins = torch.zeros(n, 3, device=self.device)
        origins[:, 0] = -(torch.div(idx, cols, rounding_mode="floor").float() - (rows - 1) / 2) * spacing
        origins[:, 1] = (idx % cols).float() * spacing - (cols - 1) * spacing / 2
        return origins

    def update_env_origins(self, env_ids, move_up, move_down) -> None:
        if self.terrain_origins is None:
            return
        self.terrain_levels[env_ids] += 1 * move_up - 1 * move_down
        rows = self.terrain_origins.shape[0]
        self.terrain_levels[env_ids] = torch.where(
            self.terrain_levels[env_ids] >= self.max_terrain_level,
            torch.randint_like(self.terrain_levels[env_ids], self.max_terrain_level),
            torch.clip(self.terrain_levels[env_ids], 0))
        self.terrain_levels[env_ids] = self.terrain_levels[env_ids].clamp(0, rows - 1)
        self.env_origins[env_ids] = self.terrain_origins[self.terrain_levels[env_ids], self.terrain_types[env_ids]]


@configclass
class TerrainImporterCfg:
    """Settings of the terrain: "plane", "generator" (with ``terrain_generator``) or "usd"."""

    class_type: type = TerrainImporter
    collision_group: int = -1
    prim_path: str = MISSING
    num_envs: int = None
    terrain_type: str = "generator"
    terrain_generator: object = None
    usd_path: str = None
    env_spacing: float = None
    visual_material: object = None
    physics_material: RigidBodyMaterialCfg = RigidBodyMaterialCfg()
    max_init_terrain_level: int = None
    debug_vis: bool = False
