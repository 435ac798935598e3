"""Shared pieces of the environments: viewer settings and seeding."""

from __future__ import annotations

import random

import numpy as np
import torch

from isaaclab.utils import configclass


@configclass
class ViewerCfg:
    """Camera of the viewport (kept for configurations; nothing is rendered here)."""

    eye: tuple = (7.5, 7.5, 7.5)
    lookat: tuple = (0.0, 0.0, 0.0)
    cam_prim_path: str = "/OmniverseKit_Persp"
    resolution: tuple = (1280, 720)
    origin_type: str = "world"
    env_index: int = 0
    asset_name: str = None


def seed_everything(seed: int = -1) -> int:
    """Seed Python's, NumPy's and the tensor library's generators; -1 draws a seed. Returns the seed used."""
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"The seed must be an integer, got {seed!r}.")
    seed = int(seed)
    if seed == -1:
        seed = int(np.random.randint(0, 10_000))
    if seed < 0:
        raise ValueError(f"The seed must be -1 or non-negative, got {seed}.")
    random.seed(seed)
    np.random.seed(seed % 2**32)
    torch.manual_seed(seed)
    return seed
