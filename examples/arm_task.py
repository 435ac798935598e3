"""A small portable task for the main job: a 3-joint arm tracks a commanded joint-position target,
and is compared with a motion reference (a recorded wave of the arm) by the monitors.

Everything here is engine-independent (the framework's portable records and plain term functions);
only the "isaacsim" profile and engine extras name this backend.
"""
from __future__ import annotations

import torch
from orvo_api.spec.mdp import (ActionSpec, CommandTermSpec, EntityRef, EventTermSpec, MdpSpec, NoiseSpec,
                               ObservationGroupSpec, ObservationTermSpec, RewardGroupSpec, RewardTermSpec,
                               TerminationTermSpec)
from orvo_api.spec.robot import RobotSpec
from orvo_api.spec.sensor import MotionReferenceRef
from orvo_api.spec.task import (AgentSpec, ArticulationSchema, PhantomwallSpec, SceneSpec, SimSpec, SubTerrainSpec,
                                TaskSpec, TerrainGeneratorSpec, TerrainSpec)

JOINTS = ("shoulder", "elbow", "wrist")
# The arm's wave (examples/make_arm_clip.py), under the framework's data root: a window of five frames
# 0.02 s apart, refreshed every environment step.
MOTION = MotionReferenceRef(name="motion_reference", clip="motions/arm_wave.json", update_period=0.02,
                            num_frames=5, frame_interval_s=0.02)
ARM = EntityRef("robot", joint_names=JOINTS, preserve_order=True)


# -- portable terms: functions of the environment, and one command class ---------------------------


def joint_pos_rel(env, asset_cfg):
    data = env.scene[asset_cfg.name].data
    return data.joint_pos[:, asset_cfg.joint_ids] - data.default_joint_pos[:, asset_cfg.joint_ids]


def joint_vel(env, asset_cfg):
    return env.scene[asset_cfg.name].data.joint_vel[:, asset_cfg.joint_ids]


def target(env, command_name):
    return env.command_manager.get_command(command_name)


def last_action(env):
    return env.action_manager.action


def track_target(env, command_name, asset_cfg, std):
    error = env.scene[asset_cfg.name].data.joint_pos[:, asset_cfg.joint_ids] - target(env, command_name)
    return torch.exp(-(error**2).sum(dim=1) / std**2)


def joint_vel_l2(env, asset_cfg):
    return (joint_vel(env, asset_cfg) ** 2).sum(dim=1)


def time_out(env):
    return env.episode_length_buf >= env.max_episode_length


class JointTarget:
    """A joint-position target per environment, resampled uniformly in "range"."""

    def __init__(self, *, env, params):
        self.env, self.params = env, params
        self._command = torch.zeros(env.num_envs, len(JOINTS), device=env.device)
        self.metrics = {"error": torch.zeros(env.num_envs, device=env.device)}

    @property
    def command(self):
        return self._command

    def _update_metrics(self):
        joint_pos = self.env.scene["robot"].data.joint_pos
        self.metrics["error"] = (joint_pos - self._command).norm(dim=1)

    def _resample_command(self, env_ids):
        lo, hi = self.params["range"]
        self._command[env_ids] = torch.empty(len(env_ids), len(JOINTS), device=self.env.device).uniform_(lo, hi)

    def _update_command(self):
        pass


def agent(**settings):
    return settings


# -- the arm's robot package: its native asset for "isaacsim" ---------------------------------------

ARM_ASSET = "example_arm"
BODIES = ("base", "upper", "fore", "hand")
# The arm's chain: base -> upper arm (shoulder) -> forearm (elbow) -> hand (wrist). Every joint turns about its
# body's y axis; each link starts where the previous one ends, along its parent's x axis, so at zero angles the arm
# reaches straight forward at shoulder height. The hand's 0.1 m carries no further body.
SHOULDER_HEIGHT = 0.2
LINK_LENGTHS = (0.3, 0.25, 0.1)  # upper arm, forearm, hand
# The arm's rest pose: elbow bent, the hand level (the three angles cancel), about 0.18 m above its base.
DEFAULT_POSE = {"shoulder": 0.3, "elbow": -0.6, "wrist": 0.3}


