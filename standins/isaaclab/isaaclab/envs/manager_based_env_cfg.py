"""Configuration of the manager-based environment."""

from __future__ import annotations

from isaaclab.sim import SimulationCfg
from isaaclab.utils import MISSING, configclass

from .common import ViewerCfg


@configclass
class ManagerBasedEnvCfg:
    """Sections (``scene``, ``observations``, ``actions``, ``events``) may be configuration objects or plain
    attribute namespaces; the managers iterate their attributes."""

    viewer: ViewerCfg = ViewerCfg()
    sim: SimulationCfg = SimulationCfg()
    ui_window_class_type: type = None
    seed: int = None
    decimation: int = MISSING
    scene: object = MISSING
    recorders: object = None
    observations: object = MISSING
    actions: object = MISSING
    events: object = None
    rerender_on_reset: bool = False
