"""Ray pattern functions: each returns ray starts and directions in the sensor's own frame.

Choices of this stand-in where the platform leaves the behaviour open:
  * grid: N_x = int((size[0] + 1e-9) / resolution) + 1 points along x from -size[0]/2 and N_y likewise along
    y; ray i*N_y + j starts at (x_i, y_j, 0), so the rays read as an N_x x N_y image row by row; every
    direction is ``direction`` as configured;
  * pinhole: the camera frame is the "world" convention (x forward, y left, z up); ray v*W + u belongs to the
    pixel of image row v (top first) and column u (left first) and passes through the pixel's centre; starts
    are the camera origin and directions have unit length.
"""

from __future__ import annotations

import torch

__all__ = ["grid_pattern", "pinhole_camera_pattern"]


def grid_pattern(cfg, device) -> tuple[torch.Tensor, torch.Tensor]:
    """Starts (N_x*N_y, 3) on the horizontal grid of ``cfg.size`` and ``cfg.resolution``, directions (N_x*N_y, 3)."""
    resolution = float(cfg.resolution)
    if not resolution > 0.0:
        raise ValueError(f"The grid pattern needs a positive resolution, got {cfg.resolution!r}.")
    size = [float(s) for s in cfg.size]
    if len(size) != 2 or any(not s >= 0.0 for s in size):
        raise ValueError(f"The grid pattern needs a size of two non-negative lengths, got {cfg.size!r}.")
    counts = [int((s + 1e-9) / resolution) + 1 for s in size]
    axes = [torch.arange(n, dtype=torch.float64) * resolution - s / 2.0 for n, s in zip(counts, size)]
    grid_x, grid_y = torch.meshgrid(axes[0], axes[1], indexing="ij")
    starts = torch.zeros(counts[0] * counts[1], 3, device=device)
    starts[:, 0] = grid_x.reshape(-1).to(device=device, dtype=torch.float32)
    starts[:, 1] = grid_y.reshape(-1).to(device=device, dtype=torch.float32)
    directions = torch.tensor([float(c) for c in cfg.direction], device=device).expand_as(starts).clone()
    return starts, directions


def pinhole_camera_pattern(cfg, intrinsic_matrices: torch.Tensor, device) -> tuple[torch.Tensor, torch.Tensor]:
    """Starts and unit directions (N, H*W, 3) of the pixels of ``cfg.height`` x ``cfg.width`` images seen
    through the N camera matrices ``intrinsic_matrices`` (N, 3, 3)."""
    width, height = int(cfg.width), int(cfg.height)
    if width < 1 or height < 1:
        raise ValueError(f"The pinhole pattern needs a positive image size, got {width} x {height}.")
    k = torch.as_tensor(intrinsic_matrices, dtype=torch.float32, device=device)
    if k.dim() != 3 or k.shape[1:] != (3, 3):
        raise ValueError(f"The pinhole pattern needs intrinsic matrices of shape (N, 3, 3), got {tuple(k.shape)}.")
    fx, fy, cx, cy = k[:, 0, 0], k[:, 1, 1], k[:, 0, 2], k[:, 1, 2]
    if bool((fx == 0).any()) or bool((fy == 0).any()):
        raise ValueError("The pinhole pattern needs non-zero focal lengths in its intrinsic matrices.")
    rows, cols = torch.meshgrid(torch.arange(height, dtype=torch.float32, device=device) + 0.5,
                                torch.arange(width, dtype=torch.float32, device=device) + 0.5, indexing="ij")
    u, v = cols.reshape(1, -1), rows.reshape(1, -1)
    right = (u - cx[:, None]) / fx[:, None]
    down = (v - cy[:, None]) / fy[:, None]
    directions = torch.stack((torch.ones_like(right), -right, -down), dim=-1)
    directions = directions / torch.linalg.norm(directions, dim=-1, keepdim=True)
    return torch.zeros_like(directions), directions
