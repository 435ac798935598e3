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
# The spacing of the environments' origins, in metres, where the task's scene names none.
ENV_SPACING = 2.5
ROBOT_PRIM_PATH = "{ENV_REGEX_NS}/Robot"
ENV_PRIM_PATH = "{ENV_REGEX_NS}"
# The scene entity of the profile's "volume_points" request.
VOLUME_POINTS = "volume_points"
_VOLUME_POINTS_KEYS = frozenset(("bodies", "grid", "body_order"))


def build_scene(scene: Any, robot: Any, profile: Any, *, num_envs: int, sensor_period: float) -> Any:
    """The interactive scene configuration of a task: the robot under "robot", the terrain under
    "terrain", one motion reference sensor per motion reference and one rigid object per rigid-object
    reference, each under its own name, and the volume-points sensor under "volume_points" when the
    profile asks for one. The scene's `env_spacing` and `rigid_objects` are read where the scene record
    has them (the environments are then `ENV_SPACING` apart, with no rigid objects).

    The robot's articulation comes from its native asset definition (`assets.articulation`), placed at
    one prim per environment; its articulation caches its centres of mass. The profile's
    "collision_exclusions" (the framework's collision-exclusion records) make the robot's spawn
    author filtered collision pairs between its bodies. The terrain comes from the builder that the
    framework's whole-terrain lookup (`terrain` of its terrain registry) finds for the task's terrain kind
    (the plugin registers them); where the registry offers no such lookup, from the package's own builder
    for that kind (`plugin.WHOLE_TERRAINS`). A kind with no builder is refused, naming the kinds the
    registry lists (`terrain_kinds`, where it offers that too) or the package's own.
    """
    from isaaclab.scene import InteractiveSceneCfg

    from orvo_engine_isaacsim.mimicfeed import build_mimicfeed
    from orvo_engine_isaacsim.propkit import rigid_object_cfg

    cfg = InteractiveSceneCfg(num_envs=num_envs, env_spacing=getattr(scene, "env_spacing", ENV_SPACING))
    cfg.robot = _robot_cfg(robot, profile.get("collision_exclusions") or ())
    cfg.terrain = _terrain_cfg(scene.terrain, profile)
    for reference in scene.motion_references:
        setattr(cfg, reference.name, build_mimicfeed(reference, robot))
    for reference in getattr(scene, "rigid_objects", ()):
        setattr(cfg, reference.name, rigid_object_cfg(reference, prim_path=f"{ENV_PRIM_PATH}/{reference.name}"))
    volume_points = profile.get(VOLUME_POINTS)
    if volume_points is not None:
        setattr(cfg, VOLUME_POINTS, _volume_points_cfg(volume_points))
    return cfg


def _volume_points_cfg(request: Any) -> Any:
    from collections.abc import Mapping

    from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg import BodyspeckCfg
    from orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg import Grid3dDotsowerCfg

    if not isinstance(request, Mapping):
        raise TypeError(f"The isaacsim profile's {VOLUME_POINTS!r} must be a mapping, got {type(request).__name__}.")
    unknown = sorted(set(request) - _VOLUME_POINTS_KEYS)
    if unknown:
        raise ValueError(f"The isaacsim profile's {VOLUME_POINTS!r} has unknown keys {unknown}; "
                         f"expected some of {sorted(_VOLUME_POINTS_KEYS)}.")
    body_order = request.get("body_order")
    return BodyspeckCfg(prim_path=f"{ROBOT_PRIM_PATH}/{request.get('bodies', '.*')}",
                        dotsower=Grid3dDotsowerCfg(**dict(request.get("grid") or {})),
                        body_order=None if body_order is None else list(body_order))


def bind_phantomwalls(env: Any) -> dict:
    """Hand the terrain's virtual obstacles to every volume-points sensor of the environment's scene.
    Returns the obstacles handed over, by name (empty when there are none or no sensor).

    A sensor's initialisation, every time the simulation starts playing (also after a stop), empties its
    registry. Where the simulation offers notifications of that (`env.sim.subscribe`), the obstacles are
    handed over again after every restart; where it does not, the caller calls this again after each
    restart."""
    from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck import Bodyspeck

    scene = env.scene
    walls = dict(getattr(scene.terrain, "phantomwalls", None) or {})
    sensors = [sensor for sensor in scene.sensors.values() if isinstance(sensor, Bodyspeck)]
    if not walls or not sensors:
        return {}

    def register(_event=None) -> None:
        for sensor in sensors:
            sensor.register_phantomwalls(walls)

    register()
    subscribe = getattr(env.sim, "subscribe", None)
    if subscribe is not None:
        # After the sensors' own initialisation on play (they subscribe with order 10).
        subscribe("play", register, order=100)
    return walls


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

    # The framework's whole-terrain lookup wherever its registry offers one, so that what is registered
    # there decides; else the package's own builders, the ones the plugin registers. The kinds a refusal
    # names come from the registry's list where it has one; a registry with the lookup alone lists none.
    lookup = getattr(TERRAIN_EXTENSIONS, "terrain", None)
    if lookup is not None:
        builder = lookup(ENGINE, terrain.kind)
        registered = getattr(TERRAIN_EXTENSIONS, "terrain_kinds", None)
        kinds = None if builder is not None or registered is None else registered(ENGINE)
    else:
        from orvo_engine_isaacsim import groundsmith
        from orvo_engine_isaacsim.plugin import WHOLE_TERRAINS

        name = WHOLE_TERRAINS.get(terrain.kind)
        builder = None if name is None else getattr(groundsmith, name)
        kinds = WHOLE_TERRAINS
    if builder is None:
        listed = "" if kinds is None else f"; registered terrains are {sorted(kinds)}"
        raise NotImplementedError(f"The isaacsim scene has no terrain builder for {terrain.kind!r}{listed}.")
    return builder(terrain, profile)


__all__ = ["PROFILE_DEFAULTS", "bind_phantomwalls", "build_scene"]
