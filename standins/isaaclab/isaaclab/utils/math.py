"""Batched rotation and frame math. Quaternions are (w, x, y, z); leading dimensions broadcast."""

from __future__ import annotations

from typing import Sequence

import torch

__all__ = [
    "normalize", "quat_unique", "quat_conjugate", "quat_inv", "quat_mul", "quat_apply", "quat_apply_inverse",
    "quat_rotate", "quat_rotate_inverse", "quat_from_euler_xyz", "euler_xyz_from_quat", "quat_from_angle_axis",
    "axis_angle_from_quat", "quat_box_minus", "quat_error_magnitude", "yaw_quat", "matrix_from_quat",
    "convert_quat", "subtract_frame_transforms", "combine_frame_transforms", "transform_points", "sample_uniform",
]


def normalize(x: torch.Tensor, eps: float = 1e-9) -> torch.Tensor:
    """Unit vectors along the last axis; a zero vector stays zero."""
    return x / x.norm(p=2, dim=-1, keepdim=True).clamp(min=eps)


def quat_unique(q: torch.Tensor) -> torch.Tensor:
    """The representative with a non-negative real part (q and -q are the same rotation)."""
    return torch.where(q[..., :1] < 0, -q, q)


def quat_conjugate(q: torch.Tensor) -> torch.Tensor:
    return torch.cat((q[..., :1], -q[..., 1:]), dim=-1)


def quat_inv(q: torch.Tensor, eps: float = 1e-9) -> torch.Tensor:
    return quat_conjugate(q) / (q * q).sum(dim=-1, keepdim=True).clamp(min=eps)


def quat_mul(q1: torch.Tensor, q2: torch.Tensor) -> torch.Tensor:
    """Hamilton product q1 ⊗ q2 (apply q2 first, then q1)."""
    w1, x1, y1, z1 = q1.unbind(-1)
    w2, x2, y2, z2 = q2.unbind(-1)
    return torch.stack((
        w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
        w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
        w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
        w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
    ), dim=-1)


def quat_apply(quat: torch.Tensor, vec: torch.Tensor) -> torch.Tensor:
    """Rotate vectors (..., 3) by unit quaternions (..., 4)."""
    xyz = quat[..., 1:]
    t = 2.0 * torch.linalg.cross(xyz, vec, dim=-1)
    return vec + quat[..., :1] * t + torch.linalg.cross(xyz, t, dim=-1)


def quat_apply_inverse(quat: torch.Tensor, vec: torch.Tensor) -> torch.Tensor:
    """Rotate vectors by the inverse of unit quaternions."""
    return quat_apply(quat_conjugate(quat), vec)


quat_rotate = quat_apply
quat_rotate_inverse = quat_apply_inverse


def quat_from_euler_xyz(roll: torch.Tensor, pitch: torch.Tensor, yaw: torch.Tensor) -> torch.Tensor:
    """Quaternion of extrinsic X-Y-Z rotations (roll about x, then pitch about y, then yaw about z)."""
    cr, sr = torch.cos(roll * 0.5), torch.sin(roll * 0.5)
    cp, sp = torch.cos(pitch * 0.5), torch.sin(pitch * 0.5)
    cy, sy = torch.cos(yaw * 0.5), torch.sin(yaw * 0.5)
    return torch.stack((
        cy * cr * cp + sy * sr * sp,
        cy * sr * cp - sy * cr * sp,
        cy * cr * sp + sy * sr * cp,
        sy * cr * cp - cy * sr * sp,
    ), dim=-1)


def euler_xyz_from_quat(quat: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """(roll, pitch, yaw) of the extrinsic X-Y-Z convention, each wrapped to [0, 2π)."""
    w, x, y, z = quat.unbind(-1)
    roll = torch.atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y))
    pitch = torch.asin((2.0 * (w * y - z * x)).clamp(-1.0, 1.0))
    yaw = torch.atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z))
    two_pi = 2.0 * torch.pi
    return roll % two_pi, pitch % two_pi, yaw % two_pi


def quat_from_angle_axis(angle: torch.Tensor, axis: torch.Tensor) -> torch.Tensor:
    """Turn by ``angle`` about ``axis`` (normalised here; a zero axis gives the identity for angle 0)."""
    axis = normalize(axis)
    half = (angle * 0.5).unsqueeze(-1)
    return torch.cat((torch.cos(half), axis * torch.sin(half)), dim=-1)


