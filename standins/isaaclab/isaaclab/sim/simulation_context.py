"""The simulation context: owns the physics clock and steps every registered physics view."""

from __future__ import annotations

import contextlib
import itertools
import weakref

import torch
from isaacsim.core.simulation_manager import SimulationManager
from omni.physics.tensors.impl.api import SimulationView
from pxr import Gf, Usd, UsdGeom, UsdPhysics

from .physics import PhysicsCallLog
from .simulation_cfg import SimulationCfg

__all__ = ["SimulationContext", "SimulationEvent"]


class SimulationEvent:
    """A notification of the simulation: ``type`` is "play", "stop" or "render"."""

    def __init__(self, type: str):
        self.type = type


class _Subscription:
    """Handle of a callback subscribed to simulation notifications; ``unsubscribe`` removes it."""

    def __init__(self, owner, kind: str, order: int, callback):
        self._owner = weakref.ref(owner)
        self.kind = kind
        self.order = order
        # bound methods are held weakly, so a subscription never keeps its sensor or asset alive
        self._callback = weakref.WeakMethod(callback) if hasattr(callback, "__self__") else (lambda: callback)

    def __call__(self, event) -> bool:
        callback = self._callback()
        if callback is None:
            return False
        callback(event)
        return True

    def unsubscribe(self) -> None:
        owner = self._owner()
        if owner is not None:
            owner._unsubscribe(self)


