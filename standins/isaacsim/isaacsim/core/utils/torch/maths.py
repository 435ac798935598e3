"""Random draws on tensors.

`torch_rand_float` draws from the tensor library's generator of the given device (the default
generator of that device), so seeding torch seeds it and every draw advances that generator by
exactly the number of values drawn. The bounds are applied as ``(upper - lower) * u + lower`` with
``u`` uniform in [0, 1); the result has the default floating type.
"""

from __future__ import annotations

import torch

__all__ = ["torch_rand_float"]


def torch_rand_float(lower: float, upper: float, shape: tuple[int, ...], device) -> torch.Tensor:
    """Uniform values in [lower, upper) of the given shape on ``device``."""
    return (upper - lower) * torch.rand(*shape, device=device) + lower
