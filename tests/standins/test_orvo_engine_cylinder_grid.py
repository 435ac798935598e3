"""The framework's cylinder grid against a brute-force oracle over every (point, cylinder) pair."""
from __future__ import annotations

import numpy as np
import pytest
import torch

from orvo_engine.geometry.cylinder import CylinderSpatialGrid


def oracle(points: torch.Tensor, rows: np.ndarray) -> torch.Tensor:
    """Deepest capsule per point (first row on equal depth), offset out along the closest-point direction."""
    pts = points.reshape(-1, 3)
    cyl = torch.as_tensor(rows, dtype=torch.float64).to(pts.dtype)
    p1, seg, r = cyl[:, :3], cyl[:, 3:6] - cyl[:, :3], cyl[:, 6]
    square = (seg * seg).sum(-1)
    inv = torch.where(square > 0, 1.0 / square, torch.zeros_like(square))
    rel = pts[:, None, :] - p1[None]
    t = ((rel * seg[None]).sum(-1) * inv[None]).clamp(0.0, 1.0)
    v = pts[:, None, :] - (p1[None] + t[..., None] * seg[None])
    dist = v.norm(dim=-1)
    depth = torch.where(dist < r[None], r[None] - dist, torch.full_like(dist, -torch.inf))
    best = depth.argmax(1)  # the first of equal maxima
    rows_idx = torch.arange(pts.shape[0])
    d, vb, db = depth[rows_idx, best], v[rows_idx, best], dist[rows_idx, best]
    out = vb / db.unsqueeze(-1) * (r[best] - db).unsqueeze(-1)
    out[~torch.isfinite(d)] = 0.0  # (a point exactly on an axis does not occur at random)
    return out.reshape(points.shape)


def random_rows(rng, n, spread=4.0, radius=(0.05, 0.4)):
    start = rng.uniform(-spread, spread, (n, 3))
    direction = rng.normal(size=(n, 3)) * rng.uniform(0.0, 1.5, (n, 1))
    return np.hstack((start, start + direction, rng.uniform(*radius, (n, 1))))


@pytest.mark.parametrize("seed, n, cells, dtype", [(0, 10, 262144, torch.float32), (1, 200, 4096, torch.float32),
                                                   (2, 50, 1, torch.float64), (3, 1, 27, torch.float64),
                                                   (4, 300, 262144, torch.float64)])
def test_matches_the_oracle_on_random_points(seed, n, cells, dtype):
    rng = np.random.default_rng(seed)
    rows = random_rows(rng, n)
    grid = CylinderSpatialGrid(cylinders=rows, num_grid_cells=cells, device="cpu")
    # half the points near an axis, half anywhere (many outside every cylinder and the grid)
    near = torch.as_tensor(rows[rng.integers(0, n, 2000), :3] + rng.normal(0, 0.2, (2000, 3)))
    anywhere = torch.as_tensor(rng.uniform(-6, 6, (2000, 3)))
    points = torch.cat((near, anywhere)).to(dtype)
    offsets = grid.get_points_penetration_offset(points)
    expected = oracle(points, rows)
    assert offsets.dtype == dtype and offsets.shape == points.shape
    assert torch.equal(offsets != 0, expected != 0)
    torch.testing.assert_close(offsets, expected, rtol=0, atol=1e-6 if dtype == torch.float32 else 1e-12)
    assert int((offsets.norm(dim=-1) > 0).sum()) > 100


def test_equal_depths_go_to_the_first_row():
    along_x = [-1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.2]
    along_y = [0.0, -1.0, 0.0, 0.0, 1.0, 0.0, 0.2]
    point = torch.tensor([[0.05, 0.05, 0.0]])  # 0.05 from both axes
    first_x = CylinderSpatialGrid(cylinders=np.array([along_x, along_y]), num_grid_cells=64, device="cpu")
    first_y = CylinderSpatialGrid(cylinders=np.array([along_y, along_x]), num_grid_cells=64, device="cpu")
    torch.testing.assert_close(first_x.get_points_penetration_offset(point), torch.tensor([[0.0, 0.15, 0.0]]))
    torch.testing.assert_close(first_y.get_points_penetration_offset(point), torch.tensor([[0.15, 0.0, 0.0]]))
    # a strictly deeper later row still wins
    deeper = CylinderSpatialGrid(cylinders=np.array([along_x, along_y[:6] + [0.3]]), num_grid_cells=64, device="cpu")
    torch.testing.assert_close(deeper.get_points_penetration_offset(point), torch.tensor([[0.25, 0.0, 0.0]]))


@pytest.mark.parametrize("point, expected", [
    ([0.5, 0.0, 0.1], [0.0, 0.0, 0.1]),      # inside, pushed away from the axis
    ([0.5, 0.0, 0.2], [0.0, 0.0, 0.0]),      # on the surface: not inside
    ([1.1, 0.0, 0.0], [0.1, 0.0, 0.0]),      # in the end cap
    ([0.5, 0.0, 0.0], [0.0, 0.0, 0.2]),      # on the axis: the fixed perpendicular (x cross y), full radius
    ([float("nan"), 0.0, 0.0], [0.0, 0.0, 0.0]),
    ([9.0, 9.0, 9.0], [0.0, 0.0, 0.0]),      # outside the grid
])
def test_offset_of_single_points(point, expected):
    grid = CylinderSpatialGrid(cylinders=np.array([[0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.2]]), num_grid_cells=512,
                               device=torch.device("cpu"))
    offset = grid.get_points_penetration_offset(torch.tensor([point], dtype=torch.float64))
    torch.testing.assert_close(offset, torch.tensor([expected], dtype=torch.float64))


def test_shape_count_and_device():
    rows = np.array([[0, 0, 0, 0, 0, 1, 0.5], [0, 0, 0, 0, 0, 0, 0.5]], dtype=np.float32)  # a zero-length row too
    grid = CylinderSpatialGrid(cylinders=rows, num_grid_cells=262144, device="cpu")
    assert grid.num_cylinders == 2 and grid.device == torch.device("cpu")
    points = torch.zeros(2, 3, 4, 3)
    offsets = grid.get_points_penetration_offset(points)
    assert offsets.shape == (2, 3, 4, 3) and (offsets.norm(dim=-1) > 0).all()
    assert grid.get_points_penetration_offset(torch.zeros(0, 3)).shape == (0, 3)


@pytest.mark.parametrize("kwargs, error", [
    ({"cylinders": np.zeros((3, 6))}, ValueError),
    ({"cylinders": np.zeros(7)}, ValueError),
    ({"cylinders": np.array([[0, 0, 0, 1, 0, 0, np.nan]])}, ValueError),
    ({"cylinders": np.array([[0, 0, 0, 1, 0, 0, -0.1]])}, ValueError),
    ({"num_grid_cells": 0}, ValueError),
    ({"num_grid_cells": 2.5}, TypeError),
])
def test_bad_construction_is_refused(kwargs, error):
    args = {"cylinders": np.array([[0, 0, 0, 1, 0, 0, 0.1]]), "num_grid_cells": 8, "device": "cpu", **kwargs}
    with pytest.raises(error):
        CylinderSpatialGrid(**args)


@pytest.mark.parametrize("points, error", [(np.zeros((2, 3)), TypeError), (torch.zeros(2, 2), ValueError),
                                           (torch.zeros(2, 3, dtype=torch.long), TypeError)])
def test_bad_points_are_refused(points, error):
    grid = CylinderSpatialGrid(cylinders=np.array([[0, 0, 0, 1, 0, 0, 0.1]]), num_grid_cells=8, device="cpu")
    with pytest.raises(error):
        grid.get_points_penetration_offset(points)