class SimulationContext:
    """Steps the stand-in physics. The most recently created context is the current one (``instance()``):
    assets and sensors built afterwards attach to it, as they attach to the running simulation.

    Notifications: ``subscribe("play" | "stop" | "render", callback, order)`` calls ``callback(event)`` when
    a stopped simulation starts playing again, when it stops, and on every rendered frame, in ascending
    ``order`` (then subscription order). A new context starts playing; each start hands the simulation
    manager a new physics simulation view over the views registered since, and each stop invalidates it.

    Call record (for tests): ``physics_call_log`` holds the calls other code makes on the physics views
    (tensor arguments cloned), but only inside ``with sim.record_physics_calls() as log:``, which empties
    the log, records into it until the block ends and leaves it for inspection. Outside such a block no
    call is recorded: the record would otherwise grow by the size of every tensor written, without end."""

    _instance: "SimulationContext | None" = None

    def __init__(self, cfg: SimulationCfg | None = None):
        self.cfg = SimulationCfg() if cfg is None else cfg
        if float(self.cfg.dt) <= 0.0:
            raise ValueError(f"The physics time step must be positive, got {self.cfg.dt!r}.")
        if int(self.cfg.render_interval) < 1:
            raise ValueError(f"The render interval must be at least 1, got {self.cfg.render_interval!r}.")
        self.device = str(self.cfg.device)
        torch.empty(0, device=self.device)  # fails early on a device this machine does not have
        gravity = torch.tensor([float(g) for g in self.cfg.gravity], dtype=torch.float32)
        self.gravity = gravity
        # direction of gravity (world frame); a zero gravity keeps the conventional "down" direction
        norm = torch.linalg.norm(gravity)
        self.gravity_dir = gravity / norm if norm > 0 else torch.tensor([0.0, 0.0, -1.0])
        self.physics_call_log = PhysicsCallLog()
        self._views: list = []
        self._physics_dt = float(self.cfg.dt)
        self._current_time = 0.0
        self._step_count = 0
        self._forward_count = 0
        self._render_count = 0
        self._playing = True
        self._stage = self._new_stage()
        self._stopped = False
        self._subscriptions: list = []
        self._sequence = itertools.count()
        SimulationContext._instance = self
        SimulationManager._set_physics_sim_view(SimulationView(self._body_sources, self.device))

    def _new_stage(self) -> Usd.Stage:
        """A new in-memory stage, z up, in metres, holding the physics scene at ``cfg.physics_prim_path``."""
        stage = Usd.Stage.CreateInMemory()
        UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.z)
        UsdGeom.SetStageMetersPerUnit(stage, 1.0)
        scene = UsdPhysics.Scene.Define(stage, str(self.cfg.physics_prim_path))
        norm = float(torch.linalg.norm(self.gravity))
        scene.CreateGravityDirectionAttr().Set(Gf.Vec3f(*(self.gravity_dir.tolist())))
        scene.CreateGravityMagnitudeAttr().Set(norm)
        return stage

    @property
    def stage(self) -> Usd.Stage:
        """The USD stage this simulation authors and reads."""
        return self._stage

    # -- singleton access ---------------------------------------------------------------------------------
    @classmethod
    def instance(cls) -> "SimulationContext | None":
        return cls._instance

    @classmethod
    def clear_instance(cls) -> None:
        cls._instance = None
        SimulationManager._set_physics_sim_view(None)

    # -- clock ----------------------------------------------------------------------------------------------
    def get_physics_dt(self) -> float:
        return self._physics_dt

    def get_rendering_dt(self) -> float:
        return self._physics_dt * int(self.cfg.render_interval)

    @property
    def current_time(self) -> float:
        return self._current_time

    def is_playing(self) -> bool:
        return self._playing

    def is_stopped(self) -> bool:
        return self._stopped

    def has_gui(self) -> bool:
        return False

    def has_rtx_sensors(self) -> bool:
        return False

    # -- notifications ----------------------------------------------------------------------------------------
    def subscribe(self, kind: str, callback, order: int = 0) -> _Subscription:
        if kind not in ("play", "stop", "render"):
            raise ValueError(f"Unknown simulation notification {kind!r}; expected 'play', 'stop' or 'render'.")
        if not callable(callback):
            raise TypeError(f"A simulation notification callback must be callable, got {type(callback).__name__}.")
        sub = _Subscription(self, kind, int(order), callback)
        self._subscriptions.append((int(order), next(self._sequence), sub))
        self._subscriptions.sort(key=lambda entry: entry[:2])
        return sub

    def _unsubscribe(self, sub) -> None:
        self._subscriptions = [entry for entry in self._subscriptions if entry[2] is not sub]

    def _notify(self, kind: str) -> None:
        event = SimulationEvent(kind)
        dead = []
        for entry in list(self._subscriptions):
            sub = entry[2]
            if sub.kind == kind and not sub(event):
                dead.append(sub)
        for sub in dead:
            self._unsubscribe(sub)

    @contextlib.contextmanager
    def record_physics_calls(self):
        """Record the physics view calls made inside the block into the emptied ``physics_call_log``."""
        log = self.physics_call_log
        if log.recording:
            raise RuntimeError("The physics calls are being recorded already.")
        log.clear()
        log.recording = True
        try:
            yield log
        finally:
            log.recording = False

    # -- physics --------------------------------------------------------------------------------------------
    def _register_view(self, view) -> None:
        self._views.append(view)

    def _unregister_view(self, view) -> None:
        self._views = [v for v in self._views if v is not view]

    def _body_sources(self) -> list:
        return [v for v in self._views if hasattr(v, "_body_states")]

    def get_contact_report(self) -> dict:
        """The rigid contacts of the current state against the contact buffers of ``cfg.physx``.

        This stand-in has no collision pipeline, so it counts plainly: every body whose origin is at or below
        the ground plane (z <= 0) touches it through one contact patch of four contact points. The budgets are
        the physx settings "gpu_max_rigid_patch_count" and "gpu_max_rigid_contact_count"; a count above its
        budget is an overflow, as the engine would report after dropping the contacts that did not fit."""
        patches = 0
        for view in self._body_sources():
            if view.count and view.max_links:
                # heights alone: the positions, without the velocities a full state would compute
                heights = view._body_positions()[..., 2] if hasattr(view, "_body_positions") else \
                    view._body_states()[..., 2]
                patches += int((heights <= 0.0).sum())
        physx = self.cfg.physx
        return {
            "rigid_patch_count": patches,
            "rigid_contact_count": 4 * patches,
            "gpu_max_rigid_patch_count": int(physx.gpu_max_rigid_patch_count),
            "gpu_max_rigid_contact_count": int(physx.gpu_max_rigid_contact_count),
        }

    def reset(self, soft: bool = False) -> None:
        self.play()

    def play(self) -> None:
        self._playing = True
        if not self._stopped:
            return  # playing already, or resuming from a pause: nothing starts anew
        self._stopped = False
        if SimulationContext._instance is self:
            SimulationManager._set_physics_sim_view(SimulationView(self._body_sources, self.device))
        self._notify("play")

    def pause(self) -> None:
        self._playing = False

    def stop(self) -> None:
        self._playing = False
        if self._stopped:
            return
        self._stopped = True
        self._notify("stop")
        if SimulationContext._instance is self:
            SimulationManager._set_physics_sim_view(None)

    def step(self, render: bool = True) -> None:
        """Advance every physics view by one physics time step."""
        if not self._playing:
            return
        for view in self._views:
            view._advance(self._physics_dt, self)
        self._current_time += self._physics_dt
        self._step_count += 1
        if render:
            self.render()

    def forward(self) -> None:
        """Bring derived physics quantities up to date without advancing time (kinematics only here)."""
        self._forward_count += 1

    def render(self, mode=None) -> None:
        self._render_count += 1
        self._notify("render")

    def set_camera_view(self, eye, target, camera_prim_path: str = "/OmniverseKit_Persp") -> None:
        pass
