"""Articulated asset on the stand-in physics."""

from __future__ import annotations

import torch

from isaaclab.actuators import ActuatorBase, ArticulationActions, values_per_joint
from isaaclab.sim.physics import ArticulationView
from isaaclab.utils.string import resolve_matching_names

from ..asset_base import AssetBase, RootBody, instance_prim_paths
from ..wrench_composer import WrenchComposer
from .articulation_data import ArticulationData

__all__ = ["Articulation"]


def _per_body(value, body_names, what) -> list:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return [float(value)] * len(body_names)
    values = [float(v) for v in value]
    if len(values) != len(body_names):
        raise ValueError(f"{what}: expected {len(body_names)} values (one per body), got {len(values)}.")
    return values


def _kinematic_tree(name, desc, body_names, joint_names) -> tuple:
    """The arguments of the view's kinematic tree, checked: parents before children, the first body the
    root, every joint moving exactly one body, unit axes, known joint types."""
    b, j = len(body_names), len(joint_names)
    where = f"Articulation '{name}'"

    def rows(value, count, width, what):
        values = [tuple(float(c) for c in v) for v in value]
        if len(values) != count or any(len(v) != width for v in values):
            raise ValueError(f"{where}: {what} needs one {width}-tuple per {'body' if count == b else 'joint'}.")
        return torch.tensor(values, dtype=torch.float32).reshape(count, width)

    parents_in = list(desc.body_parents)
    if len(parents_in) != b or parents_in[0] is not None:
        raise ValueError(f"{where}: body_parents needs one parent per body, None for the first (root) body.")
    parents = [-1]
    for k in range(1, b):
        parent = parents_in[k]
        if parent not in body_names[:k]:
            raise ValueError(f"{where}: the parent of body '{body_names[k]}' must be a body listed before it, "
                             f"got {parent!r}.")
        parents.append(body_names.index(parent))
    offsets = torch.zeros(b, 3) if desc.body_offsets is None else rows(desc.body_offsets, b, 3, "body_offsets")
    if desc.body_rotations is None:
        rotations = torch.tensor([[1.0, 0.0, 0.0, 0.0]]).repeat(b, 1)
    else:
        rotations = rows(desc.body_rotations, b, 4, "body_rotations")
        norms = torch.linalg.norm(rotations, dim=-1, keepdim=True)
        if not bool(torch.isfinite(rotations).all()) or bool((norms == 0).any()):
            raise ValueError(f"{where}: body_rotations must be non-zero quaternions (w, x, y, z).")
        rotations = rotations / norms
    joints_in = [None] * b if desc.body_joints is None else list(desc.body_joints)
    if len(joints_in) != b or joints_in[0] is not None:
        raise ValueError(f"{where}: body_joints needs one joint name (or None) per body, None for the root.")
    body_joints = [-1 if jn is None else (joint_names.index(jn) if jn in joint_names else -2) for jn in joints_in]
    if -2 in body_joints:
        raise ValueError(f"{where}: body_joints names unknown joints {[jn for jn in joints_in if jn is not None and jn not in joint_names]}.")
    moved = [k for k in body_joints if k >= 0]
    if len(set(moved)) != len(moved):
        raise ValueError(f"{where}: a joint may move one body only, got body_joints {joints_in}.")
    axes_in = desc.joint_axes
    if len(axes_in) == 3 and all(isinstance(c, (int, float)) for c in axes_in):
        axes_in = [axes_in] * j
    axes = rows(axes_in, j, 3, "joint_axes") if j else torch.zeros(0, 3)
    lengths = torch.linalg.norm(axes, dim=-1, keepdim=True)
    if not bool(torch.isfinite(axes).all()) or bool((lengths == 0).any()):
        raise ValueError(f"{where}: joint_axes must be finite, non-zero vectors.")
    types = [desc.joint_types] * j if isinstance(desc.joint_types, str) else list(desc.joint_types)
    if len(types) != j or any(t not in ("revolute", "prismatic") for t in types):
        raise ValueError(f"{where}: joint_types must be 'revolute' or 'prismatic', for all joints or one per joint.")
    return parents, offsets, rotations, body_joints, axes / lengths, [t == "prismatic" for t in types]


