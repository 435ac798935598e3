"""Rigid object on the stand-in physics."""

from __future__ import annotations

import torch

from isaaclab.sim.physics import RigidBodyView
from isaaclab.utils.string import resolve_matching_names

from ..asset_base import AssetBase, RootBody, instance_prim_paths
from ..wrench_composer import WrenchComposer
from .rigid_object_data import RigidObjectData

__all__ = ["RigidObject"]


class RigidObject(RootBody, AssetBase):
    """A free rigid body per environment."""

    @property
    def data(self) -> RigidObjectData:
        return self._data

    @property
    def num_bodies(self) -> int:
        return 1

    @property
    def body_names(self) -> list:
        return [self.cfg.body_name]

    @property
    def root_physx_view(self) -> RigidBodyView:
        return self._root_physx_view

    @property
    def permanent_wrench_composer(self) -> WrenchComposer:
        return self._permanent_wrench_composer

    @property
    def instantaneous_wrench_composer(self) -> WrenchComposer:
        return self._instantaneous_wrench_composer

    def find_bodies(self, name_keys, preserve_order: bool = False):
        return resolve_matching_names(name_keys, self.body_names, preserve_order)

    def _initialize_impl(self) -> None:
        cfg, n, dev = self.cfg, self._num_envs, self.device
        if float(cfg.mass) <= 0:
            raise ValueError(f"Rigid object '{self._name}': mass must be positive, got {cfg.mass}.")
        shapes = 1 if cfg.max_shapes is None else int(cfg.max_shapes)
        coms = torch.zeros(n, 1, 7)
        coms[..., 6] = 1.0  # quaternion x, y, z, w as the engine stores it
        inertias = torch.zeros(n, 1, 9)
        inertias[..., [0, 4, 8]] = 0.01 * float(cfg.mass)
        material = torch.tensor([cfg.static_friction, cfg.dynamic_friction, cfg.restitution], dtype=torch.float32)
        props = {
            "masses": torch.full((n, 1), float(cfg.mass)), "coms": coms, "inertias": inertias,
            "disable_gravities": torch.zeros(n, 1, dtype=torch.uint8),
            "disable_simulations": torch.zeros(n, 1, dtype=torch.uint8),
            "material_properties": material.repeat(n, shapes, 1),
            "contact_offsets": torch.full((n, shapes), 0.02), "rest_offsets": torch.zeros(n, shapes),
        }
        view = RigidBodyView(self._name, n, 1, dev, self._sim.physics_call_log, props,
                             accessors=cfg.view_accessors, max_shapes=shapes)
        view._body_paths = [[path] for path in instance_prim_paths(cfg.prim_path, n)]
        self._root_physx_view = view
        self._sim._register_view(view)
        self._ALL_INDICES = torch.arange(n, dtype=torch.int32, device=dev)  # the physics views take int32 indices
        self._data = RigidObjectData(view, dev, self._sim.gravity_dir)
        self._data.body_names = self.body_names
        init = cfg.init_state
        default = list(init.pos) + list(init.rot) + list(init.lin_vel) + list(init.ang_vel)
        self._data.default_root_state[:] = torch.tensor(default, dtype=torch.float32, device=dev)
        self._permanent_wrench_composer = WrenchComposer(n, 1, dev)
        self._instantaneous_wrench_composer = WrenchComposer(n, 1, dev)
        root = self._data.default_root_state.clone()
        if self._env_origins is not None:
            root[:, 0:3] += self._env_origins.to(dev)
        self.write_root_state_to_sim(root)


    def reset(self, env_ids=None) -> None:
        self._instantaneous_wrench_composer.reset(env_ids)
        self._permanent_wrench_composer.reset(env_ids)

    def write_data_to_sim(self) -> None:
        from ..articulation.articulation import _apply_composed_wrench

        _apply_composed_wrench(self)

    def update(self, dt: float) -> None:
        self._data.update(dt)
        self._data._root_state_w[:] = self._root_physx_view._root_state
