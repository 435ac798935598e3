"""Additive/multiplicative observation noise configurations."""

from __future__ import annotations

from typing import Callable

import torch

from .configclass import MISSING, configclass

__all__ = ["NoiseCfg", "UniformNoiseCfg", "GaussianNoiseCfg", "uniform_noise", "gaussian_noise"]


def _apply(data: torch.Tensor, noise: torch.Tensor, operation: str) -> torch.Tensor:
    if operation == "add":
        return data + noise
    if operation == "scale":
        return data * noise
    if operation == "abs":
        return noise
    raise ValueError(f"Unknown noise operation {operation!r}: expected 'add', 'scale' or 'abs'.")


def uniform_noise(data: torch.Tensor, cfg: "UniformNoiseCfg") -> torch.Tensor:
    noise = torch.rand_like(data) * (cfg.n_max - cfg.n_min) + cfg.n_min
    return _apply(data, noise, cfg.operation)


def gaussian_noise(data: torch.Tensor, cfg: "GaussianNoiseCfg") -> torch.Tensor:
    noise = cfg.mean + cfg.std * torch.randn_like(data)
    return _apply(data, noise, cfg.operation)


@configclass
class NoiseCfg:
    """Base noise configuration: ``func(data, cfg)`` returns the corrupted data."""

    func: Callable[[torch.Tensor, "NoiseCfg"], torch.Tensor] = MISSING
    operation: str = "add"


@configclass
class UniformNoiseCfg(NoiseCfg):
    func: Callable[[torch.Tensor, "NoiseCfg"], torch.Tensor] = uniform_noise
    n_min: torch.Tensor | float = -1.0
    n_max: torch.Tensor | float = 1.0


@configclass
class GaussianNoiseCfg(NoiseCfg):
    func: Callable[[torch.Tensor, "NoiseCfg"], torch.Tensor] = gaussian_noise
    mean: torch.Tensor | float = 0.0
    std: torch.Tensor | float = 1.0
