"""Triangle meshes and batched ray casts on NVIDIA Warp.

Choices of this stand-in where the platform leaves the behaviour open:
  * every device is the caller's: a mesh lives on the device given to ``convert_to_warp_mesh`` (a name or a
    tensor-library device; the processor under any index, "cpu:0", as the tensor library places it); asking
    for a device this machine lacks fails with Warp's own error;
  * ``raycast_mesh`` casts on the mesh's device and returns tensors on the device of ``ray_starts``;
  * a ray's distance is the Euclidean distance from its start to its hit (directions need not be unit length),
    and ``max_dist`` bounds that distance;
  * a ray that hits nothing within ``max_dist`` (or has a zero direction) gives +inf for its hit point, its
    distance and its normal, and -1 for its face index; normals are unit length and face the ray's side as
    the triangle's winding defines them.
"""

from __future__ import annotations

import numpy as np
import torch
import warp as wp

__all__ = ["convert_to_warp_mesh", "raycast_mesh"]

# the simulator's console carries no start-up banner or kernel-load lines of Warp
wp.config.log_level = 30


def _device_name(device) -> str:
    # Warp's name of a device torch names: torch places a tensor for any "cpu:N" on "cpu", Warp knows "cpu" alone.
    if isinstance(device, str) and device.startswith("cpu:"):
        device = torch.device(device)  # refuses what is no index
    if isinstance(device, torch.device):
        return "cpu" if device.type == "cpu" else str(device)
    return device


def convert_to_warp_mesh(points, indices, device) -> wp.Mesh:
    """A Warp mesh of the triangles ``indices`` (F x 3 vertex indices) over ``points`` (V x 3) on ``device``."""
    pts = np.asarray(points.detach().cpu() if isinstance(points, torch.Tensor) else points, dtype=np.float32)
    idx = np.asarray(indices.detach().cpu() if isinstance(indices, torch.Tensor) else indices)
    if pts.ndim != 2 or pts.shape[1] != 3:
        raise ValueError(f"convert_to_warp_mesh needs points of shape (V, 3), got {pts.shape}.")
    if idx.size % 3 != 0 or (idx.ndim == 2 and idx.shape[1] != 3) or idx.ndim > 2:
        raise ValueError(f"convert_to_warp_mesh needs triangle indices of shape (F, 3), got {idx.shape}.")
    if not np.issubdtype(idx.dtype, np.integer):
        raise TypeError(f"convert_to_warp_mesh needs integer triangle indices, got {idx.dtype}.")
    if idx.size == 0:
        raise ValueError("convert_to_warp_mesh needs at least one triangle.")
    if int(idx.min()) < 0 or int(idx.max()) >= pts.shape[0]:
        raise IndexError(f"convert_to_warp_mesh: triangle indices must lie in [0, {pts.shape[0]}), "
                         f"got [{int(idx.min())}, {int(idx.max())}].")
    device = _device_name(device)
    return wp.Mesh(points=wp.array(pts, dtype=wp.vec3, device=device),
                   indices=wp.array(idx.astype(np.int32).reshape(-1), dtype=wp.int32, device=device))


@wp.kernel
def _raycast_kernel(mesh: wp.uint64, starts: wp.array(dtype=wp.vec3), directions: wp.array(dtype=wp.vec3),
                    max_dist: float, hits: wp.array(dtype=wp.vec3), distances: wp.array(dtype=float),
                    normals: wp.array(dtype=wp.vec3), faces: wp.array(dtype=wp.int32)):
    tid = wp.tid()
    inf = wp.inf
    hits[tid] = wp.vec3(inf, inf, inf)
    distances[tid] = inf
    normals[tid] = wp.vec3(inf, inf, inf)
    faces[tid] = -1
    d = directions[tid]
    length = wp.length(d)
    if length == 0.0:
        return
    d = d / length
    query = wp.mesh_query_ray(mesh, starts[tid], d, max_dist)
    if query.result:
        hits[tid] = starts[tid] + query.t * d
        distances[tid] = query.t
        normals[tid] = wp.normalize(query.normal)
        faces[tid] = query.face


def raycast_mesh(ray_starts: torch.Tensor, ray_directions: torch.Tensor, mesh: wp.Mesh, max_dist: float = 1e6,
                 return_distance: bool = False, return_normal: bool = False, return_face_id: bool = False):
    """Cast every ray (``ray_starts`` and ``ray_directions`` of one shape (..., 3)) against ``mesh``.

    Returns (hit points (..., 3), distances (...) or None, normals (..., 3) or None, face indices (...) or
    None); each optional result is given only when asked for."""
    if not isinstance(ray_starts, torch.Tensor) or not isinstance(ray_directions, torch.Tensor):
        raise TypeError("raycast_mesh needs ray_starts and ray_directions as tensors.")
    if ray_starts.shape != ray_directions.shape or ray_starts.dim() < 1 or ray_starts.shape[-1] != 3:
        raise ValueError(f"raycast_mesh needs ray starts and directions of one shape (..., 3), got "
                         f"{tuple(ray_starts.shape)} and {tuple(ray_directions.shape)}.")
    if not isinstance(mesh, wp.Mesh):
        raise TypeError(f"raycast_mesh needs a Warp mesh, got {type(mesh).__name__}.")
    max_dist = float(max_dist)
    if not max_dist > 0.0:
        raise ValueError(f"raycast_mesh needs a positive max_dist, got {max_dist!r}.")
    shape = ray_starts.shape
    out_device = ray_starts.device
    n = ray_starts.numel() // 3
    dev = mesh.device
    # tensors on the mesh's device are shared with Warp without a copy
    torch_dev = wp.device_to_torch(dev)

    def shared(tensor):
        return wp.from_torch(tensor.detach().reshape(-1, 3).to(torch_dev, torch.float32).contiguous(), dtype=wp.vec3)

    hits = torch.empty(n, 3, device=torch_dev)
    distances = torch.empty(n, device=torch_dev)
    normals = torch.empty(n, 3, device=torch_dev)
    faces = torch.empty(n, dtype=torch.int32, device=torch_dev)
    if n:
        wp.launch(_raycast_kernel, dim=n, inputs=[mesh.id, shared(ray_starts), shared(ray_directions), max_dist],
                  outputs=[wp.from_torch(hits, dtype=wp.vec3), wp.from_torch(distances),
                           wp.from_torch(normals, dtype=wp.vec3), wp.from_torch(faces)], device=dev)

    def back(tensor, tail):
        return tensor.reshape(*shape[:-1], *tail).to(out_device)

    return (back(hits, (3,)),
            back(distances, ()) if return_distance else None,
            back(normals, (3,)) if return_normal else None,
            back(faces, ()).to(torch.int64) if return_face_id else None)
