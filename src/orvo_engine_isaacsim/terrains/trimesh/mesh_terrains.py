"""The motion-matched tiles: terrain meshes recorded with motion clips, filed in a data directory.

The metadata file (YAML) lists the tiles under "terrains", each a mapping with
* "mesh": the mesh file, relative to the data directory (any format trimesh reads); a name that leads
  outside the data directory (through "..", an absolute path or a symbolic link) or names no file there
  is refused;
* "origin" (optional): the spawn point [x, y, z] in the mesh's frame, finite numbers; by default the centre
  of the mesh's horizontal bounds, at the highest vertex within half a metre of it (0 when none is that close).
"""

from __future__ import annotations

import os

import numpy as np
import trimesh
import yaml


def motion_matched_tiles(cfg) -> list[tuple[trimesh.Trimesh, np.ndarray]]:
    """The (mesh, origin) tiles listed in ``cfg.metadata_yaml``, meshes read from ``cfg.path``."""
    with open(cfg.metadata_yaml, encoding="utf-8") as stream:
        metadata = yaml.safe_load(stream)
    entries = metadata.get("terrains") if isinstance(metadata, dict) else None
    if not isinstance(entries, list) or not entries:
        raise ValueError(f"The motion-matched metadata {cfg.metadata_yaml!r} lists no terrains under 'terrains'.")
    tiles = []
    for index, entry in enumerate(entries):
        if not isinstance(entry, dict) or not isinstance(entry.get("mesh"), str) or not entry["mesh"]:
            raise ValueError(f"Motion-matched terrain {index} of {cfg.metadata_yaml!r} names no mesh file.")
        mesh = trimesh.load(_mesh_path(cfg, index, entry["mesh"]), force="mesh")
        if len(mesh.faces) == 0:
            raise ValueError(f"Motion-matched terrain mesh {entry['mesh']!r} has no faces.")
        origin = entry.get("origin")
        if origin is None:
            bounds = np.asarray(mesh.bounds)
            centre = 0.5 * (bounds[0, :2] + bounds[1, :2])
            vertices = np.asarray(mesh.vertices)
            near = np.all(np.abs(vertices[:, :2] - centre) <= 0.5, axis=1)
            origin = [centre[0], centre[1], float(vertices[near, 2].max()) if near.any() else 0.0]
        tiles.append((mesh, _origin(cfg, index, origin)))
    return tiles


def _mesh_path(cfg, index: int, name: str) -> str:
    """The mesh file of entry ``index``, inside the data directory: metadata must not reach other files."""
    try:
        return _file_inside(cfg.path, name)
    except ValueError as error:
        raise ValueError(f"Motion-matched terrain {index} of {cfg.metadata_yaml!r}: mesh {name!r} is not a file "
                         f"inside the data directory {cfg.path!r} ({error}).") from error


def _file_inside(directory, name: str) -> str:
    """The file ``name`` (relative to ``directory``, or absolute inside it) with every symbolic link resolved.
    A name that leads outside the directory (through "..", an absolute path or a symbolic link) is refused
    with a ValueError, as are a directory and a missing file. The directory may itself be a symbolic link."""
    if "\x00" in name:
        raise ValueError("data path must not contain NUL characters")
    base = os.path.realpath(directory)
    full = os.path.realpath(os.path.join(base, name))
    if os.path.commonpath((base, full)) != base:
        raise ValueError(f"data path {name!r} escapes the data root {base!r}")
    if os.path.isdir(full):
        raise ValueError(f"{full!r} is a directory")
    if not os.path.isfile(full):
        raise ValueError(f"there is no file {full!r}")
    return full


def _origin(cfg, index: int, origin) -> np.ndarray:
    """Entry ``index``'s spawn point as three finite numbers (environments are placed there)."""
    where = f"Motion-matched terrain {index} of {cfg.metadata_yaml!r}"
    try:
        point = np.asarray(origin, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{where}: origin must be [x, y, z], got {origin!r}.") from error
    if point.shape != (3,):
        raise ValueError(f"{where}: origin must be [x, y, z], got {origin!r}.")
    if not np.isfinite(point).all():
        raise ValueError(f"{where}: origin must be finite, got {point.tolist()!r}.")
    return point
