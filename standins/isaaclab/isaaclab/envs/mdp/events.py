"""Stock event terms: physics-property randomisation, external wrenches, state resets and pushes."""

from __future__ import annotations

import torch

import isaaclab.utils.math as math_utils
from isaaclab.managers import ManagerTermBase, SceneEntityCfg

_POSE_KEYS = ("x", "y", "z", "roll", "pitch", "yaw")


def _env_ids(env, env_ids, device) -> torch.Tensor:
    if env_ids is None:
        return torch.arange(env.scene.num_envs, dtype=torch.long, device=device)
    return torch.as_tensor(env_ids, dtype=torch.long).to(device).reshape(-1)


def _ranges(ranges: dict, device) -> torch.Tensor:
    return torch.tensor([ranges.get(key, (0.0, 0.0)) for key in _POSE_KEYS], dtype=torch.float32, device=device)


def _sample(distribution: str, params, size, device) -> torch.Tensor:
    lo, hi = (torch.as_tensor(p, dtype=torch.float32, device=device) for p in params)
    if distribution == "uniform":
        return math_utils.sample_uniform(lo, hi, size, device=device)
    if distribution == "log_uniform":
        return torch.exp(math_utils.sample_uniform(torch.log(lo), torch.log(hi), size, device=device))
    if distribution == "gaussian":
        return torch.normal(lo.expand(size), hi.expand(size))
    raise NotImplementedError(f"Unknown distribution: '{distribution}' for joint properties randomization."
                              " Please use 'uniform', 'log_uniform', 'gaussian'.")


def _randomize_prop_by_op(data: torch.Tensor, distribution_parameters, dim_0_ids, dim_1_ids, operation: str,
                          distribution: str) -> torch.Tensor:
    """Randomise ``data[dim_0_ids, dim_1_ids]`` in place by adding, scaling with, or setting to samples of
    ``distribution`` with ``distribution_parameters``; returns ``data``."""
    if dim_0_ids is None:
        n_dim_0, dim_0_ids = data.shape[0], slice(None)
    else:
        dim_0_ids = torch.as_tensor(dim_0_ids, dtype=torch.long, device=data.device).reshape(-1)
        n_dim_0 = dim_0_ids.numel()
    if dim_1_ids is None or isinstance(dim_1_ids, slice):
        dim_1_ids = slice(None) if dim_1_ids is None else dim_1_ids
        n_dim_1 = len(range(data.shape[1])[dim_1_ids])
    else:
        dim_1_ids = torch.as_tensor(dim_1_ids, dtype=torch.long, device=data.device).reshape(-1)
        n_dim_1 = dim_1_ids.numel()
        if isinstance(dim_0_ids, torch.Tensor):
            dim_0_ids = dim_0_ids[:, None]
    if operation not in ("add", "scale", "abs"):
        raise NotImplementedError(f"Unknown operation: '{operation}' for property randomization."
                                  " Please use 'add', 'scale', or 'abs'.")
    random_values = _sample(distribution, distribution_parameters, (n_dim_0, n_dim_1), data.device)
    if operation == "add":
        data[dim_0_ids, dim_1_ids] += random_values
    elif operation == "scale":
        data[dim_0_ids, dim_1_ids] *= random_values
    else:
        data[dim_0_ids, dim_1_ids] = random_values
    return data


class randomize_rigid_body_material(ManagerTermBase):
    """Samples ``num_buckets`` materials once, then gives every collision shape of the selected
    environments a random bucket (static friction, dynamic friction, restitution)."""

    def __init__(self, cfg, env):
        super().__init__(cfg, env)
        self.asset_cfg: SceneEntityCfg = cfg.params["asset_cfg"]
        self.asset = env.scene[self.asset_cfg.name]
        params = cfg.params
        ranges = torch.tensor([params["static_friction_range"], params["dynamic_friction_range"],
                               params["restitution_range"]], dtype=torch.float32)
        num_buckets = int(params["num_buckets"])
        if num_buckets < 1:
            raise ValueError(f"num_buckets must be positive, got {num_buckets}.")
        self.material_buckets = math_utils.sample_uniform(ranges[:, 0], ranges[:, 1], (num_buckets, 3), device="cpu")
        if params.get("make_consistent", False):
            self.material_buckets[:, 1] = torch.min(self.material_buckets[:, 0], self.material_buckets[:, 1])

    def __call__(self, env, env_ids, static_friction_range, dynamic_friction_range, restitution_range, num_buckets,
                 asset_cfg: SceneEntityCfg, make_consistent: bool = False):
        view = self.asset.root_physx_view
        env_ids = _env_ids(env, env_ids, "cpu")
        num_shapes = int(view.max_shapes)
        bucket_ids = torch.randint(0, self.material_buckets.shape[0], (env_ids.numel(), num_shapes))
        samples = self.material_buckets[bucket_ids]
        materials = view.get_material_properties()
        body_ids = self.asset_cfg.body_ids
        if isinstance(body_ids, slice) or num_shapes != self.asset.num_bodies:
            materials[env_ids] = samples
        else:  # one collision shape per body: the shape of body i is shape i
            shape_ids = torch.as_tensor(body_ids, dtype=torch.long)
            materials[env_ids[:, None], shape_ids] = samples[:, shape_ids]
        view.set_material_properties(materials, env_ids.to(torch.int32))


