"""Configuration of a rigid object."""

from __future__ import annotations

from isaaclab.utils import configclass

from ..asset_base import AssetBaseCfg
from .rigid_object import RigidObject


@configclass
class RigidObjectCfg(AssetBaseCfg):
    """Settings of a rigid object. ``mass``, ``body_name``, the material and ``view_accessors`` /
    ``max_shapes`` stand in for what the simulator would read from the object's model."""

    @configclass
    class InitialStateCfg:
        pos: tuple = (0.0, 0.0, 0.0)
        rot: tuple = (1.0, 0.0, 0.0, 0.0)
        lin_vel: tuple = (0.0, 0.0, 0.0)
        ang_vel: tuple = (0.0, 0.0, 0.0)

    class_type: type = RigidObject
    init_state: InitialStateCfg = InitialStateCfg()
    body_name: str = "body"
    mass: float = 1.0
    static_friction: float = 1.0
    dynamic_friction: float = 1.0
    restitution: float = 0.0
    view_accessors: tuple = None
    max_shapes: int = None
