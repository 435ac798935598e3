"""Base configurations of the spawners: every spawner configuration names its spawn function in ``func``,
called as ``func(prim_path, cfg, translation=None, orientation=None)``."""

from __future__ import annotations

from collections.abc import Callable

from isaaclab.utils import MISSING, configclass

from ..schemas import CollisionPropertiesCfg, MassPropertiesCfg, RigidBodyPropertiesCfg

__all__ = ["RigidObjectSpawnerCfg", "SpawnerCfg"]


@configclass
class SpawnerCfg:
    func: Callable = MISSING
    visible: bool = True
    semantic_tags: list | None = None
    copy_from_source: bool = True


@configclass
class RigidObjectSpawnerCfg(SpawnerCfg):
    mass_props: MassPropertiesCfg | None = None
    rigid_props: RigidBodyPropertiesCfg | None = None
    collision_props: CollisionPropertiesCfg | None = None
    activate_contact_sensors: bool = False
