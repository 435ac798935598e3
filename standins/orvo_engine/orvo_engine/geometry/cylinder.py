"""The framework's cylinder grid: penetration offsets of points against cylinder rows.

A cylinder row is seven numbers ``x1, y1, z1, x2, y2, z2, r``: every point closer than ``r`` to the segment
P1 P2 lies inside (a capsule: the ends are half spheres). The grid answers, for a batch of points, by how much
each point penetrates the cylinders. Choices the backend leaves open, made here:

* Offset of a point p against one cylinder: with c the closest point of the segment and d = |p - c|, the depth
  is r - d when d < r (strictly) and the point is outside otherwise. The offset is depth times the unit vector
  from c towards p: the shortest move that takes the point out onto the surface. A point on the axis (d = 0)
  is pushed along a fixed unit vector perpendicular to the segment (the cross product of the segment direction
  with the coordinate axis least aligned with it; +z for a segment of zero length).
* Several cylinders: the deepest one gives the offset; on equal depths the row that comes first wins.
  A point inside no cylinder (and any point with a non-finite coordinate) gets the zero vector.
* The grid: uniform cells over the bounding box of all cylinders, roughly cubic, at most ``num_grid_cells`` of
  them and none smaller than the median radius (finer cells would only list the same cylinders in more cells). Each cylinder is listed in the cells whose centre lies within r plus half a cell diagonal of its
  segment; a point only looks at the cylinders of its own cell. Points outside the box penetrate nothing.
* Queries compute in the points' element type on the grid's device and return that type; points on another
  device fail with the tensor library's own error.
"""

from __future__ import annotations

import operator

import numpy as np
import torch

__all__ = ["CylinderSpatialGrid"]

# Cells are listed with this share of a cell as slack, so rounding in a point's
# cell index never hides a cylinder from it.
_CELL_SLACK = 1.0e-3


