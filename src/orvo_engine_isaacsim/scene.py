"""Engine profile defaults and the scene configuration of a compiled task.

Loaded by the adapter before the simulator boots: the simulator layer is imported only inside
`build_scene`.
"""

from __future__ import annotations

from types import MappingProxyType
from typing import Any

# Defaults of the "isaacsim" engine profile; a task's own "isaacsim" profile updates a copy.
# Read-only, so that no caller can change the defaults of every later compilation. The GPU
# contact-budget keys are left out on purpose: the simulation configuration then applies its
# mesh-terrain defaults.
PROFILE_DEFAULTS = MappingProxyType(
    {
        "payoffdesk": "single",
        "use_terrain_physics_material": False,
    }
)

ENGINE = "isaacsim"
ROBOT_PRIM_PATH = "{ENV_REGEX_NS}/Robot"
ENV_PRIM_PATH = "{ENV_REGEX_NS}"


def build_scene(scene: Any, robot: Any, profile: Any, *, num_envs: int, sensor_period: float) -> Any:
    """The interactive scene configuration of a task: the robot under "robot", the terrain under
    "terrain", one motion reference sensor per motion reference and one rigid object per rigid-object
    reference, each under its own name.

    The robot's articulation comes from its native asset definition (`assets.articulation`), placed at
    one prim per environment; its articulation caches its centres of mass. The profile's
    "collision_exclusions" (the framework's collision-exclusion records) make the robot's spawn
    author filtered collision pairs between its bodies. The terrain comes from the terrain builder
    registered for the task's terrain kind (the plugin registers them).
    """
    from isaaclab.scene import InteractiveSceneCfg

    from orvo_engine_isaacsim.mimicfeed import build_mimicfeed
    from orvo_engine_isaacsim.propkit import rigid_object_cfg

    cfg = InteractiveSceneCfg(num_envs=num_envs, env_spacing=scene.env_spacing)
    cfg.robot = _robot_cfg(robot, profile.get("collision_exclusions") or ())
    cfg.terrain = _terrain_cfg(scene.terrain, profile)
    for reference in scene.motion_references:
        setattr(cfg, reference.name, build_mimicfeed(reference, robot))
    for reference in scene.rigid_objects:
        setattr(cfg, reference.name, rigid_object_cfg(reference, prim_path=f"{ENV_PRIM_PATH}/{reference.name}"))
    return cfg


def _robot_cfg(robot: Any, exclusions: Any) -> Any:
    from orvo_engine_isaacsim.assets import articulation
    from orvo_engine_isaacsim.relations import with_collision_exclusions

    cfg = articulation(robot).replace(prim_path=ROBOT_PRIM_PATH)
    exclusions = tuple(exclusions)
    if exclusions:
        if cfg.spawn is None:
            raise ValueError(f"The isaacsim profile asks for collision exclusions of robot {robot.name!r}, but its "
                             "articulation configuration has no spawn configuration to author them with.")
        cfg = cfg.replace(spawn=with_collision_exclusions(cfg.spawn, exclusions))
    return cfg


def _terrain_cfg(terrain: Any, profile: Any) -> Any:
    from orvo_engine.registry import TERRAIN_EXTENSIONS

    builder = TERRAIN_EXTENSIONS.terrain(ENGINE, terrain.kind)
    if builder is None:
        kinds = sorted(TERRAIN_EXTENSIONS.terrain_kinds(ENGINE))
        raise NotImplementedError(
            f"The isaacsim scene has no terrain builder for {terrain.kind!r}; registered terrains are {kinds}."
        )
    return builder(terrain, profile)


__all__ = ["PROFILE_DEFAULTS", "build_scene"]
