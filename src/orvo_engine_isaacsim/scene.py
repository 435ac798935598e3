"""Engine profile defaults and the scene configuration of a compiled task.

Loaded by the adapter before the simulator boots: the simulator layer is imported only inside
`build_scene`.
"""

from __future__ import annotations

import re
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

GROUND_PRIM_PATH = "/World/ground"
ROBOT_PRIM_PATH = "{ENV_REGEX_NS}/Robot"

# Drive and limit values of a joint whose portable properties leave them open: what the simulator
# reads from a robot description that sets none.
_JOINT_DEFAULTS = {
    "stiffness": 0.0,
    "damping": 0.0,
    "armature": 0.0,
    "effort_limit": 1000.0,
    "velocity_limit": 100.0,
}


def build_scene(scene: Any, robot: Any, profile: Any, *, num_envs: int, sensor_period: float) -> Any:
    """The interactive scene configuration of a task: the robot under "robot", the terrain under
    "terrain", and one motion reference sensor per motion reference, under the reference's name.

    Builds what the stand-in platform simulates: a plane terrain, the robot's articulation and the
    motion references. Scene entities this module cannot build yet (other terrain kinds, rigid
    objects) are refused with a clear error rather than left out of the scene.
    """
    from isaaclab.scene import InteractiveSceneCfg

    from orvo_engine_isaacsim.mimicfeed import build_mimicfeed

    _refuse_unbuilt_entities(scene)
    cfg = InteractiveSceneCfg(num_envs=num_envs, env_spacing=scene.env_spacing)
    cfg.robot = _robot_cfg(robot)
    cfg.terrain = _terrain_cfg(scene.terrain)
    for reference in scene.motion_references:
        setattr(cfg, reference.name, build_mimicfeed(reference, robot))
    return cfg


def _refuse_unbuilt_entities(scene: Any) -> None:
    kind = scene.terrain.kind
    if kind != "plane":
        raise NotImplementedError(f"The isaacsim scene builds only 'plane' terrains so far, not {kind!r}.")
    names = [entity.name for entity in getattr(scene, "rigid_objects", ())]
    if names:
        raise NotImplementedError(f"The isaacsim scene cannot build rigid_objects yet: {names}.")


def _robot_cfg(robot: Any) -> Any:
    from isaaclab.actuators import ImplicitActuatorCfg
    from isaaclab.assets.articulation import ArticulationCfg, RobotDescriptionCfg

    joint_names = list(robot.joint_names)
    body_names = list(robot.body_names) or [robot.root_body or "base"]
    props = {p.name: p for p in robot.joint_properties}

    def per_joint(field: str) -> list[float]:
        values = []
        for name in joint_names:
            value = getattr(props.get(name), field, None)
            values.append(_JOINT_DEFAULTS[field] if value is None else float(value))
        return values

    description = RobotDescriptionCfg(
        joint_names=joint_names,
        body_names=body_names,
        joint_stiffness=per_joint("stiffness"),
        joint_damping=per_joint("damping"),
        joint_armature=per_joint("armature"),
        joint_effort_limit=per_joint("effort_limit"),
        joint_velocity_limit=per_joint("velocity_limit"),
    )
    # Joint names are literal names here, not patterns.
    joint_pos = {re.escape(p.name): float(p.default_pos) for p in robot.joint_properties}
    init_state = ArticulationCfg.InitialStateCfg(
        pos=tuple(robot.default_root_pos),
        rot=tuple(robot.default_root_quat_wxyz),
        joint_pos=joint_pos or {".*": 0.0},
    )
    # One implicit drive group over every joint, with the description's gains.
    actuators = {"joints": ImplicitActuatorCfg(joint_names_expr=[".*"])} if joint_names else {}
    return ArticulationCfg(
        prim_path=ROBOT_PRIM_PATH,
        description=description,
        init_state=init_state,
        actuators=actuators,
        soft_joint_pos_limit_factor=robot.soft_joint_pos_limit_factor,
    )


def _terrain_cfg(terrain: Any) -> Any:
    from isaaclab.sim import RigidBodyMaterialCfg
    from isaaclab.terrains import TerrainImporterCfg

    material = RigidBodyMaterialCfg(
        static_friction=terrain.static_friction,
        dynamic_friction=terrain.dynamic_friction,
        restitution=terrain.restitution,
    )
    return TerrainImporterCfg(prim_path=GROUND_PRIM_PATH, terrain_type="plane", physics_material=material)


__all__ = ["PROFILE_DEFAULTS", "build_scene"]
