"""Tensor helpers for term implementations."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


def sample_uniform(lower: Any, upper: Any, shape: Sequence[int] | int, *, device: Any) -> Any:
    """Uniform samples of `shape` on `device`; column k lies in [lower[k], upper[k]).

    `lower` and `upper` are numbers or sequences/tensors broadcasting over the last dimension.
    Draws from torch's global generator.
    """
    import torch

    shape = (shape,) if isinstance(shape, int) else tuple(shape)
    lo = torch.as_tensor(lower, dtype=torch.float32, device=device)
    hi = torch.as_tensor(upper, dtype=torch.float32, device=device)
    if lo.shape != hi.shape:
        raise ValueError(f"lower and upper bounds differ in shape: {tuple(lo.shape)} vs {tuple(hi.shape)}")
    if lo.dim() > 1:
        raise ValueError("bounds must be numbers or one-dimensional")
    if lo.dim() == 1 and (not shape or shape[-1] != lo.shape[0]):
        raise ValueError(f"shape {shape} does not end in the {lo.shape[0]} columns of the bounds")
    if bool((hi < lo).any()):
        raise ValueError("an upper bound lies below its lower bound")
    return torch.rand(shape, device=device) * (hi - lo) + lo
