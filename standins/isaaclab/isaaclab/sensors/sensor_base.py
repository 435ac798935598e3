"""Base of the sensors: a per-environment clock and a period-based, lazy refresh of the buffers."""

from __future__ import annotations

import torch

from isaaclab.utils import MISSING, configclass


@configclass
class SensorBaseCfg:
    """Common settings of a sensor."""

    class_type: type = None
    prim_path: str = MISSING
    update_period: float = 0.0
    history_length: int = 0
    debug_vis: bool = False


class SensorBase:
    """A sensor with one instance per environment. The scene attaches it, calls ``_initialize_impl`` when the
    simulation starts, ``update(dt)`` after every physics step and ``reset(env_ids)`` on resets. Buffers are
    refreshed through ``_update_buffers_impl`` for the environments whose update period has elapsed, when
    the data is next read (or at once with ``force_recompute``).

    ``_parent_prims`` holds, from initialisation on, the stage prims of the parent path of ``cfg.prim_path``
    (none when the stage does not hold them; the sensor itself need not be a prim). Once attached, the
    sensor follows the simulation: it initialises again whenever a stopped simulation
    plays (after the assets), ``_invalidate_initialize_callback`` runs when it stops, and
    ``_debug_vis_callback`` runs on every rendered frame while debug visualisation is on."""

    def __init__(self, cfg: SensorBaseCfg):
        if cfg.history_length < 0:
            raise ValueError(f"history_length must be >= 0, got {cfg.history_length}.")
        self.cfg = cfg
        self._is_initialized = False
        self._is_visualizing = False
        self._sim = None
        self._num_envs = None
        self._debug_vis_handle = None
        self.set_debug_vis(self.cfg.debug_vis)

    # -- wiring -------------------------------------------------------------------------------------------------
    def _attach(self, sim, num_envs: int, env_origins=None, name: str | None = None) -> None:
        self._sim = sim
        self._num_envs_to_create = int(num_envs)
        self._env_origins = env_origins
        self._name = name
        self._sim_subscriptions = [sim.subscribe("play", self._on_play, order=10),
                                   sim.subscribe("stop", self._on_stop, order=10),
                                   sim.subscribe("render", self._on_render, order=10)]

    def _on_play(self, event) -> None:
        self._initialize_callback()

    def _on_stop(self, event) -> None:
        self._invalidate_initialize_callback(event)

    def _on_render(self, event) -> None:
        if self._is_visualizing:
            self._debug_vis_callback(event)

    def _initialize_callback(self) -> None:
        if self._sim is None:
            raise RuntimeError(f"{type(self).__name__} must be attached to a simulation before initialisation.")
        self._initialize_impl()
        self._is_initialized = True

    def _invalidate_initialize_callback(self, event=None) -> None:
        self._is_initialized = False

    def _initialize_impl(self) -> None:
        self._device = self._sim.device
        self._num_envs = self._num_envs_to_create
        self._parent_prims = self._find_parent_prims()
        self._ALL_INDICES = torch.arange(self._num_envs, dtype=torch.long, device=self._device)
        self._timestamp = torch.zeros(self._num_envs, device=self._device)
        self._timestamp_last_update = torch.zeros_like(self._timestamp)
        self._is_outdated = torch.ones(self._num_envs, dtype=torch.bool, device=self._device)

    def _find_parent_prims(self) -> list:
        """The stage prims that the parent part of ``cfg.prim_path`` names, in stage order (one per
        environment in a scene); empty when the stage holds none of them."""
        from isaaclab.sim.utils import find_matching_prim_paths

        path = str(self.cfg.prim_path).replace("{ENV_REGEX_NS}", "/World/envs/env_.*")
        parent = path.rsplit("/", 1)[0]
        stage = getattr(self._sim, "stage", None)
        if not parent or stage is None:
            return []
        return [stage.GetPrimAtPath(p) for p in find_matching_prim_paths(parent, stage)]

    # -- properties ---------------------------------------------------------------------------------------------
    @property
    def is_initialized(self) -> bool:
        return self._is_initialized

    @property
    def num_instances(self) -> int:
        return self._num_envs

    @property
    def device(self) -> str:
        return self._device

    @property
    def data(self):
        raise NotImplementedError

    @property
    def has_debug_vis_implementation(self) -> bool:
        return type(self)._set_debug_vis_impl is not SensorBase._set_debug_vis_impl

    # -- debug visualisation ------------------------------------------------------------------------------------
    def set_debug_vis(self, debug_vis: bool) -> bool:
        if not self.has_debug_vis_implementation:
            return False
        self._set_debug_vis_impl(debug_vis)
        self._is_visualizing = bool(debug_vis)
        return True

    def _set_debug_vis_impl(self, debug_vis: bool) -> None:
        raise NotImplementedError(f"{type(self).__name__} has no debug visualisation.")

    def _debug_vis_callback(self, event) -> None:
        raise NotImplementedError(f"{type(self).__name__} has no debug visualisation.")

    # -- life cycle ---------------------------------------------------------------------------------------------
    def reset(self, env_ids=None) -> None:
        if env_ids is None:
            env_ids = slice(None)
        elif not isinstance(env_ids, slice):
            env_ids = torch.as_tensor(env_ids, dtype=torch.long, device=self._device)
        self._timestamp[env_ids] = 0.0
        self._timestamp_last_update[env_ids] = 0.0
        self._is_outdated[env_ids] = True

    def update(self, dt: float, force_recompute: bool = False) -> None:
        self._timestamp += dt
        self._is_outdated |= self._timestamp - self._timestamp_last_update + 1e-6 >= self.cfg.update_period
        if force_recompute or self._is_visualizing or self.cfg.history_length > 0:
            self._update_outdated_buffers()

    def _update_outdated_buffers(self) -> None:
        outdated = self._is_outdated.nonzero().squeeze(-1)
        if outdated.numel() > 0:
            self._update_buffers_impl(outdated)
            self._timestamp_last_update[outdated] = self._timestamp[outdated]
            self._is_outdated[outdated] = False

    def _update_buffers_impl(self, env_ids) -> None:
        raise NotImplementedError
