"""Stock termination terms (each returns one bool per environment)."""

from __future__ import annotations

import torch

from isaaclab.managers import SceneEntityCfg


def time_out(env) -> torch.Tensor:
    return env.episode_length_buf >= env.max_episode_length


def root_height_below_minimum(env, minimum_height: float,
                              asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.root_pos_w[:, 2] < minimum_height


def bad_orientation(env, limit_angle: float, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    gravity = env.scene[asset_cfg.name].data.projected_gravity_b
    return torch.acos((-gravity[:, 2]).clamp(-1.0, 1.0)).abs() > limit_angle


def joint_pos_out_of_limit(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    data = env.scene[asset_cfg.name].data
    pos = data.joint_pos[:, asset_cfg.joint_ids]
    limits = data.soft_joint_pos_limits[:, asset_cfg.joint_ids]
    return torch.any((pos < limits[..., 0]) | (pos > limits[..., 1]), dim=1)
