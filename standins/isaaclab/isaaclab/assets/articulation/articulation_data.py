"""Buffers of an articulation: joint state, targets, gains, limits, and the root/body data."""

from __future__ import annotations

import torch

from ..asset_data import RootData, TimestampedBuffer

__all__ = ["ArticulationData", "TimestampedBuffer"]


class ArticulationData(RootData):
    """Joint buffers are (num_instances, num_joints) in the articulation's joint order."""

    def __init__(self, view, device: str, gravity_dir: torch.Tensor):
        super().__init__(view, device, gravity_dir)
        n, j = view.count, view.max_dofs

        def zeros(*shape):
            return torch.zeros(n, *shape, device=device)

        self.joint_names: list = []
        self.body_names: list = []
        self.joint_pos = zeros(j)
        self.joint_vel = zeros(j)
        self.joint_acc = zeros(j)
        self.default_joint_pos = zeros(j)
        self.default_joint_vel = zeros(j)
        self.joint_pos_target = zeros(j)
        self.joint_vel_target = zeros(j)
        self.joint_effort_target = zeros(j)
        self.computed_torque = zeros(j)
        self.applied_torque = zeros(j)
        self.joint_stiffness = zeros(j)
        self.joint_damping = zeros(j)
        self.joint_armature = zeros(j)
        self.joint_friction_coeff = zeros(j)
        self.default_joint_stiffness = zeros(j)
        self.default_joint_damping = zeros(j)
        self.default_joint_armature = zeros(j)
        self.default_joint_friction_coeff = zeros(j)
        self.joint_pos_limits = zeros(j, 2)
        self.default_joint_pos_limits = zeros(j, 2)
        self.soft_joint_pos_limits = zeros(j, 2)
        self.joint_vel_limits = zeros(j)
        self.soft_joint_vel_limits = zeros(j)
        self.joint_effort_limits = zeros(j)

    @property
    def default_joint_limits(self) -> torch.Tensor:
        return self.default_joint_pos_limits