class Articulation(RootBody, AssetBase):
    """An articulation: a floating root with rigidly attached bodies and PD-driven joints."""

    def __init__(self, cfg):
        super().__init__(cfg)
        self.actuators: dict[str, ActuatorBase] = {}
        self._has_implicit_actuators = False

    # -- sizes and names --------------------------------------------------------------------------------------
    @property
    def data(self) -> ArticulationData:
        return self._data

    @property
    def num_joints(self) -> int:
        return len(self._joint_names)

    @property
    def num_bodies(self) -> int:
        return len(self._body_names)

    @property
    def num_fixed_tendons(self) -> int:
        return 0

    @property
    def joint_names(self) -> list:
        return list(self._joint_names)

    @property
    def body_names(self) -> list:
        return list(self._body_names)

    @property
    def root_physx_view(self) -> ArticulationView:
        return self._root_physx_view

    @property
    def permanent_wrench_composer(self) -> WrenchComposer:
        return self._permanent_wrench_composer

    @property
    def instantaneous_wrench_composer(self) -> WrenchComposer:
        return self._instantaneous_wrench_composer

    def find_joints(self, name_keys, joint_subset=None, preserve_order: bool = False):
        return resolve_matching_names(name_keys, self._joint_names if joint_subset is None else joint_subset,
                                      preserve_order)

    def find_bodies(self, name_keys, preserve_order: bool = False):
        return resolve_matching_names(name_keys, self._body_names, preserve_order)

    # -- initialisation --------------------------------------------------------------------------------------
    def _initialize_impl(self) -> None:
        cfg = self.cfg
        desc = cfg.description
        if desc is None:
            raise ValueError(f"Articulation '{self._name}' has no robot description (cfg.description).")
        joint_names, body_names = list(desc.joint_names), list(desc.body_names)
        for kind, names in (("joint", joint_names), ("body", body_names)):
            if len(set(names)) != len(names):
                raise ValueError(f"Articulation '{self._name}' has duplicate {kind} names: {names}.")
        if not body_names:
            raise ValueError(f"Articulation '{self._name}' needs at least one body.")
        self._joint_names, self._body_names = joint_names, body_names
        n, j, b = self._num_envs, len(joint_names), len(body_names)
        dev = self.device
        self._ALL_INDICES = torch.arange(n, dtype=torch.int32, device=dev)  # the physics views take int32 indices

        def per_joint(value, what):
            return torch.tensor(values_per_joint(value, joint_names, None, what) or [], dtype=torch.float32)

        limits = desc.joint_pos_limits
        if len(limits) == 2 and all(isinstance(v, (int, float)) for v in limits):
            limits = [tuple(limits)] * j
        limits = torch.tensor([[float(lo), float(hi)] for lo, hi in limits], dtype=torch.float32).reshape(-1, 2)
        if limits.shape[0] != j or bool((limits[:, 0] > limits[:, 1]).any()):
            raise ValueError(f"Articulation '{self._name}': joint_pos_limits must give one (lower <= upper) pair per joint.")
        masses = torch.tensor(_per_body(desc.body_masses, body_names, "body_masses"))
        if bool((masses <= 0).any()):
            raise ValueError(f"Articulation '{self._name}': body masses must be positive.")
        if desc.body_offsets is None:
            offsets = torch.tensor([[0.1 * i, 0.0, 0.0] for i in range(b)]) if desc.body_parents is None \
                else torch.zeros(b, 3)
        else:
            offsets = torch.tensor([[float(c) for c in o] for o in desc.body_offsets]).reshape(-1, 3)
            if offsets.shape[0] != b:
                raise ValueError(f"Articulation '{self._name}': body_offsets needs one (x, y, z) per body.")
        shapes = b if desc.max_shapes is None else int(desc.max_shapes)

        def rows(t, device="cpu"):
            return t.to(device).unsqueeze(0).repeat(n, *([1] * t.dim())).contiguous()

        coms = torch.zeros(b, 7)
        coms[:, 6] = 1.0  # quaternion x, y, z, w as the engine stores it
        inertias = torch.zeros(b, 9)
        inertias[:, [0, 4, 8]] = 0.01 * masses[:, None]
        material = torch.tensor([desc.static_friction, desc.dynamic_friction, desc.restitution]).repeat(shapes, 1)
        props = {
            "masses": rows(masses), "coms": rows(coms), "inertias": rows(inertias),
            "disable_gravities": torch.zeros(n, b, dtype=torch.uint8),
            "disable_simulations": torch.zeros(n, b, dtype=torch.uint8),
            "material_properties": rows(material.reshape(shapes, 3)),
            "contact_offsets": torch.full((n, shapes), 0.02), "rest_offsets": torch.zeros(n, shapes),
            "dof_limits": rows(limits, dev),
            "dof_stiffnesses": rows(per_joint(desc.joint_stiffness, "joint_stiffness"), dev),
            "dof_dampings": rows(per_joint(desc.joint_damping, "joint_damping"), dev),
            "dof_max_forces": rows(per_joint(desc.joint_effort_limit, "joint_effort_limit"), dev),
            "dof_max_velocities": rows(per_joint(desc.joint_velocity_limit, "joint_velocity_limit"), dev),
            "dof_armatures": rows(per_joint(desc.joint_armature, "joint_armature"), dev),
            "dof_friction_coefficients": rows(per_joint(desc.joint_friction, "joint_friction"), dev),
            "dof_friction_properties": torch.zeros(n, j, 3, device=dev),
            "dof_drive_model_properties": torch.zeros(n, j, 3, device=dev),
        }
        view = ArticulationView(self._name, n, b, j, dev, self._sim.physics_call_log, props,
                                joint_inertia=rows(per_joint(desc.joint_inertia, "joint_inertia"), dev),
                                accessors=desc.view_accessors, max_shapes=shapes)
        if desc.body_parents is None:
            view._body_offsets[:] = offsets.to(dev)
        else:
            view._set_kinematic_tree(*_kinematic_tree(self._name, desc, body_names, joint_names))
        view._body_paths = [[f"{path}/{body}" for body in body_names]
                            for path in instance_prim_paths(cfg.prim_path, n)]
        self._root_physx_view = view
        self._sim._register_view(view)

        data = ArticulationData(view, dev, self._sim.gravity_dir)
        data.joint_names, data.body_names = list(joint_names), list(body_names)
        self._data = data
        self._joint_pos_target_sim = torch.zeros(n, j, device=dev)
        self._joint_vel_target_sim = torch.zeros(n, j, device=dev)
        self._joint_effort_target_sim = torch.zeros(n, j, device=dev)
        self._permanent_wrench_composer = WrenchComposer(n, b, dev)
        self._instantaneous_wrench_composer = WrenchComposer(n, b, dev)
        self._process_cfg()
        self._process_actuators_cfg()
        # start every instance in its default state
        root = data.default_root_state.clone()
        if self._env_origins is not None:
            root[:, 0:3] += self._env_origins.to(dev)
        self.write_root_state_to_sim(root)
        self.write_joint_state_to_sim(data.default_joint_pos, data.default_joint_vel)
        data.joint_pos_target[:] = data.default_joint_pos

    def _process_cfg(self) -> None:
        data, init, dev = self._data, self.cfg.init_state, self.device
        default_root = list(init.pos) + list(init.rot) + list(init.lin_vel) + list(init.ang_vel)
        data.default_root_state[:] = torch.tensor(default_root, dtype=torch.float32, device=dev)
        for target, mapping, what in ((data.default_joint_pos, init.joint_pos, "init_state.joint_pos"),
                                      (data.default_joint_vel, init.joint_vel, "init_state.joint_vel")):
            if self.num_joints:
                values = values_per_joint(dict(mapping), self._joint_names, [0.0] * self.num_joints, what)
                target[:] = torch.tensor(values, device=dev)
        props = self._root_physx_view._props
        data.default_joint_pos_limits[:] = props["dof_limits"]
        data.joint_pos_limits[:] = props["dof_limits"]
        factor = float(self.cfg.soft_joint_pos_limit_factor)
        mid = props["dof_limits"].mean(dim=-1)
        half = 0.5 * (props["dof_limits"][..., 1] - props["dof_limits"][..., 0]) * factor
        data.soft_joint_pos_limits[:] = torch.stack((mid - half, mid + half), dim=-1)
        data.joint_vel_limits[:] = props["dof_max_velocities"]
        data.soft_joint_vel_limits[:] = props["dof_max_velocities"]
        data.joint_effort_limits[:] = props["dof_max_forces"]
        # defaults clamped into the limits, as the engine would hold them
        lower, upper = data.joint_pos_limits[..., 0], data.joint_pos_limits[..., 1]
        data.default_joint_pos[:] = torch.maximum(torch.minimum(data.default_joint_pos, upper), lower)

    def _process_actuators_cfg(self) -> None:
        data, props, dev = self._data, self._root_physx_view._props, self.device
        data.joint_stiffness[:] = props["dof_stiffnesses"]
        data.joint_damping[:] = props["dof_dampings"]
        data.joint_armature[:] = props["dof_armatures"]
        data.joint_friction_coeff[:] = props["dof_friction_coefficients"]
        self.actuators = {}
        owner: dict[int, str] = {}
        for name, act_cfg in dict(self.cfg.actuators or {}).items():
            ids, names = self.find_joints(act_cfg.joint_names_expr)
            clash = [self._joint_names[i] for i in ids if i in owner]
            if clash:
                raise ValueError(f"Articulation '{self._name}': joints {clash} belong to more than one actuator.")
            owner.update({i: name for i in ids})
            joint_ids = slice(None) if len(ids) == self.num_joints else torch.tensor(ids, dtype=torch.long, device=dev)
            actuator = act_cfg.class_type(cfg=act_cfg, joint_names=names, joint_ids=joint_ids, num_envs=self._num_envs,
                                          device=dev, stiffness=props["dof_stiffnesses"][:, ids],
                                          damping=props["dof_dampings"][:, ids],
                                          armature=props["dof_armatures"][:, ids],
                                          friction=props["dof_friction_coefficients"][:, ids],
                                          effort_limit=props["dof_max_forces"][:, ids],
                                          velocity_limit=props["dof_max_velocities"][:, ids])
            self.actuators[name] = actuator
            # implicit drives are solved by the physics; explicit models send torques and leave it no gains
            gain_on = actuator.is_implicit_model
            props["dof_stiffnesses"][:, ids] = actuator.stiffness if gain_on else 0.0
            props["dof_dampings"][:, ids] = actuator.damping if gain_on else 0.0
            props["dof_armatures"][:, ids] = actuator.armature
            props["dof_friction_coefficients"][:, ids] = actuator.friction
            props["dof_max_forces"][:, ids] = actuator.effort_limit_sim
            props["dof_max_velocities"][:, ids] = actuator.velocity_limit_sim
            data.joint_stiffness[:, ids] = actuator.stiffness
            data.joint_damping[:, ids] = actuator.damping
            data.joint_armature[:, ids] = actuator.armature
            data.joint_friction_coeff[:, ids] = actuator.friction
            data.joint_effort_limits[:, ids] = actuator.effort_limit_sim
            data.joint_vel_limits[:, ids] = actuator.velocity_limit_sim
        self._has_implicit_actuators = any(a.is_implicit_model for a in self.actuators.values())
        data.default_joint_stiffness[:] = data.joint_stiffness
        data.default_joint_damping[:] = data.joint_damping
        data.default_joint_armature[:] = data.joint_armature
        data.default_joint_friction_coeff[:] = data.joint_friction_coeff

    # -- indexing helpers ---------------------------------------------------------------------------------------
    def _joint_index(self, joint_ids):
        if joint_ids is None or isinstance(joint_ids, slice):
            return slice(None) if joint_ids is None else joint_ids
        return torch.as_tensor(joint_ids, dtype=torch.long, device=self.device).reshape(-1)

    def _grid(self, env_ids, joint_ids):
        envs = self._env_index(env_ids)
        joints = self._joint_index(joint_ids)
        if isinstance(joints, torch.Tensor) and isinstance(envs, torch.Tensor):
            return envs[:, None], joints
        return envs, joints

    # -- targets ---------------------------------------------------------------------------------------------
    def set_joint_position_target(self, target, joint_ids=None, env_ids=None) -> None:
        self._data.joint_pos_target[self._grid(env_ids, joint_ids)] = torch.as_tensor(target, device=self.device)

    def set_joint_velocity_target(self, target, joint_ids=None, env_ids=None) -> None:
        self._data.joint_vel_target[self._grid(env_ids, joint_ids)] = torch.as_tensor(target, device=self.device)

    def set_joint_effort_target(self, target, joint_ids=None, env_ids=None) -> None:
        self._data.joint_effort_target[self._grid(env_ids, joint_ids)] = torch.as_tensor(target, device=self.device)

    def write_joint_state_to_sim(self, position, velocity, joint_ids=None, env_ids=None) -> None:
        self.write_joint_position_to_sim(position, joint_ids, env_ids)
        self.write_joint_velocity_to_sim(velocity, joint_ids, env_ids)

    def write_joint_position_to_sim(self, position, joint_ids=None, env_ids=None) -> None:
        idx = self._grid(env_ids, joint_ids)
        self._data.joint_pos[idx] = torch.as_tensor(position, dtype=torch.float32, device=self.device)
        self._root_physx_view._joint_pos[idx] = self._data.joint_pos[idx]

    def write_joint_velocity_to_sim(self, velocity, joint_ids=None, env_ids=None) -> None:
        idx = self._grid(env_ids, joint_ids)
        self._data.joint_vel[idx] = torch.as_tensor(velocity, dtype=torch.float32, device=self.device)
        self._data.joint_acc[idx] = 0.0
        self._root_physx_view._joint_vel[idx] = self._data.joint_vel[idx]

    def _write_joint_property(self, data_buf, prop: str, values, joint_ids, env_ids, sim_value=True) -> None:
        idx = self._grid(env_ids, joint_ids)
        data_buf[idx] = torch.as_tensor(values, dtype=torch.float32, device=self.device)
        if sim_value:
            self._root_physx_view._props[prop][idx] = data_buf[idx]

    def _explicit_joint_mask(self) -> torch.Tensor:
        mask = torch.zeros(self.num_joints, dtype=torch.bool, device=self.device)
        for act in self.actuators.values():
            if not act.is_implicit_model:
                mask[act.joint_indices] = True
        return mask

    def write_joint_stiffness_to_sim(self, stiffness, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_stiffness, "dof_stiffnesses", stiffness, joint_ids, env_ids)
        self._root_physx_view._props["dof_stiffnesses"][:, self._explicit_joint_mask()] = 0.0

    def write_joint_damping_to_sim(self, damping, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_damping, "dof_dampings", damping, joint_ids, env_ids)
        self._root_physx_view._props["dof_dampings"][:, self._explicit_joint_mask()] = 0.0

    def write_joint_armature_to_sim(self, armature, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_armature, "dof_armatures", armature, joint_ids, env_ids)

    def write_joint_friction_coefficient_to_sim(self, friction, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_friction_coeff, "dof_friction_coefficients", friction,
                                   joint_ids, env_ids)

    def write_joint_effort_limit_to_sim(self, limits, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_effort_limits, "dof_max_forces", limits, joint_ids, env_ids)

    def write_joint_velocity_limit_to_sim(self, limits, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_vel_limits, "dof_max_velocities", limits, joint_ids, env_ids)

    def write_joint_position_limit_to_sim(self, limits, joint_ids=None, env_ids=None) -> None:
        self._write_joint_property(self._data.joint_pos_limits, "dof_limits", limits, joint_ids, env_ids)

    # -- simulation loop -----------------------------------------------------------------------------------------
    def reset(self, env_ids=None) -> None:
        for actuator in self.actuators.values():
            actuator.reset(env_ids)
        self._instantaneous_wrench_composer.reset(env_ids)
        self._permanent_wrench_composer.reset(env_ids)

    def _apply_actuator_model(self) -> None:
        data = self._data
        self._joint_pos_target_sim[:] = data.joint_pos_target
        self._joint_vel_target_sim[:] = data.joint_vel_target
        self._joint_effort_target_sim[:] = data.joint_effort_target
        for actuator in self.actuators.values():
            ids = actuator.joint_indices
            given = (data.joint_pos_target[:, ids], data.joint_vel_target[:, ids], data.joint_effort_target[:, ids])
            # the views share their buffers' version counters: an unchanged count means unchanged values
            versions = [t._version for t in given]
            control = ArticulationActions(*given, joint_indices=ids)
            control = actuator.compute(control, joint_pos=data.joint_pos[:, ids], joint_vel=data.joint_vel[:, ids])
            sent = (control.joint_positions, control.joint_velocities, control.joint_efforts)
            targets = (self._joint_pos_target_sim, self._joint_vel_target_sim, self._joint_effort_target_sim)
            for target, value, passed, version in zip(targets, sent, given, versions):
                # a command handed back untouched is in the target already (copied above)
                if value is not None and (value is not passed or value._version != version):
                    target[:, ids] = value
            data.computed_torque[:, ids] = actuator.computed_effort
            data.applied_torque[:, ids] = actuator.applied_effort

    def write_data_to_sim(self) -> None:
        self._apply_actuator_model()
        view = self._root_physx_view
        view._actuation[:] = self._joint_effort_target_sim
        view._pos_target[:] = self._joint_pos_target_sim
        view._vel_target[:] = self._joint_vel_target_sim
        _apply_composed_wrench(self)

    def update(self, dt: float) -> None:
        view, data = self._root_physx_view, self._data
        data.update(dt)
        data._root_state_w[:] = view._root_state
        data.joint_pos[:] = view._joint_pos
        data.joint_vel[:] = view._joint_vel
        data.joint_acc[:] = view._joint_acc


def _apply_composed_wrench(asset) -> None:
    """Hand the composed wrenches to the physics for the next step; instantaneous ones apply once."""
    perm, inst = asset._permanent_wrench_composer, asset._instantaneous_wrench_composer
    if not (perm.active or inst.active):
        return
    force, torque = perm.composed_force_as_torch, perm.composed_torque_as_torch
    if inst.active:
        force, torque = force + inst.composed_force_as_torch, torque + inst.composed_torque_as_torch
    # every instance: whole-buffer writes, no index tensor to gather and scatter with
    asset._root_physx_view._accumulate_wrench(force.reshape(-1, 3), torque.reshape(-1, 3), None, slice(None), False)
    inst.reset()
