"""The stand-in physics: PhysX-style tensor views over a small deterministic model.

A view owns the simulated state of one asset (all of its instances) and its physical properties. Other
code reaches the properties through ``get_<prop>()`` / ``set_<prop>(values, indices)`` and the drive and
wrench writers, exactly as it would reach the engine. While the simulation context records physics calls
(``SimulationContext.record_physics_calls()``, off by default), every such call is appended to the call
log the context shares between its views; otherwise nothing is kept, so a long run holds no record of its
calls. The owning asset talks to the state directly (its per-step traffic would drown the log otherwise).

Model, per physics step of length dt:
  * joints: implicit PD drive towards the position/velocity targets plus the actuation force, clamped
    by the force limit, then velocity and position limits; the joint inertia is armature + link inertia;
  * root: external forces/torques of the step change its velocity (total mass, scalar inertia), then the
    pose follows the velocity;
  * bodies: without a kinematic tree they ride on the root at fixed offsets; an articulation given a tree
    places every body by forward kinematics from the root state and the joint state (each body at its
    offset and rotation in its parent's frame, then turned about or moved along its joint's axis), with
    the velocities that follow from the joint velocities. Body states are computed from the current
    root and joint state whenever they are read, so they always match what the physics holds.
"""

from __future__ import annotations

from collections import namedtuple

import torch

__all__ = ["ArticulationView", "RigidBodyView", "ViewCall", "PhysicsCallLog", "BODY_PROPERTIES", "JOINT_PROPERTIES",
           "SHAPE_PROPERTIES"]

BODY_PROPERTIES = ("masses", "coms", "inertias", "disable_gravities", "disable_simulations",
                   "material_properties", "contact_offsets", "rest_offsets")
SHAPE_PROPERTIES = frozenset({"material_properties", "contact_offsets", "rest_offsets"})
JOINT_PROPERTIES = ("dof_limits", "dof_stiffnesses", "dof_dampings", "dof_max_forces", "dof_max_velocities",
                    "dof_armatures", "dof_friction_coefficients", "dof_friction_properties",
                    "dof_drive_model_properties")

# One recorded view call: method name, the view's name, positional and keyword arguments (tensors cloned).
ViewCall = namedtuple("ViewCall", ["name", "view", "args", "kwargs"])


class PhysicsCallLog(list):
    """The recorded view calls, oldest first; views append to it only while ``recording`` is set."""

    recording = False


def _record_value(value):
    return value.detach().clone() if isinstance(value, torch.Tensor) else value


def _any_nonzero(values: torch.Tensor) -> bool:
    """``bool(values.any())`` for a float tensor, from its largest and smallest element (vectorised
    reductions that allocate nothing): both are zero exactly when every element is, and a NaN makes them
    NaN, which is non-zero, as ``any`` says."""
    return values.numel() > 0 and (float(values.amax()) != 0.0 or float(values.amin()) != 0.0)


def _is_current(cached, key: tuple) -> bool:
    """A cache entry (key, values) made for `key`: the key holds the tensors themselves with their versions, so a
    replaced tensor never passes for the old one, nor a tensor written since."""
    return cached is not None and len(cached[0]) == len(key) and all(
        a is b and va == vb for (a, va), (b, vb) in zip(cached[0], key))


# -- small quaternion helpers (w, x, y, z) ---------------------------------------------------------------
def quat_apply(quat: torch.Tensor, vec: torch.Tensor) -> torch.Tensor:
    w = quat[..., :1]
    xyz = quat[..., 1:]
    t = 2.0 * torch.cross(xyz, vec, dim=-1)
    return vec + w * t + torch.cross(xyz, t, dim=-1)


def quat_conjugate(quat: torch.Tensor) -> torch.Tensor:
    return torch.cat((quat[..., :1], -quat[..., 1:]), dim=-1)


def quat_apply_inverse(quat: torch.Tensor, vec: torch.Tensor) -> torch.Tensor:
    return quat_apply(quat_conjugate(quat), vec)


