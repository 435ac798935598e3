"""The blob routine and the blob-based noise functions written as their literal op sequences.

Dense on purpose (a 2 x A x H x W sampling grid and an N x A contraction): the reference against
which the separable rendering of the package is checked in tests and timed in benchmarks. The
stereo and too-close references keep the plain per-pass overwrite, so compare them with a single
full-block value.
"""
from __future__ import annotations

import random

import torch
import torch.nn.functional as F
from isaacsim.core.utils.torch import torch_rand_float


def add_depth_artifacts(data, artifacts_prob, artifacts_height_mean_std, artifacts_width_mean_std, device,
                        noise_value=0.0):
    N, H, W, _ = data.shape

    def _clip(x, dim):
        return torch.clip(x, 0.0, H if dim == 0 else W)

    draws = torch_rand_float(0.0, 1.0, (N, H * W), device=device).view(N, H, W)
    artifacts_mask = (draws < artifacts_prob) & (data[..., 0] > 0.0)
    coord = torch.nonzero(artifacts_mask).to(torch.float32)
    A = coord.shape[0]
    if A == 0:
        return data
    height = _clip(artifacts_height_mean_std[0] + torch.randn(A, device=device) * artifacts_height_mean_std[1], 0)
    width = _clip(artifacts_width_mean_std[0] + torch.randn(A, device=device) * artifacts_width_mean_std[1], 1)
    top = _clip(coord[:, 1] - height / 2, 0)
    left = _clip(coord[:, 2] - width / 2, 1)
    bottom = _clip(coord[:, 1] + height / 2, 0)
    right = _clip(coord[:, 2] + width / 2, 1)
    onehot = torch.zeros(A, N, device=device)
    onehot[torch.arange(A, device=device), coord[:, 0].long()] = 1.0
    patch = torch.zeros(A, 1, 25, 25, device=device)
    patch[:, :, 1:24, 1:24] = 1.0
    grid = torch.zeros(A, H, W, 2, device=device)
    grid[..., 0] = torch.linspace(-1, 1, W, device=device).view(1, 1, W)
    grid[..., 1] = torch.linspace(-1, 1, H, device=device).view(1, H, 1)
    box = lambda v: v.view(A, 1, 1)  # noqa: E731
    grid[..., 0] = (grid[..., 0] * W + W - box(right) - box(left)) / box(right - left)
    grid[..., 1] = (grid[..., 1] * H + H - box(bottom) - box(top)) / box(bottom - top)
    # A blob with no extent maps to non-finite coordinates: outside the patch, so it covers nothing
    # (grid sampling itself would turn the whole image of its environment into NaN).
    grid = torch.where(torch.isfinite(grid), grid, torch.full_like(grid, -3.0))
    all_artifacts = F.grid_sample(patch, grid, mode="bilinear", padding_mode="zeros", align_corners=False).squeeze(1)
    final_masks = torch.clamp(torch.einsum("an,ahw->nhw", onehot, all_artifacts), 0, 1)
    return (data.squeeze(-1) * (1 - final_masks) + final_masks * noise_value).unsqueeze(-1)


def recognize_top_down_too_close(too_close_mask):
    H = too_close_mask.shape[1]
    return too_close_mask.sum(dim=1, keepdim=True) > H * 0.6


def depth_stero_noise(data, cfg, env_ids):
    N, H, W, _ = data.shape
    far_mask = data > cfg.stero_far_distance
    too_close_mask = data < cfg.stero_min_distance
    near_mask = ~(far_mask | too_close_mask)
    far_noise = torch_rand_float(0.0, cfg.stero_far_noise_std, (N, H * W), device=cfg.device).view(N, H, W, 1)
    data += far_noise * far_mask
    near_noise = torch_rand_float(0.0, cfg.stero_near_noise_std, (N, H * W), device=cfg.device).view(N, H, W, 1)
    data += near_noise * near_mask
    vertical_block_mask = recognize_top_down_too_close(too_close_mask)
    full_block_mask = vertical_block_mask & too_close_mask
    half_block_mask = ~vertical_block_mask & too_close_mask
    values = cfg.stero_full_block_values
    for pixel_value in random.sample(values, len(values)):
        artifacts_buffer = add_depth_artifacts(torch.ones_like(data), cfg.stero_full_block_artifacts_prob,
                                               cfg.stero_full_block_height_mean_std,
                                               cfg.stero_full_block_width_mean_std, device=cfg.device)
        data[full_block_mask] = ((1 - artifacts_buffer) * pixel_value)[full_block_mask]
    spark = torch_rand_float(0.0, 1.0, (N, H * W), device=cfg.device).view(N, H, W, 1)
    half_block_spark = (spark < cfg.stero_half_block_spark_prob).to(torch.float32)
    data[half_block_mask] = (half_block_spark * torch.tensor(cfg.stero_half_block_value, dtype=torch.float32))[
        half_block_mask]
    return data


def depth_sky_artifact_noise(data, cfg, env_ids):
    N, H, W, _ = data.shape
    possible_to_sky_mask = data > cfg.sky_artifacts_far_distance
    num_too_far_above = possible_to_sky_mask.cumsum(dim=1)
    threshold = torch.arange(H, device=cfg.device).view(1, H, 1, 1)
    to_sky_mask = num_too_far_above > threshold
    isinf_mask = data.isinf()
    values = cfg.sky_artifacts_values
    for pixel_value in random.sample(values, len(values)):
        artifacts_buffer = add_depth_artifacts(torch.ones_like(data), cfg.sky_artifacts_prob,
                                               cfg.sky_artifacts_height_mean_std, cfg.sky_artifacts_width_mean_std,
                                               device=cfg.device)
        finite = to_sky_mask & ~isinf_mask
        data[finite] *= artifacts_buffer[finite]
        data[to_sky_mask & isinf_mask & (artifacts_buffer < 1)] = 0.0
        data[to_sky_mask] += ((1 - artifacts_buffer) * pixel_value)[to_sky_mask]
    return data


def stereo_too_close_noise(data, cfg, env_ids):
    N, H, W, C = data.shape
    device = data.device
    too_close_mask = data < cfg.close_threshold
    vertical_block_mask = recognize_top_down_too_close(too_close_mask)
    full_block_mask = vertical_block_mask & too_close_mask
    half_block_mask = ~vertical_block_mask & too_close_mask
    values = cfg.full_block_values
    for pixel_value in random.sample(values, len(values)):
        artifacts_buffer = add_depth_artifacts(torch.ones_like(data), cfg.full_block_artifacts_prob,
                                               cfg.full_block_height_mean_std, cfg.full_block_width_mean_std,
                                               device=device)
        data[full_block_mask] = ((1 - artifacts_buffer) * pixel_value)[full_block_mask]
    spark = torch_rand_float(0.0, 1.0, (N, H * W), device=device).view(N, H, W, 1)
    half_block_spark = (spark < cfg.half_block_spark_prob).to(torch.float32)
    data[half_block_mask] = (half_block_spark * cfg.half_block_value)[half_block_mask]
    return data
