"""Joint-position action: scaled and offset actions become joint position targets."""

from __future__ import annotations

import torch

from isaaclab.managers import ActionTerm, ActionTermCfg
from isaaclab.utils import MISSING, configclass


def _per_action_values(value, names: list, what: str, num_envs: int, device) -> torch.Tensor | float:
    """A number stays a number; a mapping {regex: value} becomes a (num_envs, len(names)) tensor (1.0 /
    0.0 where nothing matches, as a neutral scale / offset would be)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, dict):
        from isaaclab.utils.string import resolve_matching_names

        out = torch.full((num_envs, len(names)), 1.0 if what == "scale" else 0.0, device=device)
        for pattern, v in value.items():
            ids, _ = resolve_matching_names(pattern, names)
            out[:, ids] = float(v)
        return out
    raise TypeError(f"Unsupported {what} type {type(value).__name__}: expected a number or a dict.")


class JointPositionAction(ActionTerm):
    """Processed action = raw action * scale + offset (then clipped), sent as joint position targets of the
    selected joints every physics step."""

    def __init__(self, cfg: "JointPositionActionCfg", env):
        super().__init__(cfg, env)
        self._joint_ids, self._joint_names = self._asset.find_joints(cfg.joint_names, preserve_order=cfg.preserve_order)
        self._num_joints = len(self._joint_ids)
        if self._num_joints == self._asset.num_joints and not cfg.preserve_order:
            self._joint_ids = slice(None)
        self._raw_actions = torch.zeros(self.num_envs, self.action_dim, device=self.device)
        self._processed_actions = torch.zeros_like(self._raw_actions)
        self._scale = _per_action_values(cfg.scale, self._joint_names, "scale", self.num_envs, self.device)
        self._offset = _per_action_values(cfg.offset, self._joint_names, "offset", self.num_envs, self.device)
        self._clip = None
        if cfg.clip is not None:
            if not isinstance(cfg.clip, dict):
                raise TypeError(f"Unsupported clip type {type(cfg.clip).__name__}: expected a dict.")
            from isaaclab.utils.string import resolve_matching_names

            self._clip = torch.tensor([[-float("inf"), float("inf")]], device=self.device).repeat(
                self.num_envs, self.action_dim, 1)
            for pattern, (lo, hi) in cfg.clip.items():
                ids, _ = resolve_matching_names(pattern, self._joint_names)
                self._clip[:, ids] = torch.tensor([float(lo), float(hi)], device=self.device)
        if cfg.use_default_offset:
            self._offset = self._asset.data.default_joint_pos[:, self._joint_ids].clone()

    @property
    def action_dim(self) -> int:
        return self._num_joints

    @property
    def raw_actions(self) -> torch.Tensor:
        return self._raw_actions

    @property
    def processed_actions(self) -> torch.Tensor:
        return self._processed_actions

    def process_actions(self, actions: torch.Tensor) -> None:
        self._raw_actions[:] = actions
        self._processed_actions = self._raw_actions * self._scale + self._offset
        if self._clip is not None:
            self._processed_actions = torch.clamp(self._processed_actions, min=self._clip[..., 0], max=self._clip[..., 1])

    def apply_actions(self) -> None:
        self._asset.set_joint_position_target(self.processed_actions, joint_ids=self._joint_ids)

    def reset(self, env_ids=None) -> None:
        self._raw_actions[slice(None) if env_ids is None else env_ids] = 0.0


@configclass
class JointPositionActionCfg(ActionTermCfg):
    """Joint-position action: joints by name patterns, scale/offset as numbers or {regex: value}."""

    class_type: type = JointPositionAction
    joint_names: list = MISSING
    preserve_order: bool = False
    scale: object = 1.0
    offset: object = 0.0
    use_default_offset: bool = True
