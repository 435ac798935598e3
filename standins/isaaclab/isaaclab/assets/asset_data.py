"""Data shared by assets with a simulated root: root state, body kinematics and lazily computed buffers."""

from __future__ import annotations

import torch

from isaaclab.sim.physics import quat_apply, quat_apply_inverse


class TimestampedBuffer:
    """A lazily computed buffer: recomputed on read when ``timestamp`` is older than the data's clock
    (setting ``timestamp`` to -1.0 forces a recomputation)."""

    def __init__(self, data: torch.Tensor | None = None, timestamp: float = -1.0):
        self.data = data
        self.timestamp = timestamp


class RootData:
    """Plain data object of an asset: buffers have one row per instance (environment). New attributes may
    be added freely by users of the asset."""

    def __init__(self, view, device: str, gravity_dir: torch.Tensor):
        self._root_physx_view = view
        self.device = device
        self._sim_timestamp = 0.0
        n, b = view.count, view.max_links
        self._root_state_w = torch.zeros(n, 13, device=device)
        self._root_state_w[:, 3] = 1.0
        self.default_root_state = self._root_state_w.clone()
        self.GRAVITY_VEC_W = gravity_dir.to(device).repeat(n, 1)
        self.FORWARD_VEC_B = torch.tensor([1.0, 0.0, 0.0], device=device).repeat(n, 1)
        self._body_com_pose_b = TimestampedBuffer(torch.zeros(n, b, 7, device=device))
        self._root_link_vel_w = TimestampedBuffer(torch.zeros(n, 6, device=device))
        self._body_link_vel_w = TimestampedBuffer(torch.zeros(n, b, 6, device=device))
        self.default_mass = view._props["masses"].clone()
        self.default_inertia = view._props["inertias"].clone()

    def update(self, dt: float) -> None:
        self._sim_timestamp += dt

    # -- root ---------------------------------------------------------------------------------------------------
    @property
    def root_state_w(self) -> torch.Tensor:
        return self._root_state_w

    @property
    def root_link_state_w(self) -> torch.Tensor:
        return self._root_state_w

    @property
    def root_link_pose_w(self) -> torch.Tensor:
        return self._root_state_w[:, 0:7]

    @property
    def root_pose_w(self) -> torch.Tensor:
        return self._root_state_w[:, 0:7]

    @property
    def root_pos_w(self) -> torch.Tensor:
        return self._root_state_w[:, 0:3]

    @property
    def root_quat_w(self) -> torch.Tensor:
        return self._root_state_w[:, 3:7]

    @property
    def root_vel_w(self) -> torch.Tensor:
        return self._root_state_w[:, 7:13]

    @property
    def root_lin_vel_w(self) -> torch.Tensor:
        return self._root_state_w[:, 7:10]

    @property
    def root_ang_vel_w(self) -> torch.Tensor:
        return self._root_state_w[:, 10:13]

    @property
    def root_lin_vel_b(self) -> torch.Tensor:
        return quat_apply_inverse(self.root_quat_w, self.root_lin_vel_w)

    @property
    def root_ang_vel_b(self) -> torch.Tensor:
        return quat_apply_inverse(self.root_quat_w, self.root_ang_vel_w)

    @property
    def projected_gravity_b(self) -> torch.Tensor:
        return quat_apply_inverse(self.root_quat_w, self.GRAVITY_VEC_W)

    @property
    def heading_w(self) -> torch.Tensor:
        forward = quat_apply(self.root_quat_w, self.FORWARD_VEC_B)
        return torch.atan2(forward[:, 1], forward[:, 0])

    @property
    def root_link_vel_w(self) -> torch.Tensor:
        buf = self._root_link_vel_w
        if buf.timestamp < self._sim_timestamp:
            buf.data = self._root_state_w[:, 7:13].clone()
            buf.timestamp = self._sim_timestamp
        return buf.data

    # -- bodies (where the physics places them) --------------------------------------------------------------------
    @property
    def body_link_pos_w(self) -> torch.Tensor:
        return self._root_physx_view._body_positions().to(self.device)

    @property
    def body_link_quat_w(self) -> torch.Tensor:
        return self._root_physx_view._body_states()[..., 3:7].to(self.device)

    @property
    def body_link_pose_w(self) -> torch.Tensor:
        return self._root_physx_view._body_states()[..., 0:7].to(self.device)

    @property
    def body_pos_w(self) -> torch.Tensor:
        return self.body_link_pos_w

    @property
    def body_quat_w(self) -> torch.Tensor:
        return self.body_link_quat_w

    @property
    def body_link_vel_w(self) -> torch.Tensor:
        return self._root_physx_view._body_states()[..., 7:13].to(self.device)

    @property
    def body_lin_vel_w(self) -> torch.Tensor:
        return self.body_link_vel_w[..., 0:3]

    @property
    def body_ang_vel_w(self) -> torch.Tensor:
        return self.body_link_vel_w[..., 3:6]

    @property
    def body_state_w(self) -> torch.Tensor:
        return torch.cat((self.body_link_pose_w, self.body_link_vel_w), dim=-1)

    @property
    def body_com_pose_b(self) -> torch.Tensor:
        """Centres of mass in the body frames (position, quaternion w-x-y-z), read from the physics view."""
        buf = self._body_com_pose_b
        if buf.timestamp < self._sim_timestamp:
            coms = self._root_physx_view.get_coms().to(self.device).reshape(buf.data.shape)
            buf.data = torch.cat((coms[..., 0:3], coms[..., 6:7], coms[..., 3:6]), dim=-1)  # xyzw -> wxyz
            buf.timestamp = self._sim_timestamp
        return buf.data

    @property
    def body_com_pos_b(self) -> torch.Tensor:
        return self.body_com_pose_b[..., 0:3]

    @property
    def body_com_quat_b(self) -> torch.Tensor:
        return self.body_com_pose_b[..., 3:7]