def quat_mul(q1: torch.Tensor, q2: torch.Tensor) -> torch.Tensor:
    w1, x1, y1, z1 = q1.unbind(-1)
    w2, x2, y2, z2 = q2.unbind(-1)
    return torch.stack((w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
                        w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
                        w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
                        w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2), dim=-1)


def quat_from_rotvec(rotvec: torch.Tensor) -> torch.Tensor:
    angle = torch.linalg.norm(rotvec, dim=-1, keepdim=True)
    half = 0.5 * angle
    # sin(a/2)/a, with its limit 1/2 at a = 0
    scale = torch.where(angle > 1e-9, torch.sin(half) / angle.clamp_min(1e-9), torch.full_like(angle, 0.5))
    return torch.cat((torch.cos(half), rotvec * scale), dim=-1)


class _PhysicsView:
    """Dict-backed view over the instances of one asset (plain class: attributes may be replaced)."""

    _kind = "rigid"
    _candidates = BODY_PROPERTIES

    def __init__(self, name: str, count: int, num_bodies: int, device: str, call_log: PhysicsCallLog,
                 properties: dict, accessors=None, max_shapes: int | None = None):
        self.name = name
        self.count = int(count)
        self.max_links = int(num_bodies)
        self.device = device
        self.call_log = call_log
        self.max_shapes = int(num_bodies if max_shapes is None else max_shapes)
        self._props = dict(properties)
        offered = self._candidates if accessors is None else tuple(accessors)
        unknown = [p for p in offered if p not in self._candidates]
        if unknown:
            raise ValueError(f"View '{name}' cannot offer the properties {unknown}; it knows {list(self._candidates)}.")
        self.offered_properties = tuple(p for p in self._candidates if p in offered)
        for prop in self.offered_properties:
            setattr(self, "get_" + prop, self._make_getter(prop))
            setattr(self, "set_" + prop, self._make_setter(prop))
        # simulated state of the root (world frame) and the external wrench of the current step
        self._root_state = torch.zeros(self.count, 13, device=device)
        self._root_state[:, 3] = 1.0
        self._body_offsets = torch.zeros(self.count, self.max_links, 3, device=device)
        self._ext_force = torch.zeros(self.count, self.max_links, 3, device=device)
        self._ext_torque = torch.zeros(self.count, self.max_links, 3, device=device)
        self._body_paths = [[] for _ in range(self.count)]  # prim path of every body of every instance
        self._all_rows_seen = {}  # device -> (the last indices found to be every row, their version and data)
        self._all_rows_cache = None  # 0 .. count - 1 as int32, on the device last asked for

    # -- bodies ---------------------------------------------------------------------------------------------
    def _body_prim_paths(self) -> list:
        return self._body_paths

    def _body_frames(self):
        """Every body's offset from the root position (world axes), quaternion w-x-y-z, linear and angular
        velocity, each (count, bodies, ...); read-only tensors, recomputed only after the state they follow
        changed (every in-place write bumps a tensor's version)."""
        key = self._body_frames_key()
        cached = getattr(self, "_frames_cache", None)
        if not _is_current(cached, key):
            self._frames_cache = cached = (key, self._compute_body_frames())
        return cached[1]

    def _body_frames_key(self) -> tuple:
        return tuple((t, t._version) for t in (self._root_state, self._body_offsets))

    def _compute_body_frames(self):
        state = self._root_state
        quat = state[:, None, 3:7].expand(-1, self.max_links, -1)
        lever = quat_apply(quat, self._body_offsets)
        ang = state[:, None, 10:13].expand_as(lever)
        lin = state[:, None, 7:10] + torch.cross(ang, lever, dim=-1)
        return lever, quat, lin, ang

    def _body_poses(self):
        """The offsets and quaternions of `_body_frames`, as that gives them."""
        return self._body_frames()[:2]

    def _body_positions(self) -> torch.Tensor:
        """(count, bodies, 3): every body's position, the first three columns of `_body_states` (a new tensor)."""
        return self._root_state[:, None, 0:3] + self._body_poses()[0]

    def _body_states(self) -> torch.Tensor:
        """(count, bodies, 13): position, quaternion w-x-y-z, linear and angular velocity of every body."""
        lever, quat, lin, ang = self._body_frames()
        return torch.cat((self._root_state[:, None, 0:3] + lever, quat, lin, ang), dim=-1)

    # -- call log -------------------------------------------------------------------------------------------
    def _log(self, name: str, *args, **kwargs) -> None:
        if not self.call_log.recording:
            return
        self.call_log.append(ViewCall(name, self.name, tuple(_record_value(a) for a in args),
                                      {k: _record_value(v) for k, v in kwargs.items()}))

    # -- property accessors ---------------------------------------------------------------------------------
    def _make_getter(self, prop: str):
        name = "get_" + prop

        def getter():
            self._log(name)
            return self._props[prop].clone()

        getter.__name__ = getter.__qualname__ = name
        return getter

    def _make_setter(self, prop: str):
        name = "set_" + prop

        def setter(values, indices):
            self._log(name, values, indices)
            self._write_rows(self._props[prop], values, indices, name)

        setter.__name__ = setter.__qualname__ = name
        return setter

    def _check_indices(self, indices, where: str, device=None) -> torch.Tensor:
        # The platform's tensor views take 32-bit integer indices on the device of the data they index (the
        # simulation device; properties kept on the processor take them there) and nothing else. The device is
        # where the view's tensors are, as torch placed them: "cpu:0" is the processor, "cuda" the current GPU.
        device = self._root_state.device if device is None else device
        if not isinstance(indices, torch.Tensor):
            raise TypeError(f"{where}: indices must be an integer tensor, got {type(indices).__name__}.")
        if indices.dtype != torch.int32 or indices.dim() != 1:
            raise TypeError(f"{where}: indices must be a 1-D int32 tensor, got {indices.dtype} {tuple(indices.shape)}.")
        if indices.device != device:
            raise ValueError(f"{where}: indices must be on {device}, got {indices.device}.")
        # A tensor already found to list every instance in order, unchanged since (same storage, and every
        # in-place write bumps its version), needs no second look at its values.
        known = self._all_rows_seen.get(indices.device)
        if known is not None and known[0] is indices and known[1] == (indices._version, indices.data_ptr()):
            return slice(None)
        if indices.numel():
            low, high = (int(v) for v in torch.aminmax(indices))
            if low < 0 or high >= self.count:
                raise IndexError(f"{where}: indices must lie in [0, {self.count}), got {indices.tolist()}.")
        if indices.numel() == self.count and torch.equal(indices, self._all_rows(device)):
            self._all_rows_seen[indices.device] = (indices, (indices._version, indices.data_ptr()))
            return slice(None)  # every instance in order: whole-tensor copies instead of scatters
        return indices.to(dtype=torch.long)

    def _all_rows(self, device) -> torch.Tensor:
        rows = self._all_rows_cache
        if rows is None or rows.device != device:
            rows = self._all_rows_cache = torch.arange(self.count, dtype=torch.int32, device=device)
        return rows

    def _write_rows(self, target: torch.Tensor, values, indices, where: str) -> None:
        # Values come in the view's own dtype, device and shape: nothing is cast on the way in.
        if not isinstance(values, torch.Tensor):
            raise TypeError(f"{where}: values must be a tensor, got {type(values).__name__}.")
        if tuple(values.shape) != tuple(target.shape):
            raise ValueError(f"{where}: values must cover all {self.count} instances with shape "
                             f"{tuple(target.shape)}, got {tuple(values.shape)}.")
        if values.dtype != target.dtype or values.device != target.device:
            raise TypeError(f"{where}: values must be {target.dtype} on {target.device}, "
                            f"got {values.dtype} on {values.device}.")
        rows = self._check_indices(indices, where, target.device)
        if isinstance(rows, slice):
            target.copy_(values)
        else:
            target[rows] = values[rows]

    # -- wrenches -------------------------------------------------------------------------------------------
    def apply_forces_and_torques_at_position(self, force_data=None, torque_data=None, position_data=None,
                                             indices=None, is_global=False):
        self._log("apply_forces_and_torques_at_position", force_data=force_data, torque_data=torque_data,
                  position_data=position_data, indices=indices, is_global=is_global)
        rows = self._check_indices(indices, "apply_forces_and_torques_at_position")
        self._accumulate_wrench(force_data, torque_data, position_data, rows, is_global)

    def _accumulate_wrench(self, force_data, torque_data, position_data, rows, is_global) -> None:
        """Set the external wrench of the listed instances for the next step (one row of three per body of
        every instance, or per body of the listed instances); it acts for one physics step. ``rows`` is an
        index tensor or the slice of all instances."""
        n, b = self.count, self.max_links
        count = n if isinstance(rows, slice) else rows.numel()

        def as_bodies(data, what):
            data = data.to(self._ext_force.device, torch.float32).reshape(-1, 3)
            if data.shape[0] == n * b:
                return data.view(n, b, 3)[rows]
            if data.shape[0] == count * b:
                return data.view(count, b, 3)
            raise ValueError(f"{what} must hold one row of three per body of each instance "
                             f"({n}x{b} or {count}x{b} rows), got {tuple(data.shape)}.")

        force = None if force_data is None else as_bodies(force_data, "force_data")
        pos = None if force is None or position_data is None else as_bodies(position_data, "position_data")
        extra = None if torque_data is None else as_bodies(torque_data, "torque_data")
        if not any(_any_nonzero(t) for t in (force, extra) if t is not None):
            # No force and no torque: nothing to turn into the world frame, so the body poses are not needed.
            self._ext_force[rows] = 0.0
            self._ext_torque[rows] = 0.0
            return
        lever, body_quat, _, _ = self._body_frames()
        lever, body_quat = lever[rows], body_quat[rows]
        torque = torch.zeros(count, b, 3, device=self._ext_force.device)
        if force is None:
            force = torch.zeros_like(torque)
        else:
            if not is_global:
                force = quat_apply(body_quat, force)
            if pos is not None:
                body_pos = self._root_state[rows, None, 0:3] + lever
                pos = pos if is_global else body_pos + quat_apply(body_quat, pos)
                torque = torque + torch.cross(pos - body_pos, force, dim=-1)
        if extra is not None:
            torque = torque + (extra if is_global else quat_apply(body_quat, extra))
        self._ext_force[rows] = force
        self._ext_torque[rows] = torque

    # -- integration ----------------------------------------------------------------------------------------
    def _advance(self, dt: float, sim) -> None:
        self._advance_joints(dt)
        self._advance_root(dt)

    def _advance_joints(self, dt: float) -> None:
        pass

    def _advance_root(self, dt: float) -> None:
        state = self._root_state
        dev = state.device
        if _any_nonzero(self._ext_force) or _any_nonzero(self._ext_torque):
            masses = self._props["masses"].to(dev).clamp_min(1e-6)
            total_mass = masses.sum(dim=1, keepdim=True)
            inertia = self._props["inertias"].to(dev)[..., [0, 4, 8]].mean(dim=-1).sum(dim=1, keepdim=True)
            lever = self._body_frames()[0]
            force = self._ext_force.sum(dim=1)
            torque = (self._ext_torque + torch.cross(lever, self._ext_force, dim=-1)).sum(dim=1)
            state[:, 7:10] += dt * force / total_mass
            state[:, 10:13] += dt * torque / inertia.clamp_min(1e-6)
            self._ext_force.zero_()
            self._ext_torque.zero_()
        state[:, 0:3] += dt * state[:, 7:10]
        quat = quat_mul(quat_from_rotvec(dt * state[:, 10:13]), state[:, 3:7])
        state[:, 3:7] = quat / torch.linalg.norm(quat, dim=-1, keepdim=True)


