"""The package's terrain importer: the platform's, plus the "hacked_generator" terrain type (a terrain filed
in a data directory, built by ``FiledTerrainGenerator``) and the virtual obstacles.

After the terrain mesh exists, every obstacle configuration of ``phantomwalls`` is built on it: the obstacle is
made from its configuration's ``class_type`` and generated from the mesh on the importer's device. The built
obstacles are kept by name in ``phantomwalls``, where sensors find them.
"""

from __future__ import annotations

from isaaclab.terrains import TerrainImporter as _PlatformTerrainImporter


class TerrainImporter(_PlatformTerrainImporter):
    def __init__(self, cfg, *args, **kwargs):
        if cfg.terrain_type == "hacked_generator":
            # Laid out like a generated terrain; the filed generator names itself in ``class_type``.
            super().__init__(cfg.replace(terrain_type="generator"), *args, **kwargs)
            self.cfg = cfg
        else:
            super().__init__(cfg, *args, **kwargs)
        self.phantomwalls = self._build_phantomwalls(cfg.phantomwalls or {})

    def _build_phantomwalls(self, configs) -> dict:
        walls: dict = {}
        if not configs:
            return walls
        mesh = self.meshes.get("terrain")
        if mesh is None:
            raise ValueError(f"Virtual obstacles need a terrain mesh; a {self.cfg.terrain_type!r} terrain has none.")
        for name, wall_cfg in configs.items():
            wall = wall_cfg.class_type(wall_cfg)
            wall.generate(mesh, device=self.device)
            walls[name] = wall
        return walls