def randomize_rigid_body_mass(env, env_ids, asset_cfg: SceneEntityCfg, mass_distribution_params: tuple,
                              operation: str, distribution: str = "uniform", recompute_inertia: bool = True):
    """Randomise body masses from their defaults (and scale the inertias with them)."""
    asset = env.scene[asset_cfg.name]
    view = asset.root_physx_view
    env_ids = _env_ids(env, env_ids, "cpu")
    body_ids = torch.arange(asset.num_bodies) if isinstance(asset_cfg.body_ids, slice) else \
        torch.as_tensor(asset_cfg.body_ids, dtype=torch.long)
    default_mass = asset.data.default_mass.cpu()
    masses = view.get_masses()
    masses[env_ids[:, None], body_ids] = default_mass[env_ids[:, None], body_ids].clone()
    masses = _randomize_prop_by_op(masses, mass_distribution_params, env_ids, body_ids, operation=operation,
                                   distribution=distribution)
    view.set_masses(masses, env_ids.to(torch.int32))
    if recompute_inertia:
        ratios = masses[env_ids[:, None], body_ids] / default_mass[env_ids[:, None], body_ids]
        inertias = view.get_inertias()
        default_inertia = asset.data.default_inertia.cpu()
        inertias[env_ids[:, None], body_ids] = default_inertia[env_ids[:, None], body_ids] * ratios[..., None]
        view.set_inertias(inertias, env_ids.to(torch.int32))


