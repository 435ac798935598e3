"""Configuration of an articulation and the stand-in robot description it is built from."""

from __future__ import annotations

from isaaclab.utils import MISSING, configclass

from ..asset_base import AssetBaseCfg
from .articulation import Articulation


@configclass
class RobotDescriptionCfg:
    """What the simulator would read from the robot's model file: names, body layout, joint limits and
    drive defaults. Per-joint values take a number (all joints), a sequence (one per joint) or a mapping
    {regex: number}; per-body values a number or a sequence."""

    joint_names: list = MISSING
    body_names: list = MISSING
    body_offsets: list = None  # (x, y, z) of every body in the root frame; None spaces them 0.1 m along x
    # kinematic tree (None: every body rides on the root at its offset). With it, body_offsets and
    # body_rotations place each body in its parent's frame (None: at the parent's origin, unturned), and each
    # body names the joint that moves it (None for a fixed one); the first body is the root.
    body_parents: list = None  # name of every body's parent body; None for the first body
    body_rotations: list = None  # (w, x, y, z) of every body in its parent's frame
    body_joints: list = None  # name of the joint between every body and its parent, or None
    joint_axes: object = (0.0, 0.0, 1.0)  # axis of every joint in its body's frame, or one axis per joint
    joint_types: object = "revolute"  # "revolute" or "prismatic", for all joints or one per joint
    body_masses: object = 1.0
    joint_pos_limits: object = (-3.14159, 3.14159)  # one (lower, upper) pair for all joints, or one per joint
    joint_velocity_limit: object = 100.0
    joint_effort_limit: object = 1000.0
    joint_stiffness: object = 0.0
    joint_damping: object = 0.0
    joint_armature: object = 0.0
    joint_friction: object = 0.0
    joint_inertia: object = 0.1  # inertia the drive moves besides the armature
    static_friction: float = 1.0
    dynamic_friction: float = 1.0
    restitution: float = 0.0
    view_accessors: tuple = None  # physics-view properties the engine offers; None = all
    max_shapes: int = None  # collision shapes per instance; None = one per body


@configclass
class ArticulationCfg(AssetBaseCfg):
    """Settings of an articulated asset."""

    @configclass
    class InitialStateCfg:
        """Initial (default) state: root pose/velocity and joint positions/velocities by {regex: value}."""

        pos: tuple = (0.0, 0.0, 0.0)
        rot: tuple = (1.0, 0.0, 0.0, 0.0)
        lin_vel: tuple = (0.0, 0.0, 0.0)
        ang_vel: tuple = (0.0, 0.0, 0.0)
        joint_pos: dict = {".*": 0.0}
        joint_vel: dict = {".*": 0.0}

    class_type: type = Articulation
    init_state: InitialStateCfg = InitialStateCfg()
    description: RobotDescriptionCfg = None
    actuators: dict = {}
    soft_joint_pos_limit_factor: float = 1.0


def simple_robot_cfg(num_joints: int = 3, *, num_bodies: int | None = None, prim_path: str = "{ENV_REGEX_NS}/Robot",
                     stiffness: float = 100.0, damping: float = 5.0, effort_limit: float = 200.0,
                     velocity_limit: float = 50.0, joint_pos_limits: tuple = (-2.0, 2.0),
                     init_joint_pos: dict | None = None, root_pos: tuple = (0.0, 0.0, 0.5),
                     actuator: str = "implicit", **description) -> ArticulationCfg:
    """A small robot for tests: joints "joint_0".."joint_{n-1}", bodies "base", "link_1".. (one more body
    than joints unless ``num_bodies`` is given), one actuator group "joints" driving every joint with the
    given gains ("implicit", "ideal_pd" or "delayed_pd"). Extra keywords go to the description."""
    from isaaclab.actuators import DelayedPDActuatorCfg, IdealPDActuatorCfg, ImplicitActuatorCfg

    if num_joints < 0:
        raise ValueError(f"num_joints must be >= 0, got {num_joints}.")
    num_bodies = num_joints + 1 if num_bodies is None else num_bodies
    if num_bodies < 1:
        raise ValueError(f"num_bodies must be >= 1, got {num_bodies}.")
    actuator_types = {"implicit": ImplicitActuatorCfg, "ideal_pd": IdealPDActuatorCfg, "delayed_pd": DelayedPDActuatorCfg}
    if actuator not in actuator_types:
        raise ValueError(f"Unknown actuator kind {actuator!r}; expected one of {sorted(actuator_types)}.")
    joint_names = [f"joint_{i}" for i in range(num_joints)]
    body_names = ["base"] + [f"link_{i}" for i in range(1, num_bodies)]
    desc = RobotDescriptionCfg(joint_names=joint_names, body_names=body_names, joint_pos_limits=joint_pos_limits,
                               joint_velocity_limit=velocity_limit, joint_effort_limit=effort_limit, **description)
    actuators = {}
    if num_joints:
        actuators["joints"] = actuator_types[actuator](joint_names_expr=[".*"], stiffness=stiffness, damping=damping,
                                                       effort_limit_sim=effort_limit, velocity_limit_sim=velocity_limit)
    init_state = ArticulationCfg.InitialStateCfg(pos=tuple(root_pos),
                                                 joint_pos=dict(init_joint_pos) if init_joint_pos else {".*": 0.0})
    return ArticulationCfg(prim_path=prim_path, description=desc, actuators=actuators, init_state=init_state)
