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
    if np.any(upper < lower):
        raise ValueError("A box's upper corner lies below its lower corner.")
    n = len(lower)
    vertices = lower[:, None, :] + _CORNERS[None, :, :] * (upper - lower)[:, None, :]
    faces = _TRIANGLES[None, :, :] + 8 * np.arange(n, dtype=np.int64)[:, None, None]
    return vertices.reshape(-1, 3), faces.reshape(-1, 3)


def boxes_mesh(lower, upper) -> trimesh.Trimesh:
    """One mesh of N closed boxes (each box its own component; vertices are not merged)."""
    vertices, faces = box_arrays(lower, upper)
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


def rect_boxes(rects, bottom, top) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper corners of boxes over the rectangles (x0, y0, x1, y1) between heights bottom and top
    (scalars or one per rectangle); empty rectangles are dropped."""
    rects = np.asarray(rects, dtype=np.float64).reshape(-1, 4)
    bottom = np.broadcast_to(np.asarray(bottom, dtype=np.float64), (len(rects),))
    top = np.broadcast_to(np.asarray(top, dtype=np.float64), (len(rects),))
    keep = (rects[:, 2] > rects[:, 0]) & (rects[:, 3] > rects[:, 1]) & (top > bottom)
    rects, bottom, top = rects[keep], bottom[keep], top[keep]
    lower = np.stack([rects[:, 0], rects[:, 1], bottom], axis=1)
    upper = np.stack([rects[:, 2], rects[:, 3], top], axis=1)
    return lower, upper


def square_rings(size, inner_inset, width, count) -> np.ndarray:
    """Rectangles (4 per ring, (x0, y0, x1, y1)) of `count` concentric square rings in a tile of `size`; ring k
    covers the band from inset `inner_inset + k * width` to `inner_inset + (k + 1) * width` of the tile's edges."""
    sx, sy = float(size[0]), float(size[1])
    k = np.arange(count, dtype=np.float64)
    a = inner_inset + k * width
    b = a + width
    rects = np.stack([
        np.stack([a, a, sx - a, b], axis=1),           # band along x at low y
        np.stack([a, sy - b, sx - a, sy - a], axis=1),  # band along x at high y
        np.stack([a, b, b, sy - b], axis=1),            # band along y at low x (between the x bands)
        np.stack([sx - b, b, sx - a, sy - b], axis=1),  # band along y at high x
    ], axis=1)
    return rects.reshape(-1, 4)