def arm_articulation(variant, robot):
    """The arm's articulation model for "isaacsim": the stand-in robot description of its model file (the chain
    above), one implicit drive group over every joint; drives, default pose and root pose come from the portable
    robot specification `robot`."""
    import re

    from isaaclab.actuators import ImplicitActuatorCfg
    from isaaclab.assets.articulation import ArticulationCfg, RobotDescriptionCfg

    joints = {j.name: j for j in robot.joint_properties}
    ordered = [joints[name] for name in robot.joint_names]
    description = RobotDescriptionCfg(
        joint_names=list(robot.joint_names), body_names=list(robot.body_names),
        body_parents=[None, "base", "upper", "fore"], body_joints=[None, *JOINTS],
        body_offsets=[(0.0, 0.0, 0.0), (0.0, 0.0, SHOULDER_HEIGHT), (LINK_LENGTHS[0], 0.0, 0.0),
                      (LINK_LENGTHS[1], 0.0, 0.0)],
        joint_axes=(0.0, 1.0, 0.0), joint_types="revolute",
        joint_stiffness=[j.stiffness for j in ordered], joint_damping=[j.damping for j in ordered],
        joint_effort_limit=[j.effort_limit for j in ordered], joint_velocity_limit=[j.velocity_limit for j in ordered])
    init_state = ArticulationCfg.InitialStateCfg(
        pos=tuple(robot.default_root_pos), rot=tuple(robot.default_root_quat_wxyz),
        joint_pos={re.escape(j.name): j.default_pos for j in ordered})
    return ArticulationCfg(description=description, init_state=init_state,
                           soft_joint_pos_limit_factor=robot.soft_joint_pos_limit_factor,
                           actuators={"arm": ImplicitActuatorCfg(joint_names_expr=[".*"])})


def register_arm_asset() -> None:
    """What the arm's robot package does when the framework loads it: register the arm's native asset."""
    from orvo_engine.assets import NativeJointConfig, NativeRobotConfig, register_native_asset

    config = NativeRobotConfig(
        name="arm", asset_id=ARM_ASSET, urdf_path="/assets/example_arm.urdf", root_body="base", joint_names=JOINTS,
        body_names=BODIES,
        joint_properties=tuple(NativeJointConfig(name=n, default_pos=DEFAULT_POSE[n], stiffness=40.0, damping=2.0,
                                                 effort_limit=30.0, velocity_limit=10.0) for n in JOINTS))
    register_native_asset(ARM_ASSET, "isaacsim", config=config, builder_name="articulation",
                          resource_field="urdf_path", resource_kind="urdf", builder=arm_articulation)


# -- the task --------------------------------------------------------------------------------------


def rough_terrain() -> TerrainSpec:
    """A rough ground of 4 x 4 tiles, pyramid stairs and box grids, with cylinders along its sharp edges."""
    tiles = {
        "stairs": SubTerrainSpec(kind="pyramid_stairs", proportion=0.5,
                                 params={"step_height_range": (0.05, 0.15), "step_width": 0.4}),
        "boxes": SubTerrainSpec(kind="boxes", proportion=0.5,
                                params={"grid_width": 0.45, "grid_height_range": (0.02, 0.1)}),
    }
    return TerrainSpec(
        kind="rough",
        generator=TerrainGeneratorSpec(seed=0, size=(8.0, 8.0), border_width=2.0, num_rows=4, num_cols=4,
                                       curriculum=True, max_init_level=1, sub_terrains=tiles),
        phantomwalls=(PhantomwallSpec(kind="greedy_rimpost", name="edges", cylinder_radius=0.05, min_points=2),),
    )


