"""The filed terrain generator: a terrain whose tiles are meshes read from files.

Every filed tile configuration of ``sub_terrains`` names in ``function`` a loader that takes the configuration and
returns its tiles, each a (mesh, origin) pair in the mesh's own frame. All tiles of all configurations, in order,
are dealt out over the grid row by row (tile k of the grid takes filed tile k modulo their count). A tile's mesh
is moved so that the centre of its horizontal bounds lies on the centre of its grid cell (heights kept), its
origin moves with it, and the whole grid is centred on the world origin, as the platform's generator does.
Filed tiles keep their own ground: a border is refused.
"""

from __future__ import annotations

import numpy as np
import torch
import trimesh


class FiledTerrainGenerator:
    def __init__(self, cfg, device: str = "cpu"):
        rows, cols = cfg.num_rows, cfg.num_cols
        for name, value in (("num_rows", rows), ("num_cols", cols)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"The filed terrain generator needs a positive integer {name}, got {value!r}.")
        if float(cfg.border_width) != 0.0:
            raise ValueError(f"A filed terrain has no border; border_width must be 0, got {cfg.border_width!r}.")
        if not cfg.sub_terrains:
            raise ValueError("The filed terrain generator needs at least one filed tile configuration.")
        self.cfg = cfg
        self.device = device
        self.flat_patches: dict = {}
        filed = [tile for sub in cfg.sub_terrains.values() for tile in sub.function(sub)]
        if not filed:
            raise ValueError("The filed tile configurations hold no tiles.")
        sx, sy = (float(v) for v in cfg.size)
        vertices, faces, count = [], [], 0
        origins = np.zeros((rows, cols, 3))
        for i in range(rows):
            for j in range(cols):
                mesh, origin = filed[(i * cols + j) % len(filed)]
                bounds = np.asarray(mesh.bounds, dtype=np.float64)
                centre = 0.5 * (bounds[0, :2] + bounds[1, :2])
                offset = np.array([(i + 0.5) * sx - centre[0], (j + 0.5) * sy - centre[1], 0.0])
                vertices.append(np.asarray(mesh.vertices, dtype=np.float64) + offset)
                faces.append(np.asarray(mesh.faces, dtype=np.int64) + count)
                count += len(mesh.vertices)
                origins[i, j] = np.asarray(origin, dtype=np.float64) + offset
        shift = np.array([-0.5 * rows * sx, -0.5 * cols * sy, 0.0])
        self.terrain_mesh = trimesh.Trimesh(vertices=np.concatenate(vertices) + shift, faces=np.concatenate(faces),
                                            process=False)
        self.terrain_meshes = [self.terrain_mesh]
        self.terrain_origins = torch.tensor(origins + shift, dtype=torch.float32, device=device)
