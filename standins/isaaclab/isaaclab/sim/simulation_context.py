"""The simulation context: owns the physics clock and steps every registered physics view."""

from __future__ import annotations

import torch
from pxr import Gf, Usd, UsdGeom, UsdPhysics

from .simulation_cfg import SimulationCfg

__all__ = ["SimulationContext"]


class SimulationContext:
    """Steps the stand-in physics. The most recently created context is the current one (``instance()``):
    assets and sensors built afterwards attach to it, as they attach to the running simulation."""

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
        self.physics_call_log: list = []
        self._views: list = []
        self._physics_dt = float(self.cfg.dt)
        self._current_time = 0.0
        self._step_count = 0
        self._forward_count = 0
        self._render_count = 0
        self._playing = True
        self._stage = self._new_stage()
        SimulationContext._instance = self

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
        return not self._playing

    def has_gui(self) -> bool:
        return False

    def has_rtx_sensors(self) -> bool:
        return False

    # -- physics --------------------------------------------------------------------------------------------
    def _register_view(self, view) -> None:
        self._views.append(view)

    def reset(self, soft: bool = False) -> None:
        self._playing = True

    def play(self) -> None:
        self._playing = True

    def pause(self) -> None:
        self._playing = False

    def stop(self) -> None:
        self._playing = False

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

    def set_camera_view(self, eye, target, camera_prim_path: str = "/OmniverseKit_Persp") -> None:
        pass
