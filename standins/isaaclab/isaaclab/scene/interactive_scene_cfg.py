"""Configuration of the interactive scene: settings, then one attribute per scene entity."""

from __future__ import annotations

from isaaclab.utils import MISSING, configclass


@configclass
class InteractiveSceneCfg:
    """Scene settings. Every further attribute (declared in a subclass or set on an instance) is an entity:
    an articulation, rigid object, sensor or terrain configuration, built under the attribute's name."""

    num_envs: int = MISSING
    env_spacing: float = MISSING
    lazy_sensor_update: bool = True
    replicate_physics: bool = True
    filter_collisions: bool = True