class RigidBodyView(_PhysicsView):
    """View over the instances of a rigid object (body properties only)."""


class ArticulationView(_PhysicsView):
    """View over the instances of an articulation: body properties, joint properties, drive targets."""

    _kind = "articulation"
    _candidates = BODY_PROPERTIES + JOINT_PROPERTIES

    def __init__(self, name: str, count: int, num_bodies: int, num_dofs: int, device: str,
                 call_log: PhysicsCallLog, properties: dict, joint_inertia: torch.Tensor, accessors=None,
                 max_shapes: int | None = None):
        super().__init__(name, count, num_bodies, device, call_log, properties, accessors, max_shapes)
        self.max_dofs = int(num_dofs)
        shape = (self.count, self.max_dofs)
        self._joint_pos = torch.zeros(shape, device=device)
        self._joint_vel = torch.zeros(shape, device=device)
        self._joint_acc = torch.zeros(shape, device=device)
        self._pos_target = torch.zeros(shape, device=device)
        self._vel_target = torch.zeros(shape, device=device)
        self._actuation = torch.zeros(shape, device=device)
        self._joint_inertia = joint_inertia.to(device)
        self._tree = None

    def _set_kinematic_tree(self, parents, offsets, rotations, body_joints, axes, prismatic) -> None:
        """Move the bodies with their joints: body b (b > 0; body 0 is the root) sits at ``offsets[b]`` and
        ``rotations[b]`` (w, x, y, z) in the frame of body ``parents[b]`` < b, then turns about (revolute) or
        moves along (prismatic) the unit axis ``axes[j]`` of its joint j = ``body_joints[b]`` (-1: fixed)."""
        dev = self._joint_pos.device
        offsets, rotations, axes = (t.to(dev, torch.float32) for t in (offsets, rotations, axes))
        eye = torch.eye(4, device=dev)
        bodies = []
        for b in range(1, len(parents)):
            j, rot = body_joints[b], rotations[b]
            # Everything about a body that does not depend on the state, in its parent's frame: the offset and the
            # joint axis as vectors to turn by the parent's orientation, and its orientation relative to the parent
            # as right-multiplication matrices: with the joint at angle q it is rot * (cos q/2, sin q/2 axis), so the
            # body's orientation is cos(q/2) (parent @ turn) + sin(q/2) (parent @ spin), both (4, 4) products.
            axis = axes[j] if j >= 0 else torch.zeros(3, device=dev)
            vectors = torch.stack((offsets[b], quat_apply(rot, axis)))
            turn = quat_mul(eye, rot.expand(4, 4))  # row k: e_k * rot, so that q @ turn = q * rot
            revolute = j >= 0 and not prismatic[j]
            spin = quat_mul(eye, quat_mul(rot, torch.cat((torch.zeros(1, device=dev), axis))).expand(4, 4)) \
                if revolute else None
            bodies.append((parents[b], j, "revolute" if revolute else "prismatic" if j >= 0 else "fixed", vectors,
                           turn, spin))
        self._tree = (list(parents), offsets, rotations, list(body_joints), axes, list(prismatic), bodies)

    def _body_frames_key(self) -> tuple:
        return self._body_poses_key() + ((self._joint_vel, self._joint_vel._version),)

    def _body_poses_key(self) -> tuple:
        tensors = (self._root_state, self._body_offsets, self._joint_pos)
        return tuple((t, t._version) for t in tensors) + ((self._tree, 0),)

    def _body_poses(self):
        """Offsets and quaternions alone (the joint velocities play no part): what body positions need."""
        if self._tree is None:
            return super()._body_poses()
        return self._posed()[:2]

    def _posed(self):
        """(offsets, quaternions, per body its reach and joint axis in world axes), recomputed only after the
        state they follow changed."""
        key = self._body_poses_key()
        cached = getattr(self, "_poses_cache", None)
        if not _is_current(cached, key):
            self._poses_cache = cached = (key, self._compute_body_poses())
        return cached[1]

    def _compute_body_poses(self):
        state, q = self._root_state, self._joint_pos
        lever, quat, turned = [torch.zeros_like(state[:, 0:3])], [state[:, 3:7]], []
        for p, j, kind, vectors, turn, spin in self._tree[6]:
            # the offset and the joint axis turned into world axes by the parent's orientation
            both = quat_apply(quat[p][:, None, :], vectors.expand(self.count, 2, 3))
            reach, axis_w = both[:, 0], both[:, 1]
            if kind == "revolute":
                half = 0.5 * q[:, j:j + 1]
                # torch.matmul rather than @, which goes through a Python-level wrapper on every call
                body_quat = (torch.cos(half) * torch.matmul(quat[p], turn)
                             + torch.sin(half) * torch.matmul(quat[p], spin))
            else:
                body_quat = torch.matmul(quat[p], turn)
                if kind == "prismatic":
                    reach = reach + axis_w * q[:, j:j + 1]
            lever.append(lever[p] + reach)
            quat.append(body_quat)
            turned.append((reach, axis_w))
        return torch.stack(lever, dim=1), torch.stack(quat, dim=1), turned

    def _compute_body_frames(self):
        if self._tree is None:
            return super()._compute_body_frames()
        lever, quat, turned = self._posed()
        state, qd = self._root_state, self._joint_vel
        lin, ang = [state[:, 7:10]], [state[:, 10:13]]
        for (p, j, kind, _, _, _), (reach, axis_w) in zip(self._tree[6], turned):
            w = ang[p]
            # the body's origin moves with its parent's rigid motion, plus its own slide
            v = lin[p] + torch.cross(ang[p], reach, dim=-1)
            if kind == "revolute":
                w = w + axis_w * qd[:, j:j + 1]
            elif kind == "prismatic":
                v = v + axis_w * qd[:, j:j + 1]
            lin.append(v)
            ang.append(w)
        return lever, quat, torch.stack(lin, dim=1), torch.stack(ang, dim=1)

    def set_dof_actuation_forces(self, values, indices):
        self._log("set_dof_actuation_forces", values, indices)
        self._write_rows(self._actuation, values, indices, "set_dof_actuation_forces")

    def set_dof_position_targets(self, values, indices):
        self._log("set_dof_position_targets", values, indices)
        self._write_rows(self._pos_target, values, indices, "set_dof_position_targets")

    def set_dof_velocity_targets(self, values, indices):
        self._log("set_dof_velocity_targets", values, indices)
        self._write_rows(self._vel_target, values, indices, "set_dof_velocity_targets")

    def _advance_joints(self, dt: float) -> None:
        if self.max_dofs == 0:
            return
        p = self._props
        dev = self._joint_pos.device
        kp = p["dof_stiffnesses"].to(dev)
        kd = p["dof_dampings"].to(dev)
        inertia = (p["dof_armatures"].to(dev) + self._joint_inertia).clamp_min(1e-6)
        max_force = p["dof_max_forces"].to(dev)
        max_vel = p["dof_max_velocities"].to(dev)
        limits = p["dof_limits"].to(dev)
        q, qd = self._joint_pos, self._joint_vel
        # implicit PD drive: unconditionally stable for any gains and time step
        drive = kp * (self._pos_target - q) + kd * self._vel_target + self._actuation
        qd_new = (qd + dt * drive / inertia) / (1.0 + dt * kd / inertia + dt * dt * kp / inertia)
        torque = inertia * (qd_new - qd) / dt
        clamped = torch.maximum(torch.minimum(torque, max_force), -max_force)
        qd_new = torch.where(clamped != torque, qd + dt * clamped / inertia, qd_new)
        qd_new = torch.maximum(torch.minimum(qd_new, max_vel), -max_vel)
        q_new = q + dt * qd_new
        lower, upper = limits[..., 0], limits[..., 1]
        at_limit = (q_new < lower) | (q_new > upper)
        q_new = torch.maximum(torch.minimum(q_new, upper), lower)
        qd_new = torch.where(at_limit, torch.zeros_like(qd_new), qd_new)
        self._joint_acc.copy_((qd_new - qd) / dt)
        q.copy_(q_new)
        qd.copy_(qd_new)