def axis_angle_from_quat(quat: torch.Tensor, eps: float = 1.0e-6) -> torch.Tensor:
    """Rotation vector (axis times angle, angle in [0, π]) of unit quaternions."""
    quat = quat_unique(quat)
    mag = quat[..., 1:].norm(dim=-1)
    half_angle = torch.atan2(mag, quat[..., 0])
    angle = 2.0 * half_angle
    # sin(angle/2)/angle, with its series near zero to stay finite
    ratio = torch.where(angle.abs() > eps, torch.sin(half_angle) / angle.clamp(min=eps), 0.5 - angle * angle / 48.0)
    return quat[..., 1:] / ratio.unsqueeze(-1)


def quat_box_minus(q1: torch.Tensor, q2: torch.Tensor) -> torch.Tensor:
    """Log map of q1 ⊗ conj(q2): the rotation vector taking q2 to q1."""
    return axis_angle_from_quat(quat_mul(q1, quat_conjugate(q2)))


def quat_error_magnitude(q1: torch.Tensor, q2: torch.Tensor) -> torch.Tensor:
    """Angle (radians, [0, π]) of the rotation between q1 and q2."""
    return quat_box_minus(q1, q2).norm(dim=-1)


def yaw_quat(quat: torch.Tensor) -> torch.Tensor:
    """The heading part (rotation about z) of orientations."""
    w, x, y, z = quat.unbind(-1)
    yaw = torch.atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z))
    zeros = torch.zeros_like(yaw)
    return torch.stack((torch.cos(yaw * 0.5), zeros, zeros, torch.sin(yaw * 0.5)), dim=-1)


def matrix_from_quat(quat: torch.Tensor) -> torch.Tensor:
    """Rotation matrices (..., 3, 3) of quaternions (normalised first)."""
    w, x, y, z = normalize(quat).unbind(-1)
    return torch.stack((
        1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
        2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
        2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y),
    ), dim=-1).reshape(quat.shape[:-1] + (3, 3))


def convert_quat(quat: torch.Tensor, to: str = "xyzw") -> torch.Tensor:
    """Reorder quaternions between (x, y, z, w) and (w, x, y, z)."""
    if quat.shape[-1] != 4:
        raise ValueError(f"Expected quaternions with 4 components in the last axis, got shape {tuple(quat.shape)}.")
    if to == "wxyz":
        return torch.roll(quat, 1, dims=-1)
    if to == "xyzw":
        return torch.roll(quat, -1, dims=-1)
    raise ValueError(f"Expected 'to' to be 'xyzw' or 'wxyz', got {to!r}.")


def subtract_frame_transforms(t01: torch.Tensor, q01: torch.Tensor, t02: torch.Tensor | None = None,
                              q02: torch.Tensor | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Pose of frame 2 seen from frame 1; with frame 2 omitted, the inverse of pose 01."""
    q10 = quat_inv(q01)
    q12 = quat_mul(q10, q02) if q02 is not None else q10
    t12 = quat_apply(q10, (t02 - t01) if t02 is not None else -t01)
    return t12, q12


def combine_frame_transforms(t01: torch.Tensor, q01: torch.Tensor, t12: torch.Tensor | None = None,
                             q12: torch.Tensor | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Compose pose 01 with pose 12 into pose 02."""
    q02 = quat_mul(q01, q12) if q12 is not None else q01
    t02 = t01 + quat_apply(q01, t12) if t12 is not None else t01
    return t02, q02


def transform_points(points: torch.Tensor, pos: torch.Tensor | None = None,
                     quat: torch.Tensor | None = None) -> torch.Tensor:
    """Rotate then translate points (N, P, 3) by poses (N, 3)/(N, 4); unbatched (P, 3) with (3,)/(4,) works too."""
    unbatched = points.dim() == 2
    out = points.unsqueeze(0) if unbatched else points
    if quat is not None:
        q = quat.reshape(-1, 1, 4) if quat.dim() <= 2 else quat
        out = quat_apply(q.expand(out.shape[0], out.shape[1], 4), out)
    if pos is not None:
        p = pos.reshape(-1, 1, 3) if pos.dim() <= 2 else pos
        out = out + p
    return out.squeeze(0) if unbatched else out


def sample_uniform(lower: torch.Tensor | float, upper: torch.Tensor | float, size: int | Sequence[int],
                   device: str | torch.device) -> torch.Tensor:
    """Uniform samples in [lower, upper) of shape ``size``; tensor bounds broadcast over the trailing axes."""
    if isinstance(size, int):
        size = (size,)
    return torch.rand(*size, device=device) * (upper - lower) + lower
