"""Mesh helpers of the mesh tiles: many axis-aligned boxes as one triangle mesh, built in one pass."""

from __future__ import annotations

import numpy as np
import trimesh

# Corner c of a box is (c & 1, c >> 1 & 1, c >> 2 & 1) in units of its extents; triangles wind
# counter-clockwise seen from outside, so every face normal points out of the box.
_CORNERS = np.array([[(c >> 0) & 1, (c >> 1) & 1, (c >> 2) & 1] for c in range(8)], dtype=np.float64)
_TRIANGLES = np.array([
    [0, 2, 3], [0, 3, 1],  # -z
    [4, 5, 7], [4, 7, 6],  # +z
    [0, 1, 5], [0, 5, 4],  # -y
    [2, 7, 3], [2, 6, 7],  # +y
    [0, 4, 6], [0, 6, 2],  # -x
    [1, 3, 7], [1, 7, 5],  # +x
], dtype=np.int64)


def box_arrays(lower, upper) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (8 N, 3) and triangles (12 N, 3) of N boxes given by their lower and upper corners (N, 3)."""
    lower = np.asarray(lower, dtype=np.float64).reshape(-1, 3)
    upper = np.asarray(upper, dtype=np.float64).reshape(-1, 3)
    if lower.shape != upper.shape:
        raise ValueError(f"Box corners disagree in shape: {lower.shape} and {upper.shape}.")
    if (upper < lower).any():
        raise ValueError("A box's upper corner lies below its lower corner.")
    n = len(lower)
    # lower + corner * extent, built in place: one array the size of the result
    vertices = _CORNERS * (upper - lower)[:, None, :]
    vertices += lower[:, None, :]
    faces = _TRIANGLES + np.arange(0, 8 * n, 8, dtype=np.int64)[:, None, None]
    return vertices.reshape(-1, 3), faces.reshape(-1, 3)


def boxes_mesh(lower, upper) -> trimesh.Trimesh:
    """One mesh of N closed boxes (each box its own component; vertices are not merged)."""
    vertices, faces = box_arrays(lower, upper)
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


class BoxColumns:
    """Boxes over fixed rectangles (x0, y0, x1, y1) whose bottoms and tops change from mesh to mesh, as every
    tile of one shape needs them: the vertices' x and y coordinates and the triangles are worked out once.
    `mesh(bottom, top)` is exactly `boxes_mesh(*rect_boxes(rects, bottom, top))`."""

    def __init__(self, rects):
        self.rects = np.array(rects, dtype=np.float64).reshape(-1, 4)
        kept = (self.rects[:, 2] > self.rects[:, 0]) & (self.rects[:, 3] > self.rects[:, 1])
        self.kept = None if kept.all() else kept  # empty rectangles are dropped whatever the heights
        rects = self.rects if self.kept is None else self.rects[kept]
        # the vertices with x and y in place (lower + corner * extent, as `box_arrays` makes them), z still 0
        self.template = np.zeros((len(rects), 8, 3))
        self.template[..., :2] = rects[:, None, :2] + _CORNERS[None, :, :2] * (rects[:, 2:] - rects[:, :2])[:, None, :]
        self.faces = (_TRIANGLES + np.arange(0, 8 * len(rects), 8, dtype=np.int64)[:, None, None]).reshape(-1, 3)

    def mesh(self, bottom, top) -> trimesh.Trimesh:
        low, high = self._heights(bottom), self._heights(top)
        if not (high > low).all():  # boxes without height are dropped too: the general path
            return boxes_mesh(*rect_boxes(self.rects, bottom, top))
        vertices = self.template.copy()
        z = vertices[..., 2]
        np.multiply(_CORNERS[:, 2], (high - low)[..., None], out=z)
        z += low[..., None]
        return trimesh.Trimesh(vertices=vertices.reshape(-1, 3), faces=self.faces.copy(), process=False)

    def _heights(self, values) -> np.ndarray:
        """`values` as float64: one per kept box, or a single one for all."""
        values = np.asarray(values, dtype=np.float64)
        if values.ndim == 0:
            return values
        if values.shape != self.rects.shape[:1]:
            values = np.broadcast_to(values, self.rects.shape[:1])
        return values if self.kept is None else values[self.kept]


def rect_boxes(rects, bottom, top) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper corners of boxes over the rectangles (x0, y0, x1, y1) between heights bottom and top
    (scalars or one per rectangle); empty rectangles are dropped."""
    rects = np.asarray(rects, dtype=np.float64).reshape(-1, 4)
    n = len(rects)
    lower, upper = np.empty((n, 3)), np.empty((n, 3))
    lower[:, :2], upper[:, :2] = rects[:, :2], rects[:, 2:]
    lower[:, 2] = np.broadcast_to(np.asarray(bottom, dtype=np.float64), (n,))
    upper[:, 2] = np.broadcast_to(np.asarray(top, dtype=np.float64), (n,))
    keep = (upper > lower).all(axis=1)
    if not keep.all():
        lower, upper = lower[keep], upper[keep]
    return lower, upper


def square_rings(size, inner_inset, width, count) -> np.ndarray:
    """Rectangles (4 per ring, (x0, y0, x1, y1)) of `count` concentric square rings in a tile of `size`; ring k
    covers the band from inset `inner_inset + k * width` to `inner_inset + (k + 1) * width` of the tile's edges."""
    sx, sy = float(size[0]), float(size[1])
    k = np.arange(count, dtype=np.float64)
    a = inner_inset + k * width
    b = a + width
    far_a, far_bx, far_by, high_a = sx - a, sx - b, sy - b, sy - a
    # per ring: the band along x at low y, along x at high y, along y at low x (between the x bands), at high x
    return np.stack([a, a, far_a, b,
                     a, far_by, far_a, high_a,
                     a, b, b, far_by,
                     far_bx, b, far_a, far_by], axis=1).reshape(-1, 4)
