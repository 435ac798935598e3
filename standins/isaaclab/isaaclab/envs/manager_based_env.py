"""The manager-based environment: simulation, scene, actions, observations and events."""

from __future__ import annotations

import torch

from isaaclab.scene import InteractiveScene
from isaaclab.sim import SimulationContext

from .common import seed_everything


def _check_decimation(cfg) -> int:
    decimation = getattr(cfg, "decimation", None)
    if isinstance(decimation, bool) or not isinstance(decimation, int) or decimation < 1:
        raise ValueError(f"decimation must be a positive integer, got {decimation!r}.")
    return decimation


class ManagerBasedEnv:
    """Builds the simulation context and the scene, then the managers (``load_managers``, dispatched on the
    instance), the manager visualisers, and applies the "startup" events."""

    metadata = {"render_modes": [None, "human", "rgb_array"]}
    is_vector_env = True

    def __init__(self, cfg):
        self.cfg = cfg
        self._is_closed = False
        _check_decimation(cfg)
        if getattr(cfg, "seed", None) is not None:
            cfg.seed = self.seed(cfg.seed)
        self.sim = SimulationContext(cfg.sim)
        self.scene = InteractiveScene(cfg.scene)
        self._sim_step_counter = 0
        self.extras: dict = {}
        self.obs_buf = None
        self.load_managers()
        self.setup_manager_visualizers()
        if "startup" in self.event_manager.available_modes:
            self.event_manager.apply(mode="startup")

    # -- properties ---------------------------------------------------------------------------------------------
    @property
    def num_envs(self) -> int:
        return self.scene.num_envs

    @property
    def physics_dt(self) -> float:
        return float(self.cfg.sim.dt)

    @property
    def step_dt(self) -> float:
        return float(self.cfg.sim.dt) * self.cfg.decimation

    @property
    def device(self):
        return self.sim.device

    @property
    def unwrapped(self):
        return self

    # -- construction hooks -------------------------------------------------------------------------------------
    def load_managers(self) -> None:
        from isaaclab.managers import ActionManager, EventManager, ObservationManager

        self.action_manager = ActionManager(self.cfg.actions, self)
        self.observation_manager = ObservationManager(self.cfg.observations, self)
        self.event_manager = EventManager(self.cfg.events, self)

    def setup_manager_visualizers(self) -> None:
        from isaaclab.ui.widgets import ManagerLiveVisualizer

        self.manager_visualizers = {
            "action_manager": ManagerLiveVisualizer(manager=self.action_manager),
            "observation_manager": ManagerLiveVisualizer(manager=self.observation_manager),
        }

    # -- running ------------------------------------------------------------------------------------------------
    def _physics_steps(self) -> None:
        for _ in range(self.cfg.decimation):
            self._sim_step_counter += 1
            self.action_manager.apply_action()
            self.scene.write_data_to_sim()
            self.sim.step(render=False)
            self.scene.update(dt=self.physics_dt)

    def reset(self, seed: int | None = None, env_ids=None, options=None):
        if seed is not None:
            self.seed(seed)
        if env_ids is None:
            env_ids = torch.arange(self.num_envs, dtype=torch.long, device=self.device)
        self._reset_idx(env_ids)
        self.sim.forward()
        self.obs_buf = self.observation_manager.compute()
        return self.obs_buf, self.extras

    def step(self, action: torch.Tensor):
        self.action_manager.process_action(action.to(self.device))
        self._physics_steps()
        if "interval" in self.event_manager.available_modes:
            self.event_manager.apply(mode="interval", dt=self.step_dt)
        self.obs_buf = self.observation_manager.compute()
        return self.obs_buf, self.extras

    def _reset_idx(self, env_ids) -> None:
        self.scene.reset(env_ids)
        if "reset" in self.event_manager.available_modes:
            self.event_manager.apply(mode="reset", env_ids=env_ids,
                                     global_env_step_count=self._sim_step_counter // self.cfg.decimation)
        self.extras["log"] = dict()
        for manager in (self.observation_manager, self.action_manager, self.event_manager):
            self.extras["log"].update(manager.reset(env_ids) or {})

    @staticmethod
    def seed(seed: int = -1) -> int:
        return seed_everything(seed)

    def close(self) -> None:
        if self._is_closed:
            return
        if SimulationContext.instance() is self.sim:
            SimulationContext.clear_instance()
        self._is_closed = True
