"""Base of the simulated assets and their common configuration."""

from __future__ import annotations

import math

import torch

from isaaclab.utils import MISSING, configclass


def instance_prim_paths(prim_path: str, num_envs: int) -> list:
    """The prim path of every instance: the environment namespace ("{ENV_REGEX_NS}" or "env_.*") resolved
    to "/World/envs/env_<i>"."""
    paths = []
    for i in range(num_envs):
        path = str(prim_path).replace("{ENV_REGEX_NS}", f"/World/envs/env_{i}")
        paths.append(path.replace("env_.*", f"env_{i}"))
    return paths


@configclass
class AssetBaseCfg:
    """Common settings of a scene asset."""

    prim_path: str = MISSING
    spawn: object = None
    init_state: object = None
    collision_group: int = 0
    debug_vis: bool = False
    class_type: type = None


_QUATERNION_COLUMNS: dict = {}  # device -> the weights that pick a pose's quaternion columns


def _finite_with_rotations(pose: torch.Tensor) -> bool:
    """Whether every value of the (N, 7) poses is finite and no quaternion (columns 3..6) is all zeros, in a
    few vectorised passes over one table of magnitudes."""
    size = pose.abs()
    # a finite total means finite elements (an infinity or NaN would carry into it); a large but finite
    # pose may still overflow the total, so only then are the elements tested one by one
    if not math.isfinite(float(size.sum())) and not bool(torch.isfinite(pose).all()):
        return False
    if not size.shape[0]:
        return True
    # per row, the sum of the quaternion's magnitudes (exact zero only for an all-zero quaternion: the
    # position columns are weighted by zero, and finite times zero is zero)
    weights = _QUATERNION_COLUMNS.get(pose.device)
    if weights is None:
        weights = _QUATERNION_COLUMNS[pose.device] = torch.tensor([0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0],
                                                                  device=pose.device)
    return float(torch.mv(size, weights).amin()) != 0.0


class AssetBase:
    """An asset with one instance per environment. The scene attaches it to the simulation and then calls
    ``_initialize_impl`` (the hook subclasses extend), as the simulator does when it starts playing."""

    def __init__(self, cfg):
        self.cfg = cfg
        self._is_initialized = False
        self._sim = None
        self._num_envs = None
        self._env_origins = None
        self._debug_vis_handle = None

    def _attach(self, sim, num_envs: int, env_origins: torch.Tensor | None = None, name: str | None = None) -> None:
        """Bind the asset to a simulation context with ``num_envs`` instances (scene-internal)."""
        if num_envs < 1:
            raise ValueError(f"An asset needs at least one instance, got {num_envs}.")
        self._sim = sim
        self._num_envs = int(num_envs)
        self._name = name or str(getattr(self.cfg, "prim_path", "asset"))
        self._env_origins = env_origins
        # a stopped simulation drops the asset's physics; the next start builds it anew
        self._sim_subscriptions = [sim.subscribe("play", self._on_play, order=0),
                                   sim.subscribe("stop", self._on_stop, order=0)]

    def _on_play(self, event) -> None:
        self._initialize_callback()

    def _on_stop(self, event) -> None:
        self._invalidate_initialize_callback(event)

    def _initialize_callback(self) -> None:
        if self._sim is None:
            raise RuntimeError(f"{type(self).__name__} must be attached to a simulation before initialisation.")
        self._initialize_impl()
        self._is_initialized = True

    def _invalidate_initialize_callback(self, event=None) -> None:
        self._is_initialized = False
        view = getattr(self, "_root_physx_view", None)
        if view is not None and self._sim is not None:
            self._sim._unregister_view(view)

    @property
    def is_initialized(self) -> bool:
        return self._is_initialized

    @property
    def device(self) -> str:
        return self._sim.device

    @property
    def num_instances(self) -> int:
        return self._num_envs

    @property
    def has_debug_vis_implementation(self) -> bool:
        return False

    def set_debug_vis(self, debug_vis: bool) -> bool:
        return False

    def _env_index(self, env_ids) -> torch.Tensor | slice:
        # All instances: a plain slice, so a write of every row is one copy rather than a scatter.
        if env_ids is None or (isinstance(env_ids, slice) and env_ids == slice(None)):
            return slice(None)
        if isinstance(env_ids, slice):
            return self._ALL_INDICES[env_ids]
        return torch.as_tensor(env_ids, dtype=torch.long, device=self.device).reshape(-1)

    def _initialize_impl(self) -> None:
        raise NotImplementedError

    def reset(self, env_ids=None) -> None:
        raise NotImplementedError

    def update(self, dt: float) -> None:
        raise NotImplementedError

    def write_data_to_sim(self) -> None:
        raise NotImplementedError


class RootBody:
    """Root-state writes and external wrenches shared by articulations and rigid objects (both keep the
    root state in their data's ``_root_state_w`` and in their physics view)."""

    def set_external_force_and_torque(self, forces, torques, positions=None, body_ids=None, env_ids=None,
                                      is_global: bool = False) -> None:
        self._permanent_wrench_composer.set_forces_and_torques(forces, torques, positions, body_ids, env_ids, is_global)

    def write_root_state_to_sim(self, root_state, env_ids=None) -> None:
        root_state = torch.as_tensor(root_state, dtype=torch.float32, device=self.device)
        self.write_root_pose_to_sim(root_state[:, 0:7], env_ids)
        self.write_root_velocity_to_sim(root_state[:, 7:13], env_ids)

    def write_root_pose_to_sim(self, root_pose, env_ids=None) -> None:
        envs = self._env_index(env_ids)
        pose = torch.as_tensor(root_pose, dtype=torch.float32, device=self.device).reshape(-1, 7).clone()
        # the pose is kept exactly as written (a restored state must replay bit for bit); only a quaternion
        # that names no rotation is refused
        if not _finite_with_rotations(pose):
            raise ValueError("A root pose needs finite values and a non-zero orientation quaternion (w, x, y, z).")
        self._data._root_state_w[envs, 0:7] = pose
        self._root_physx_view._root_state[envs, 0:7] = pose
        self._data._body_link_vel_w.timestamp = -1.0

    def write_root_velocity_to_sim(self, root_velocity, env_ids=None) -> None:
        envs = self._env_index(env_ids)
        vel = torch.as_tensor(root_velocity, dtype=torch.float32, device=self.device).reshape(-1, 6)
        self._data._root_state_w[envs, 7:13] = vel
        self._root_physx_view._root_state[envs, 7:13] = vel
        self._data._root_link_vel_w.timestamp = -1.0
        self._data._body_link_vel_w.timestamp = -1.0

    write_root_link_pose_to_sim = write_root_pose_to_sim
    write_root_com_velocity_to_sim = write_root_velocity_to_sim
