"""Stock MDP pieces of the manager-based environments: actions, observations, rewards, terminations, events."""

from .actions import JointPositionAction, JointPositionActionCfg
from .events import (apply_external_force_torque, push_by_setting_velocity, randomize_actuator_gains,
                     randomize_rigid_body_mass, randomize_rigid_body_material, reset_joints_by_offset,
                     reset_joints_by_scale, reset_root_state_uniform, reset_scene_to_default)
from .observations import (base_ang_vel, base_lin_vel, base_pos_z, generated_commands, joint_pos,
                           joint_pos_limit_normalized, joint_pos_rel, joint_vel, joint_vel_rel, last_action,
                           projected_gravity, root_pos_w, root_quat_w)
from .rewards import (action_l2, action_rate_l2, ang_vel_xy_l2, flat_orientation_l2, is_alive, is_terminated,
                      joint_acc_l2, joint_deviation_l1, joint_pos_limits, joint_torques_l2, joint_vel_l1, joint_vel_l2,
                      lin_vel_z_l2)
from .terminations import bad_orientation, joint_pos_out_of_limit, root_height_below_minimum, time_out