# A block of volume points around the arm's hand, 0.8 m square, from 0.2 below it to 0.1 above: as the arm moves over a
# rough terrain the block sweeps through the virtual obstacles laid along the terrain's edges.
VOLUME_POINTS = {"bodies": "hand", "grid": {"x_min": -0.4, "x_max": 0.4, "x_num": 9, "y_min": -0.4, "y_max": 0.4,
                                            "y_num": 9, "z_min": -0.2, "z_max": 0.1, "z_num": 3}}


def arm_task(*, robot: RobotSpec, monitors: dict, terrain: TerrainSpec | None = None,
             volume_points: dict | None = None) -> TaskSpec:
    """The task over the arm's portable robot specification (as the engine gives it: `robot_spec`), with the
    volume-points sensor of `volume_points` (the "isaacsim" profile's request) when given."""
    policy = ObservationGroupSpec(terms={
        "joint_pos": ObservationTermSpec(func=joint_pos_rel, params={"asset_cfg": ARM},
                                         noise=NoiseSpec(kind="uniform", lo=-0.01, hi=0.01)),
        "joint_vel": ObservationTermSpec(func=joint_vel, params={"asset_cfg": ARM}, scale=0.1),
        "target": ObservationTermSpec(func=target, params={"command_name": "target"}),
        "last_action": ObservationTermSpec(func=last_action),
    })
    critic = ObservationGroupSpec(terms={
        "joint_pos": ObservationTermSpec(func=joint_pos_rel, params={"asset_cfg": ARM}),
        "joint_vel": ObservationTermSpec(func=joint_vel, params={"asset_cfg": ARM}),
    })
    rewards = {
        "task": RewardGroupSpec(terms={
            "tracking": RewardTermSpec(func=track_target, weight=1.0,
                                       params={"command_name": "target", "asset_cfg": ARM, "std": 0.5})}),
        "regularization": RewardGroupSpec(terms={
            "joint_vel_l2": RewardTermSpec(func=joint_vel_l2, weight=-0.01, params={"asset_cfg": ARM})}),
    }
    mdp = MdpSpec(
        observations={"policy": policy, "critic": critic},
        # The randomly delayed joint-position action: each environment lags 1 to 3 physics steps.
        actions={"joint_pos": ActionSpec(func="joint_position", target=ARM,
                                         params={"scale": 0.5, "use_default_offset": True, "delay_range": (1, 3)})},
        rewards=rewards,
        terminations={"time_out": TerminationTermSpec(func=time_out, time_out=True)},
        events={
            "reset_joints": EventTermSpec(func="reset_joints_by_offset", mode="reset", target=EntityRef("robot"),
                                          params={"position_range": (-0.1, 0.1), "velocity_range": (0.0, 0.0)}),
            # Each environment's default pose is shifted once; the action's offsets follow it.
            "default_pose": EventTermSpec(func="randomize_joint_default", mode="startup", target=ARM,
                                          params={"range": (-0.05, 0.05)}),
            # A new constant encoder offset per joint at every reset.
            "encoder_bias": EventTermSpec(func="randomize_encoder_bias", mode="reset", target=ARM,
                                          params={"bias_range": (-0.01, 0.01)}),
        },
        commands={"target": CommandTermSpec(func=JointTarget,
                                            params={"range": (-0.5, 0.5), "resampling_time_range": (1.0, 2.0)})},
    )
    return TaskSpec(
        task_id="example-arm-track-v0",
        robot=robot,
        scene=SceneSpec(terrain=terrain or TerrainSpec(kind="plane"), motion_references=(MOTION,)),
        sim=SimSpec(physics_dt=0.005, decimation=4, episode_length_s=2.0,
                    profiles={"isaacsim": {"payoffdesk": "multi",
                                           **({"volume_points": volume_points} if volume_points else {})}}),
        mdp=mdp,
        agent=AgentSpec(entry=agent, params={"learning_rate": 1e-3}),
        engine_extras={"isaacsim": {"monitors": monitors}},
        articulation_schemas={"arm": ArticulationSchema(asset_id="example_arm")},
    )
