"""Stock observation terms (each returns one row per environment)."""

from __future__ import annotations

import torch

from isaaclab.managers import SceneEntityCfg


def base_pos_z(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.root_pos_w[:, 2:3]


def base_lin_vel(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.root_lin_vel_b


def base_ang_vel(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.root_ang_vel_b


def projected_gravity(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.projected_gravity_b


def root_pos_w(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.root_pos_w - env.scene.env_origins


def root_quat_w(env, make_quat_unique: bool = False, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    quat = env.scene[asset_cfg.name].data.root_quat_w
    return torch.where(quat[:, 0:1] < 0, -quat, quat) if make_quat_unique else quat


def joint_pos(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.joint_pos[:, asset_cfg.joint_ids]


def joint_pos_rel(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    data = env.scene[asset_cfg.name].data
    return data.joint_pos[:, asset_cfg.joint_ids] - data.default_joint_pos[:, asset_cfg.joint_ids]


def joint_pos_limit_normalized(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    data = env.scene[asset_cfg.name].data
    limits = data.soft_joint_pos_limits[:, asset_cfg.joint_ids]
    lower, upper = limits[..., 0], limits[..., 1]
    return 2.0 * (data.joint_pos[:, asset_cfg.joint_ids] - 0.5 * (lower + upper)) / (upper - lower)


def joint_vel(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    return env.scene[asset_cfg.name].data.joint_vel[:, asset_cfg.joint_ids]


def joint_vel_rel(env, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")) -> torch.Tensor:
    data = env.scene[asset_cfg.name].data
    return data.joint_vel[:, asset_cfg.joint_ids] - data.default_joint_vel[:, asset_cfg.joint_ids]


def last_action(env, action_name: str | None = None) -> torch.Tensor:
    if action_name is None:
        return env.action_manager.action
    return env.action_manager.get_term(action_name).raw_actions


def generated_commands(env, command_name: str) -> torch.Tensor:
    return env.command_manager.get_command(command_name)