def apply_external_force_torque(env, env_ids, force_range: tuple, torque_range: tuple,
                                asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")):
    """Set random forces and torques (body frame) that stay applied until the next reset."""
    asset = env.scene[asset_cfg.name]
    env_ids = _env_ids(env, env_ids, asset.device)
    num_bodies = asset.num_bodies if isinstance(asset_cfg.body_ids, slice) else len(asset_cfg.body_ids)
    size = (env_ids.numel(), num_bodies, 3)
    forces = math_utils.sample_uniform(*force_range, size, asset.device)
    torques = math_utils.sample_uniform(*torque_range, size, asset.device)
    asset.permanent_wrench_composer.set_forces_and_torques(forces=forces, torques=torques,
                                                           body_ids=asset_cfg.body_ids, env_ids=env_ids)


def push_by_setting_velocity(env, env_ids, velocity_range: dict, asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")):
    """Add a random velocity (x, y, z, roll, pitch, yaw ranges) to the root velocity."""
    asset = env.scene[asset_cfg.name]
    env_ids = _env_ids(env, env_ids, asset.device)
    vel_w = asset.data.root_vel_w[env_ids].clone()
    ranges = _ranges(velocity_range, asset.device)
    vel_w += math_utils.sample_uniform(ranges[:, 0], ranges[:, 1], vel_w.shape, device=asset.device)
    asset.write_root_velocity_to_sim(vel_w, env_ids=env_ids)


def reset_root_state_uniform(env, env_ids, pose_range: dict, velocity_range: dict,
                             asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")):
    """Reset the root to its default state at the environment origin, offset by a random pose and velocity."""
    asset = env.scene[asset_cfg.name]
    env_ids = _env_ids(env, env_ids, asset.device)
    root_states = asset.data.default_root_state[env_ids].clone()
    ranges = _ranges(pose_range, asset.device)
    samples = math_utils.sample_uniform(ranges[:, 0], ranges[:, 1], (env_ids.numel(), 6), device=asset.device)
    positions = root_states[:, 0:3] + env.scene.env_origins[env_ids] + samples[:, 0:3]
    delta = math_utils.quat_from_euler_xyz(samples[:, 3], samples[:, 4], samples[:, 5])
    orientations = math_utils.quat_mul(root_states[:, 3:7], delta)
    ranges = _ranges(velocity_range, asset.device)
    velocities = root_states[:, 7:13] + math_utils.sample_uniform(ranges[:, 0], ranges[:, 1], (env_ids.numel(), 6),
                                                                  device=asset.device)
    asset.write_root_pose_to_sim(torch.cat([positions, orientations], dim=-1), env_ids=env_ids)
    asset.write_root_velocity_to_sim(velocities, env_ids=env_ids)


def _reset_joints(env, env_ids, position_range, velocity_range, asset_cfg, combine):
    asset = env.scene[asset_cfg.name]
    env_ids = _env_ids(env, env_ids, asset.device)
    joint_ids = asset_cfg.joint_ids
    data = asset.data
    pos = data.default_joint_pos[env_ids][:, joint_ids].clone()
    vel = data.default_joint_vel[env_ids][:, joint_ids].clone()
    pos = combine(pos, math_utils.sample_uniform(*position_range, pos.shape, pos.device))
    vel = combine(vel, math_utils.sample_uniform(*velocity_range, vel.shape, vel.device))
    limits = data.soft_joint_pos_limits[env_ids][:, joint_ids]
    pos = pos.clamp_(limits[..., 0], limits[..., 1])
    vel_limits = data.soft_joint_vel_limits[env_ids][:, joint_ids]
    vel = vel.clamp_(-vel_limits, vel_limits)
    asset.write_joint_state_to_sim(pos, vel, joint_ids=joint_ids, env_ids=env_ids)


def reset_joints_by_scale(env, env_ids, position_range: tuple, velocity_range: tuple,
                          asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")):
    """Reset joints to their defaults scaled by random factors (clamped to the soft limits)."""
    _reset_joints(env, env_ids, position_range, velocity_range, asset_cfg, lambda v, r: v * r)


def reset_joints_by_offset(env, env_ids, position_range: tuple, velocity_range: tuple,
                           asset_cfg: SceneEntityCfg = SceneEntityCfg("robot")):
    """Reset joints to their defaults plus random offsets (clamped to the soft limits)."""
    _reset_joints(env, env_ids, position_range, velocity_range, asset_cfg, lambda v, r: v + r)


def randomize_actuator_gains(env, env_ids, asset_cfg: SceneEntityCfg, stiffness_distribution_params=None,
                             damping_distribution_params=None, operation: str = "abs",
                             distribution: str = "uniform"):
    """Randomise the actuators' stiffness and damping of the selected joints from their defaults."""
    asset = env.scene[asset_cfg.name]
    env_ids = _env_ids(env, env_ids, asset.device)
    selected = None if isinstance(asset_cfg.joint_ids, slice) else set(int(i) for i in asset_cfg.joint_ids)
    for actuator in asset.actuators.values():
        joints = list(range(asset.num_joints)) if isinstance(actuator.joint_indices, slice) else \
            [int(i) for i in actuator.joint_indices]
        local = [k for k, j in enumerate(joints) if selected is None or j in selected]
        if not local:
            continue
        global_ids = [joints[k] for k in local]
        local_ids = torch.tensor(local, dtype=torch.long, device=asset.device)
        for params, attr, default, writer in (
                (stiffness_distribution_params, "stiffness", asset.data.default_joint_stiffness,
                 asset.write_joint_stiffness_to_sim),
                (damping_distribution_params, "damping", asset.data.default_joint_damping,
                 asset.write_joint_damping_to_sim)):
            if params is None:
                continue
            values = getattr(actuator, attr)[env_ids].clone()
            values[:, local_ids] = default[env_ids][:, global_ids].clone()
            values = _randomize_prop_by_op(values, params, None, local_ids, operation=operation,
                                           distribution=distribution)
            getattr(actuator, attr)[env_ids] = values
            writer(values, joint_ids=joints, env_ids=env_ids)


def reset_scene_to_default(env, env_ids):
    """Reset every articulation and rigid object to its default state at the environment origins."""
    env_ids = _env_ids(env, env_ids, env.device)
    for asset in list(env.scene.propkit.values()) + list(env.scene.articulations.values()):
        root = asset.data.default_root_state[env_ids].clone()
        root[:, 0:3] += env.scene.env_origins[env_ids]
        asset.write_root_state_to_sim(root, env_ids=env_ids)
        if hasattr(asset, "num_joints"):
            asset.write_joint_state_to_sim(asset.data.default_joint_pos[env_ids].clone(),
                                           asset.data.default_joint_vel[env_ids].clone(), env_ids=env_ids)
