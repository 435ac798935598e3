"""Accumulates external forces and torques per body before they are handed to the physics."""

from __future__ import annotations

import torch

from isaaclab.sim.physics import _any_nonzero


class WrenchComposer:
    """Composed force and torque per instance and body, (N, B, 3) each, in the body frame unless the
    caller says the values are global. ``active`` tells whether anything non-zero was composed."""

    def __init__(self, num_envs: int, num_bodies: int, device: str):
        self.num_envs = num_envs
        self.num_bodies = num_bodies
        self.device = device
        self._force = torch.zeros(num_envs, num_bodies, 3, device=device)
        self._torque = torch.zeros(num_envs, num_bodies, 3, device=device)
        self._active = False

    @property
    def active(self) -> bool:
        return self._active

    @property
    def composed_force_as_torch(self) -> torch.Tensor:
        return self._force

    @property
    def composed_torque_as_torch(self) -> torch.Tensor:
        return self._torque

    def _rows(self, env_ids, body_ids):
        envs = slice(None) if env_ids is None or isinstance(env_ids, slice) else \
            torch.as_tensor(env_ids, dtype=torch.long, device=self.device)
        bodies = slice(None) if body_ids is None or isinstance(body_ids, slice) else \
            torch.as_tensor(body_ids, dtype=torch.long, device=self.device)
        if isinstance(envs, torch.Tensor) and isinstance(bodies, torch.Tensor):
            return envs[:, None], bodies[None, :]
        return envs, bodies

    def add_forces_and_torques(self, forces=None, torques=None, positions=None, body_ids=None, env_ids=None,
                               is_global: bool = False) -> None:
        """Add wrenches to the selected instances and bodies; a force at a position adds its moment about
        the body origin (positions in the body frame)."""
        envs, bodies = self._rows(env_ids, body_ids)
        if forces is not None:
            forces = torch.as_tensor(forces, dtype=torch.float32, device=self.device)
            self._force[envs, bodies] += forces
            if positions is not None:
                positions = torch.as_tensor(positions, dtype=torch.float32, device=self.device)
                self._torque[envs, bodies] += torch.cross(positions, forces.expand_as(positions), dim=-1)
        if torques is not None:
            self._torque[envs, bodies] += torch.as_tensor(torques, dtype=torch.float32, device=self.device)
        self._active = _any_nonzero(self._force) or _any_nonzero(self._torque)

    def set_forces_and_torques(self, forces=None, torques=None, positions=None, body_ids=None, env_ids=None,
                               is_global: bool = False) -> None:
        """Replace the wrenches of the selected instances and bodies."""
        envs, bodies = self._rows(env_ids, body_ids)
        self._force[envs, bodies] = 0.0
        self._torque[envs, bodies] = 0.0
        self.add_forces_and_torques(forces, torques, positions, body_ids, env_ids, is_global)

    def reset(self, env_ids=None) -> None:
        if env_ids is None or isinstance(env_ids, slice):
            self._force[env_ids if isinstance(env_ids, slice) else slice(None)] = 0.0
            self._torque[env_ids if isinstance(env_ids, slice) else slice(None)] = 0.0
        else:
            ids = torch.as_tensor(env_ids, dtype=torch.long, device=self.device)
            self._force[ids] = 0.0
            self._torque[ids] = 0.0
        self._active = _any_nonzero(self._force) or _any_nonzero(self._torque)
