"""Meshes with known edges, and a recorder of what the obstacles hand the cylinder grid."""
from __future__ import annotations

import numpy as np
import pytest
import trimesh

import orvo_engine.geometry.cylinder as cylinder_module

STEPS, RISE, RUN, WIDTH = 3, 0.15, 0.3, 2.0


def staircase_profile() -> list[tuple[float, float]]:
    """(x, z) corners: a floor, STEPS risers and treads, then the top landing."""
    points = [(-1.0, 0.0)]
    for k in range(STEPS):
        points += [(k * RUN, k * RISE), (k * RUN, (k + 1) * RISE)]
    points.append((STEPS * RUN + 1.0, STEPS * RISE))
    return points


def staircase(pieces: int = 1) -> trimesh.Trimesh:
    """An open staircase surface: the profile swept along y in `pieces` strips, one quad (two triangles) per
    profile segment and strip; each sharp edge is then `pieces` collinear mesh edges."""
    profile = staircase_profile()
    ys = np.linspace(0.0, WIDTH, pieces + 1)
    k = len(ys)
    vertices = [(x, y, z) for x, z in profile for y in ys]
    faces = []
    for i in range(len(profile) - 1):
        for j in range(pieces):
            a, b, c, d = k * i + j, k * i + j + 1, k * (i + 1) + j, k * (i + 1) + j + 1
            faces += [(a, c, d), (a, d, b)]
    return trimesh.Trimesh(np.array(vertices), np.array(faces), process=False)


def stair_edges() -> list[tuple[tuple[float, ...], tuple[float, ...]]]:
    """The sharp edges of the staircase: every inner profile corner swept across the width."""
    return [((x, 0.0, z), (x, WIDTH, z)) for x, z in staircase_profile()[1:-1]]


def stair_border() -> list[tuple[tuple[float, ...], tuple[float, ...]]]:
    """The open border: both profile polylines and the first and last cross lines."""
    profile = staircase_profile()
    border = []
    for y in (0.0, WIDTH):
        border += [((x1, y, z1), (x2, y, z2)) for (x1, z1), (x2, z2) in zip(profile, profile[1:])]
    for x, z in (profile[0], profile[-1]):
        border.append(((x, 0.0, z), (x, WIDTH, z)))
    return border


def segment_set(rows) -> list[frozenset]:
    """Edge rows as unordered pairs of rounded end points, sorted: order and direction do not matter."""
    rows = np.asarray(rows, dtype=np.float64).reshape(-1, 6)
    return sorted((frozenset((tuple(np.round(r[:3], 5)), tuple(np.round(r[3:], 5)))) for r in rows), key=repr)


def flat_plane() -> trimesh.Trimesh:
    """A 3 x 3 grid of unit squares in the plane z = 0: every adjacent pair is coplanar."""
    vertices = np.array([(x, y, 0.0) for y in range(4) for x in range(4)], dtype=float)
    faces = [f for y in range(3) for x in range(3)
             for f in ((4 * y + x, 4 * y + x + 1, 4 * y + x + 5), (4 * y + x, 4 * y + x + 5, 4 * y + x + 4))]
    return trimesh.Trimesh(vertices, np.array(faces), process=False)


@pytest.fixture
def grid_calls(monkeypatch):
    """Every construction of the cylinder grid, with its keyword arguments."""
    calls = []

    class RecordingGrid(cylinder_module.CylinderSpatialGrid):
        def __init__(self, **kwargs):
            calls.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(cylinder_module, "CylinderSpatialGrid", RecordingGrid)
    return calls
