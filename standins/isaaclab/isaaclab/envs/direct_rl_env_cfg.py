"""Configuration of the direct RL environment."""

from __future__ import annotations

from isaaclab.sim import SimulationCfg
from isaaclab.utils import MISSING, configclass

from .common import ViewerCfg


@configclass
class DirectRLEnvCfg:
    """Spaces are given as sizes (ints) or gymnasium spaces."""

    viewer: ViewerCfg = ViewerCfg()
    sim: SimulationCfg = SimulationCfg()
    seed: int = None
    decimation: int = MISSING
    is_finite_horizon: bool = False
    episode_length_s: float = MISSING
    scene: object = MISSING
    events: object = None
    observation_space: object = MISSING
    num_observations: int = None
    state_space: object = None
    num_states: int = None
    action_space: object = MISSING
    num_actions: int = None
    rerender_on_reset: bool = False
