"""Terrain importer: builds the terrain's triangle mesh and lays out the environment origins.

A "plane" is a square flat mesh of ``PLANE_SIZE`` (two triangles) and origins on a grid of ``env_spacing``; a
"generator" terrain is the mesh of the generator named by its configuration's ``class_type``, with one origin per
tile. Meshes are kept by name in ``meshes`` ("terrain") and, when a simulation context exists, authored on its
stage as a ``UsdGeom.Mesh`` at ``<prim_path>/<name>`` (so ray casters find them there). A "usd" terrain is referenced, not meshed: it has no
mesh here and grid origins. Any other terrain type is refused.
"""

from __future__ import annotations

import math

import numpy as np
import torch
import trimesh

from isaaclab.sim.simulation_cfg import RigidBodyMaterialCfg
from isaaclab.utils import MISSING, configclass

PLANE_SIZE = (2.0e6, 2.0e6)


class TerrainImporter:
    """Holds ``meshes``, ``env_origins`` (num_envs, 3), and for generated terrains ``terrain_origins``
    (rows, cols, 3), ``terrain_levels`` and ``terrain_types`` (one per environment); these are None for a plane."""

    def __init__(self, cfg: "TerrainImporterCfg", num_envs: int | None = None, device: str | None = None):
        self.cfg = cfg
        num_envs = cfg.num_envs if num_envs is None else num_envs
        if num_envs is None or isinstance(num_envs, bool) or int(num_envs) < 1:
            raise ValueError(f"The terrain importer needs a positive number of environments, got {num_envs!r}.")
        self.num_envs = int(num_envs)
        self.device = "cpu" if device is None else device
        self.meshes: dict[str, trimesh.Trimesh] = {}
        self.terrain_origins = None
        self.terrain_levels = None
        self.terrain_types = None
        self.max_terrain_level = None
        if cfg.terrain_type == "generator":
            gen = cfg.terrain_generator
            if gen is None:
                raise ValueError(f"Terrain type '{cfg.terrain_type}' needs a terrain_generator.")
            generator = gen.class_type(gen, device=self.device)
            self.import_mesh("terrain", generator.terrain_mesh)
            self.configure_env_origins(generator.terrain_origins)
        elif cfg.terrain_type == "plane":
            self.import_ground_plane("terrain")
            self.configure_env_origins(None)
        elif cfg.terrain_type == "usd":
            self.configure_env_origins(None)
        else:
            raise ValueError(f"Terrain type '{cfg.terrain_type}' is not available; use 'plane', 'generator' or 'usd'.")

    def import_mesh(self, name: str, mesh: trimesh.Trimesh) -> None:
        if name in self.meshes:
            raise ValueError(f"The terrain importer already holds a mesh named '{name}'.")
        self.meshes[name] = mesh
        self._author_mesh(name, mesh)

    def _author_mesh(self, name: str, mesh: trimesh.Trimesh) -> None:
        from isaaclab.sim import SimulationContext

        sim = SimulationContext.instance()
        if sim is None or not isinstance(self.cfg.prim_path, str):
            return
        from pxr import UsdGeom, Vt

        from isaaclab.sim.utils import define_xform_path

        define_xform_path(sim.stage, self.cfg.prim_path)
        prim = UsdGeom.Mesh.Define(sim.stage, f"{self.cfg.prim_path}/{name}")
        faces = np.asarray(mesh.faces, dtype=np.int32)
        prim.CreatePointsAttr(Vt.Vec3fArray.FromNumpy(np.asarray(mesh.vertices, dtype=np.float32)))
        prim.CreateFaceVertexCountsAttr(Vt.IntArray.FromNumpy(np.full(len(faces), 3, dtype=np.int32)))
        prim.CreateFaceVertexIndicesAttr(Vt.IntArray.FromNumpy(faces.ravel()))

    def import_ground_plane(self, name: str, size: tuple[float, float] = PLANE_SIZE) -> None:
        hx, hy = 0.5 * float(size[0]), 0.5 * float(size[1])
        vertices = np.array([[-hx, -hy, 0.0], [hx, -hy, 0.0], [hx, hy, 0.0], [-hx, hy, 0.0]])
        self.import_mesh(name, trimesh.Trimesh(vertices=vertices, faces=[[0, 1, 2], [0, 2, 3]], process=False))

    def configure_env_origins(self, origins=None) -> None:
        if origins is None:
            self.terrain_origins = None
            spacing = 0.0 if self.cfg.env_spacing is None else float(self.cfg.env_spacing)
            self.env_origins = self._grid_origins(spacing)
            return
        origins = torch.as_tensor(origins, dtype=torch.float32, device=self.device)
        self.terrain_origins = origins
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
