"""Torch helpers of the simulator's core utilities."""

from .maths import torch_rand_float

__all__ = ["torch_rand_float"]
