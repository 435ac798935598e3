"""The literal op sequences of the camera noise functions, models and buffers, written inline in Python.

The raw side of bench/grainwork_bench.py: the same torch operations the behaviour is described with,
one after the other, without the package (the blob-based functions come from tests/fixtures/grainwork_literal.py,
the dense reference the tests compare the package with). `depth_stero_noise_every_pass` is the stereo
noise as separable blob passes that render and write every pass, whether or not a pixel takes it.
"""
from __future__ import annotations

import random

import torch
import torch.nn.functional as F
import torchvision

from isaacsim.core.utils.torch import torch_rand_float
from tests.fixtures.grainwork_literal import (  # noqa: F401  (re-exported for the bench)
    add_depth_artifacts,
    depth_sky_artifact_noise,
    depth_stero_noise,
    recognize_top_down_too_close,
    stereo_too_close_noise,
)


def depth_normalization(data, cfg, env_ids):
    min_depth, max_depth = cfg.depth_range
    x = data.permute(0, 3, 1, 2) if data.dim() == 4 and data.shape[-1] == 1 else data
    x = torch.clip(x, min_depth, max_depth)
    if cfg.normalize:
        x = (x - min_depth) / (max_depth - min_depth)
        x = x * (cfg.output_range[1] - cfg.output_range[0]) + cfg.output_range[0]
    if x.dim() == 4 and x.shape[1] == 1:
        x = x.permute(0, 2, 3, 1)
    return x


def crop_and_resize(data, cfg, env_ids):
    up, down, left, right = cfg.crop_region
    view = data[:, up:data.shape[1] - down, left:data.shape[2] - right, :]
    if cfg.resize_shape is None:
        return view
    resized = F.interpolate(view.permute(0, 3, 1, 2), size=cfg.resize_shape, mode="bilinear", align_corners=False)
    return resized.permute(0, 2, 3, 1)


def blind_spot_noise(data, cfg, env_ids):
    up, down, left, right = cfg.crop_region
    out = data.clone()
    out[:, :up] = 0.0
    out[:, data.shape[1] - down:] = 0.0
    out[:, :, :left] = 0.0
    out[:, :, data.shape[2] - right:] = 0.0
    return out


def gaussian_blur_noise(data, cfg, env_ids):
    blur_transform = torchvision.transforms.GaussianBlur(kernel_size=cfg.kernel_size, sigma=cfg.sigma)
    return blur_transform(data.permute(0, 3, 1, 2)).permute(0, 2, 3, 1)


def random_gaussian_noise(data, cfg, env_ids):
    N, H, W, C = data.shape
    noise = torch.randn((N, H, W, C), device=cfg.device) * cfg.noise_std + cfg.noise_mean
    if random.random() < cfg.probability:
        return data + noise
    return data


def range_based_gaussian_noise(data, cfg, env_ids):
    N, H, W, C = data.shape
    noise = torch.randn((N, H, W, C), device=data.device) * cfg.noise_std
    apply_mask = torch.ones((N, H, W, C), dtype=torch.bool, device=data.device)
    if cfg.min_value is not None:
        apply_mask &= data >= cfg.min_value
    if cfg.max_value is not None:
        apply_mask &= data <= cfg.max_value
    return data + noise * apply_mask