class CylinderSpatialGrid:
    """Uniform spatial grid over capsule-shaped cylinders, queried in batches of points."""

    # The per-dtype query tables are made from the rows at the first query in that dtype: a cache, no state
    # for a snapshot (orvo_engine.lifecycle.state_tree).
    snapshot_roles = {"_tables": "cache"}

    def __init__(self, cylinders, num_grid_cells: int = 262144, device="cpu"):
        rows = torch.as_tensor(np.asarray(cylinders), dtype=torch.float64)
        if rows.ndim != 2 or rows.shape[1] != 7:
            raise ValueError(
                f"cylinders must be an (N, 7) array of rows x1, y1, z1, x2, y2, z2, r; got shape {tuple(rows.shape)}."
            )
        if not bool(torch.isfinite(rows).all()):
            raise ValueError("cylinders must hold finite values only.")
        if bool((rows[:, 6] < 0).any()):
            raise ValueError("cylinder radii must not be negative.")
        try:
            cells = operator.index(num_grid_cells)
        except TypeError:
            raise TypeError(f"num_grid_cells must be an integer, not {type(num_grid_cells).__name__}.") from None
        if cells < 1:
            raise ValueError(f"num_grid_cells must be at least 1; got {cells}.")
        self.device = torch.device(device)
        self._rows = rows.to(self.device)
        self._tables: dict[torch.dtype, tuple[torch.Tensor, ...]] = {}
        self._build(cells)

    @property
    def num_cylinders(self) -> int:
        return int(self._rows.shape[0])

    # -- build ---------------------------------------------------------------------------------------------

    def _build(self, max_cells: int) -> None:
        rows = self._rows
        n = rows.shape[0]
        if n == 0:
            self._dims = torch.ones(3, dtype=torch.long, device=self.device)
            self._origin = torch.zeros(3, dtype=torch.float64, device=self.device)
            self._cell_size = torch.ones(3, dtype=torch.float64, device=self.device)
            self._cell_start = torch.zeros(2, dtype=torch.long, device=self.device)
            self._cell_cylinders = torch.zeros(0, dtype=torch.long, device=self.device)
            return
        p1, p2, r = rows[:, :3], rows[:, 3:6], rows[:, 6:7]
        lo = torch.minimum(p1, p2) - r
        hi = torch.maximum(p1, p2) + r
        box_lo, box_hi = lo.min(0).values, hi.max(0).values
        extent = (box_hi - box_lo).clamp(min=1e-6)
        dims = _grid_dims(extent.tolist(), max_cells, float(r.median()))
        dims_t = torch.tensor(dims, dtype=torch.long, device=self.device)
        cell = extent / dims_t
        slack = cell * _CELL_SLACK
        origin = box_lo - slack
        cell = (extent + 2 * slack) / dims_t

        # every cell of each cylinder's bounding box ...
        first = ((lo - slack - origin) / cell).floor().long().clamp(min=0).minimum(dims_t - 1)
        last = ((hi + slack - origin) / cell).floor().long().clamp(min=0).minimum(dims_t - 1)
        span = last - first + 1
        counts = span.prod(1)
        cyl = torch.repeat_interleave(torch.arange(n, device=self.device), counts)
        local = torch.arange(int(counts.sum()), device=self.device) - torch.repeat_interleave(
            counts.cumsum(0) - counts, counts)
        sy, sz = span[cyl, 1], span[cyl, 2]
        ix = first[cyl, 0] + local // (sy * sz)
        iy = first[cyl, 1] + (local // sz) % sy
        iz = first[cyl, 2] + local % sz
        # ... kept where the cell can hold a point of the cylinder
        centre = origin + (torch.stack((ix, iy, iz), 1).to(torch.float64) + 0.5) * cell
        _, dist = _offset_from_axis(centre, p1[cyl], (p2 - p1)[cyl], _inverse_square_length(p2 - p1)[cyl])
        reach = rows[cyl, 6] + 0.5 * float(cell.norm()) * (1.0 + _CELL_SLACK) + float(slack.norm())
        keep = dist <= reach
        cyl = cyl[keep]
        flat = (ix[keep] * dims[1] + iy[keep]) * dims[2] + iz[keep]
        # cylinders of one cell stay in row order: the first of equally deep cylinders wins
        flat, order = torch.sort(flat, stable=True)
        num_cells = dims[0] * dims[1] * dims[2]
        start = torch.zeros(num_cells + 1, dtype=torch.long, device=self.device)
        start[1:] = torch.bincount(flat, minlength=num_cells).cumsum(0)
        self._dims = dims_t
        self._origin = origin
        self._cell_size = cell
        self._cell_start = start
        self._cell_cylinders = cyl[order]

    def _tables_for(self, dtype: torch.dtype) -> tuple[torch.Tensor, ...]:
        tables = self._tables.get(dtype)
        if tables is None:
            rows = self._rows.to(dtype)
            p1 = rows[:, :3]
            seg = rows[:, 3:6] - p1
            # one row per cylinder, gathered at once per candidate pair: p1, segment, 1 / |segment|^2, r
            packed = torch.cat((p1, seg, _inverse_square_length(seg).unsqueeze(1), rows[:, 6:7]), 1).contiguous()
            strides = torch.tensor([int(self._dims[1] * self._dims[2]), int(self._dims[2]), 1], device=self.device)
            tables = (packed, _perpendicular(seg), self._origin.to(dtype), self._cell_size.to(dtype),
                      self._dims.to(dtype), strides)
            self._tables[dtype] = tables
        return tables

    # -- query ---------------------------------------------------------------------------------------------

    def get_points_penetration_offset(self, points: torch.Tensor) -> torch.Tensor:
        """Offset of every point (last dimension 3) out of the deepest cylinder it lies in; zeros elsewhere."""
        if not isinstance(points, torch.Tensor):
            raise TypeError(f"points must be a tensor, not {type(points).__name__}.")
        if points.ndim == 0 or points.shape[-1] != 3:
            raise ValueError(f"points must have a last dimension of 3; got shape {tuple(points.shape)}.")
        if not points.is_floating_point():
            raise TypeError(f"points must hold floating-point values, not {points.dtype}.")
        pts = points.reshape(-1, 3)
        out = torch.zeros_like(pts)
        if self.num_cylinders == 0 or pts.shape[0] == 0:
            return out.reshape(points.shape)
        packed, perpendicular, origin, cell, dims, strides = self._tables_for(pts.dtype)

        # the cell of every point; points outside the grid (or not finite) get no candidate
        rel = (pts - origin) / cell
        inside = ((rel >= 0) & (rel < dims)).all(1)
        flat = (torch.where(inside.unsqueeze(1), rel, 0.0).long() * strides).sum(1)
        begin = self._cell_start.index_select(0, flat)
        count = torch.where(inside, self._cell_start.index_select(0, flat + 1) - begin, 0)
        # one pair per (point, cylinder of its cell)
        pair_point = torch.repeat_interleave(count)
        if pair_point.numel() == 0:
            return out.reshape(points.shape)
        first = begin - (count.cumsum(0) - count)
        pos = torch.arange(pair_point.shape[0], device=pts.device) + first.index_select(0, pair_point)
        pair_cyl = self._cell_cylinders.index_select(0, pos)
        table = packed.index_select(0, pair_cyl)
        _, dist = _offset_from_axis(pts.index_select(0, pair_point), table[:, 0:3], table[:, 3:6], table[:, 6])
        radius = table[:, 7]
        hit = (dist < radius).nonzero().squeeze(1)
        if hit.numel() == 0:
            return out.reshape(points.shape)
        pair_point, pair_cyl = pair_point.index_select(0, hit), pair_cyl.index_select(0, hit)
        depth = (radius - dist).index_select(0, hit)
        deepest = torch.full((pts.shape[0],), -torch.inf, dtype=pts.dtype, device=pts.device)
        deepest.scatter_reduce_(0, pair_point, depth, "amax")
        best = depth == deepest.index_select(0, pair_point)
        chosen = torch.full((pts.shape[0],), self.num_cylinders, dtype=torch.long, device=pts.device)
        chosen.scatter_reduce_(0, pair_point[best], pair_cyl[best], "amin")
        hit_points = (chosen < self.num_cylinders).nonzero().squeeze(1)
        c = chosen.index_select(0, hit_points)
        table = packed.index_select(0, c)
        out[hit_points] = _penetration(pts.index_select(0, hit_points), table[:, 0:3], table[:, 3:6], table[:, 6],
                                       table[:, 7], perpendicular.index_select(0, c))
        return out.reshape(points.shape)


def _grid_dims(extent: list[float], max_cells: int, min_size: float) -> list[int]:
    """Cells per axis for roughly cubic cells, as many as fit in ``max_cells`` but none smaller than ``min_size``."""

    def dims_for(size: float) -> list[int]:
        return [max(1, int(np.ceil(e / size))) for e in extent]

    if min_size > 0.0 and int(np.prod(dims_for(min_size), dtype=object)) <= max_cells:
        return dims_for(min_size)
    lo, hi = 0.0, max(extent)
    for _ in range(100):  # smallest cell size whose grid still fits
        mid = 0.5 * (lo + hi)
        if mid <= 0.0 or int(np.prod(dims_for(mid), dtype=object)) > max_cells:
            lo = mid
        else:
            hi = mid
    return dims_for(hi)


def _inverse_square_length(seg: torch.Tensor) -> torch.Tensor:
    square = (seg * seg).sum(-1)
    return torch.where(square > 0, 1.0 / square, torch.zeros_like(square))


def _perpendicular(seg: torch.Tensor) -> torch.Tensor:
    """A unit vector perpendicular to each segment (+z for a segment of zero length)."""
    axis = torch.zeros_like(seg)
    axis.scatter_(1, seg.abs().argmin(1, keepdim=True), 1.0)
    normal = torch.linalg.cross(seg, axis, dim=-1)
    length = normal.norm(dim=-1, keepdim=True)
    up = torch.zeros_like(seg)
    up[:, 2] = 1.0
    return torch.where(length > 0, normal / length.clamp(min=torch.finfo(seg.dtype).tiny), up)


def _offset_from_axis(points, p1, seg, inv_len2):
    """Vector from the closest segment point to each point, and its length."""
    t = (((points - p1) * seg).sum(-1) * inv_len2).clamp(0.0, 1.0)
    v = points - (p1 + t.unsqueeze(-1) * seg)
    return v, v.norm(dim=-1)


def _penetration(points, p1, seg, inv_len2, radius, perpendicular):
    """Offset of each point out of its cylinder (the point lies inside it)."""
    v, dist = _offset_from_axis(points, p1, seg, inv_len2)
    depth = (radius - dist).unsqueeze(-1)
    direction = torch.where((dist > 0).unsqueeze(-1), v / dist.clamp(min=torch.finfo(v.dtype).tiny).unsqueeze(-1),
                            perpendicular)
    return direction * depth