def depth_contour_noise(data, cfg, env_ids):
    kernel = torch.zeros(8, 1, 3, 3, device=cfg.device)
    for k, (r, c, w) in enumerate([(0, 0, 0.5), (0, 1, 0.1), (0, 2, 0.5), (1, 0, 1.2), (1, 2, 1.2), (2, 0, 0.5),
                                   (2, 1, 0.1), (2, 2, 0.5)]):
        kernel[k, 0, 1, 1] = w
        kernel[k, 0, r, c] = -w
    original_shape = data.shape
    if data.dim() == 4 and data.shape[-1] == 1:
        data = data.permute(0, 3, 1, 2)
    elif data.dim() == 3:
        data = data.unsqueeze(1)
    response = F.conv2d(data, kernel, padding=1).abs().max(dim=1, keepdim=True).values
    size = cfg.maxpool_kernel_size
    widened = F.max_pool2d(response, kernel_size=size, stride=1, padding=size // 2)
    mask = widened > cfg.contour_threshold
    out = data.clone()
    out[mask] = 0.0
    if len(original_shape) == 4 and original_shape[-1] == 1:
        return out.permute(0, 2, 3, 1)
    if len(original_shape) == 3:
        return out.squeeze(1)
    return out


def depth_artifact_noise(data, cfg, env_ids):
    return add_depth_artifacts(data, artifacts_prob=cfg.artifacts_prob,
                               artifacts_height_mean_std=cfg.artifacts_height_mean_std,
                               artifacts_width_mean_std=cfg.artifacts_width_mean_std, device=cfg.device,
                               noise_value=cfg.noise_value)


class SensorDead:
    def __init__(self, cfg, num_envs, device):
        self.cfg, self.num_envs, self.device = cfg, num_envs, device
        self._data_buffer = None
        self._remain_dead_frames = torch.zeros(num_envs, device=device)
        self._dead_frames_options = (cfg.dead_frames if isinstance(cfg.dead_frames, int)
                                     else torch.tensor(cfg.dead_frames, dtype=torch.long, device=device))

    def __call__(self, data, cfg, env_ids):
        if self._data_buffer is None:
            self._data_buffer = torch.zeros_like(data[0]).unsqueeze(0).repeat(
                self.num_envs, *([1] * (data.dim() - 1)))
        N = data.shape[0]
        could_be_dead_mask = self._remain_dead_frames[env_ids] <= 0
        dead_this_time_mask = torch.logical_and(torch.rand(N, device=self.device) < self.cfg.dead_probability,
                                                could_be_dead_mask)
        if isinstance(self.cfg.dead_frames, int):
            dead_frames = torch.full((N,), float(self.cfg.dead_frames), device=self.device)
        else:
            index = torch.randint(0, len(self._dead_frames_options), (N,), device=self.device)
            dead_frames = self._dead_frames_options[index].float()
        remain = self._remain_dead_frames[env_ids]
        self._remain_dead_frames[env_ids] = torch.where(dead_this_time_mask, dead_frames, remain - 1)
        self._remain_dead_frames[env_ids] = self._remain_dead_frames[env_ids].clamp(min=0)
        data_to_refresh_mask = self._remain_dead_frames[env_ids] <= 0
        self._data_buffer[env_ids[data_to_refresh_mask]] = data[data_to_refresh_mask]
        return self._data_buffer[env_ids]


class Ring:
    """The per-row ring, step by step as described (index table, expand, gather, transpose)."""

    def __init__(self, max_len, batch_size, device):
        self.T, self.B, self.device = max_len, batch_size, device
        self._ALL_INDICES = torch.arange(batch_size, device=device)
        self._num_pushes = torch.zeros(batch_size, dtype=torch.long, device=device)
        self._pointer = None
        self._buffer = None

    def append(self, data, batch_ids=None):
        batch_ids = self._ALL_INDICES if batch_ids is None else batch_ids
        if data.shape[0] != len(batch_ids):
            raise ValueError("Data shape mismatch.")
        data = data.to(self.device)
        if self._buffer is None:
            self._pointer = torch.full((self.B,), -1, dtype=torch.int32, device=self.device)
            self._buffer = torch.empty((self.T, self.B, *data.shape[1:]), dtype=data.dtype, device=self.device)
        self._pointer[batch_ids] = (self._pointer[batch_ids] + 1) % self.T
        self._buffer[self._pointer[batch_ids].long(), batch_ids] = data
        is_first_push = self._num_pushes[batch_ids] == 0
        if torch.any(is_first_push):
            ids = torch.as_tensor(batch_ids, device=self.device)
            first_push_batch_ids = ids[is_first_push]
            self._buffer[:, first_push_batch_ids] = data[is_first_push]
        self._num_pushes[batch_ids] += 1

    def get_by_batch_ids(self, batch_ids=None):
        batch_ids = self._ALL_INDICES if batch_ids is None else torch.as_tensor(batch_ids, device=self.device)
        shifts = self.T - self._pointer - 1
        selected_shifts = shifts[batch_ids]
        selected_buf = self._buffer[:, batch_ids]
        index = torch.remainder(torch.arange(self.T, device=self.device).unsqueeze(1) - selected_shifts.unsqueeze(0),
                                self.T).long()
        index = index.view(*index.shape, *([1] * (selected_buf.dim() - 2))).expand_as(selected_buf)
        return torch.gather(selected_buf, 0, index).transpose(0, 1)

    def __getitem__(self, key, batch_ids=None):
        batch_ids = self._ALL_INDICES if batch_ids is None else batch_ids
        if len(batch_ids) != key.shape[0]:
            raise ValueError("Batch IDs length mismatch.")
        if self._buffer is None or torch.any(self._num_pushes[batch_ids] == 0):
            raise RuntimeError("Empty.")
        valid_keys = torch.minimum(key, self._num_pushes[batch_ids] - 1)
        index_in_buffer = torch.remainder(self._pointer[batch_ids] - valid_keys, self.T)
        return self._buffer[index_in_buffer.long(), batch_ids]


class Queue:
    def __init__(self, history_length, batch_size, device):
        self._time_lags = torch.zeros(batch_size, dtype=torch.int, device=device)
        self._circular_buffer = Ring(history_length + 1, batch_size, device)

    def set_time_lag(self, time_lag, batch_ids):
        self._time_lags[batch_ids] = time_lag

    def compute(self, data, batch_ids):
        if len(batch_ids) != data.shape[0]:
            raise ValueError("Batch IDs length mismatch.")
        self._circular_buffer.append(data, batch_ids)
        return self._circular_buffer.__getitem__(self._time_lags[batch_ids], batch_ids).clone()


class Latency:
    """Constant-delay latency model with no redraws between resets (the bench configuration)."""

    def __init__(self, cfg, num_envs, device):
        self.cfg, self.num_envs, self.device = cfg, num_envs, device
        self.delay_buffer = Queue(cfg.history_length, num_envs, device)
        self.env_step_counters = torch.zeros(num_envs, dtype=torch.int32, device=device)
        self.last_resample_steps = torch.zeros(num_envs, dtype=torch.int32, device=device)
        ids = torch.arange(num_envs, device=device)
        self.delay_buffer.set_time_lag(torch.full((num_envs,), cfg.latency_steps, dtype=torch.int32,
                                                  device=device), ids.tolist())

    def __call__(self, data, cfg, env_ids):
        if not isinstance(env_ids, torch.Tensor):
            env_ids = torch.tensor(env_ids, dtype=torch.long, device=self.device)
        if data.shape[0] != len(env_ids):
            raise RuntimeError("Data batch shape mismatch.")
        self.env_step_counters[env_ids] += 1
        mask = torch.zeros(len(env_ids), dtype=torch.bool, device=self.device)
        if torch.any(mask):
            pass
        return self.delay_buffer.compute(data, batch_ids=env_ids.tolist())


def _blob_profile(size, lo, hi, device):
    g = torch.linspace(-1.0, 1.0, size, device=device)
    lo_col, hi_col = lo.unsqueeze(1), hi.unsqueeze(1)
    coord = g.mul(size).add_(size).unsqueeze(0).sub(hi_col).sub_(lo_col).div_(hi_col.sub(lo_col))
    u = coord.add_(1).mul_(25).sub_(1).div_(2)
    return torch.minimum(u, u.neg().add_(24)).clamp_(0.0, 1.0).nan_to_num_(0.0)


def _blob_coverage(N, H, W, prob, height_mean_std, width_mean_std, device):
    """Coverage (N, H, W) of one pass on an all-ones image: one row and one column profile per blob, summed
    per environment by a batched matrix product; None when nothing seeds."""
    draws = torch_rand_float(0.0, 1.0, (N, H * W), device=device)
    coords = draws.view(N, H, W).lt(prob).nonzero()
    A = coords.shape[0]
    if A == 0:
        return None
    fcoords = coords.to(device=device, dtype=torch.float32)
    env = coords.select(1, 0).to(device)
    y, x = fcoords.select(1, 1), fcoords.select(1, 2)
    height = torch.randn(A, device=device).mul_(height_mean_std[1]).add_(height_mean_std[0]).clamp_(0.0, H)
    width = torch.randn(A, device=device).mul_(width_mean_std[1]).add_(width_mean_std[0]).clamp_(0.0, W)
    half_h, half_w = height.div(2), width.div(2)
    fy = _blob_profile(H, y.sub(half_h).clamp_(0.0, H), y.add(half_h).clamp_(0.0, H), device)
    fx = _blob_profile(W, x.sub(half_w).clamp_(0.0, W), x.add(half_w).clamp_(0.0, W), device)
    counts = torch.bincount(env, minlength=N)
    K = int(counts.max())
    rank = torch.arange(A, device=device).sub_(counts.cumsum(0).sub_(counts)[env])
    rows = torch.zeros((N, K, H), device=device)
    cols = torch.zeros((N, K, W), device=device)
    rows[env, rank] = fy
    cols[env, rank] = fx
    return torch.bmm(rows.transpose(1, 2), cols).clamp_(0.0, 1.0)


def depth_stero_noise_every_pass(data, cfg, env_ids):
    N, H, W, _ = data.shape
    device = cfg.device
    far = data.gt(cfg.stero_far_distance)
    close = data.lt(cfg.stero_min_distance)
    near = far.logical_or(close).logical_not_()
    for mask, bound in ((far, cfg.stero_far_noise_std), (near, cfg.stero_near_noise_std)):
        data.add_(torch_rand_float(0.0, bound, (N, H * W), device=device).view(N, H, W, 1).mul_(mask))
    blocks = recognize_top_down_too_close(close)
    full = blocks.logical_and(close)
    half = blocks.logical_not().logical_and(close)
    values = cfg.stero_full_block_values
    order = random.sample(values, len(values))
    if order:
        acc = torch.zeros((N, H, W), dtype=data.dtype, device=data.device)
        for value in order:
            m = _blob_coverage(N, H, W, cfg.stero_full_block_artifacts_prob, cfg.stero_full_block_height_mean_std,
                               cfg.stero_full_block_width_mean_std, device)
            if m is None:
                continue
            m = m.to(data.device)
            acc.mul_(m.neg().add_(1)).add_(m.mul(value))
        data.copy_(torch.where(full, acc.unsqueeze(-1), data))
    spark = torch_rand_float(0.0, 1.0, (N, H * W), device=device).view(N, H, W, 1)
    spark = spark.lt(cfg.stero_half_block_spark_prob).to(torch.float32)
    written = spark.mul_(torch.tensor(cfg.stero_half_block_value, dtype=torch.float32, device=spark.device))
    data.copy_(torch.where(half, written.to(data.device), data))
    return data
