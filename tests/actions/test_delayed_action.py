"""The randomly delayed joint-position action on the stand-in environment."""
from __future__ import annotations

import dataclasses
import types

import pytest
import torch

from isaaclab.envs import ManagerBasedRLEnv
from isaaclab.envs.mdp import JointPositionAction, JointPositionActionCfg
from orvo_engine_isaacsim import actions as actions_mod
from orvo_engine_isaacsim.actions import RandomlyDelayedJointPositionAction, RandomlyDelayedJointPositionActionCfg
from tests.fixtures.tiny_env import ROBOT, tiny_env_cfg

NUM_JOINTS = 3


def make_env(*, num_envs=4, lags=(0, 0), joint_names=(".*",), preserve_order=False, before=None, **cfg_kw):
    """A stand-in environment whose action "joint_pos" is the delayed action; `before(env_cfg)` runs
    on the configuration first."""
    action_cfg = RandomlyDelayedJointPositionActionCfg(asset_name=ROBOT, joint_names=list(joint_names),
                                                       preserve_order=preserve_order, use_default_offset=False,
                                                       delay_min_lag=lags[0], delay_max_lag=lags[1], **cfg_kw)
    env_cfg = tiny_env_cfg(num_envs=num_envs, num_joints=NUM_JOINTS, actions=types.SimpleNamespace(joint_pos=action_cfg))
    return ManagerBasedRLEnv(env_cfg)


def term(env) -> RandomlyDelayedJointPositionAction:
    return env.action_manager.get_term("joint_pos")


def send(env, values) -> torch.Tensor:
    """Process `values` (num_envs x action_dim) and apply once; return the robot's joint targets."""
    action = term(env)
    action.process_actions(torch.as_tensor(values, dtype=torch.float32))
    action.apply_actions()
    return env.scene[ROBOT].data.joint_pos_target.clone()


def const(env, value):
    return torch.full((env.num_envs, term(env).action_dim), float(value))


# -- module and configuration ------------------------------------------------------------------------------------


def test_module_exports_the_action_and_its_configuration_in_order():
    assert actions_mod.__all__ == ["RandomlyDelayedJointPositionAction", "RandomlyDelayedJointPositionActionCfg"]
    assert issubclass(RandomlyDelayedJointPositionAction, JointPositionAction)
    assert issubclass(RandomlyDelayedJointPositionActionCfg, JointPositionActionCfg)
    fields = {f.name: f.default for f in dataclasses.fields(RandomlyDelayedJointPositionActionCfg)}
    assert fields["class_type"] is RandomlyDelayedJointPositionAction
    assert (fields["delay_min_lag"], fields["delay_max_lag"]) == (0, 0)
    assert RandomlyDelayedJointPositionAction.__annotations__["cfg"] is RandomlyDelayedJointPositionActionCfg
    assert RandomlyDelayedJointPositionAction.__module__ == "orvo_engine_isaacsim.actions"


@pytest.mark.parametrize("lags", [(-1, 0), (3, 2), (-2, -5)])
def test_invalid_lag_range_is_refused_before_the_platform_is_touched(lags):
    env = make_env()
    robot = env.scene[ROBOT]
    del robot.data.encoder_bias
    cfg = RandomlyDelayedJointPositionActionCfg(asset_name=ROBOT, joint_names=[".*"], delay_min_lag=lags[0],
                                                delay_max_lag=lags[1])
    with pytest.raises(ValueError) as info:
        RandomlyDelayedJointPositionAction(cfg=cfg, env=env)
    assert str(info.value) == ("Action delay must satisfy 0 <= delay_min_lag <= delay_max_lag, "
                               f"got ({lags[0]}, {lags[1]}).")
    assert not hasattr(robot.data, "encoder_bias")


@pytest.mark.parametrize("lags, error, message", [
    ((float("nan"), 2), TypeError, "Action delay lags must be integers, got delay_min_lag=nan."),
    ((0, 2.0), TypeError, "Action delay lags must be integers, got delay_max_lag=2.0."),
    ((0, True), TypeError, "Action delay lags must be integers, got delay_max_lag=True."),
    ((0, "2"), TypeError, "Action delay lags must be integers, got delay_max_lag='2'."),
    ((0, 1001), ValueError, "Action delay_max_lag must be at most 1000 physics steps, got 1001."),
    ((0, 10**30), ValueError, f"Action delay_max_lag must be at most 1000 physics steps, got {10**30}."),
])
def test_lags_that_are_not_sane_integers_are_refused_at_construction(lags, error, message):
    env = make_env()
    cfg = RandomlyDelayedJointPositionActionCfg(asset_name=ROBOT, joint_names=[".*"], delay_min_lag=lags[0],
                                                delay_max_lag=lags[1])
    with pytest.raises(error) as info:
        RandomlyDelayedJointPositionAction(cfg=cfg, env=env)
    assert str(info.value) == message


@pytest.mark.parametrize("lags, error, message", [
    ((-1, -1), ValueError, "Action delay must satisfy 0 <= delay_min_lag <= delay_max_lag, got (-1, -1)."),
    ((0, 3), ValueError, "Action delay_max_lag changed from 2 to 3 after construction; the delay ring is sized at "
                         "construction."),
    ((0, float("nan")), TypeError, "Action delay lags must be integers, got delay_max_lag=nan."),
])
def test_lags_changed_after_construction_are_refused_at_the_next_step(lags, error, message):
    env = make_env(lags=(1, 2))
    action = term(env)
    send(env, const(env, 1.0))
    before = (action._delay_write_index, action._delay_valid_steps.clone())
    action.cfg.delay_min_lag, action.cfg.delay_max_lag = lags
    with pytest.raises(error) as info:  # once a modulo by zero that killed the process
        action.apply_actions()
    assert str(info.value) == message
    assert (action._delay_write_index, action._delay_valid_steps.tolist()) == (before[0], before[1].tolist())


@pytest.mark.parametrize("lags", [(0, 0), (1, 2)])
@pytest.mark.parametrize("env_ids, error, message", [
    ([1.0, 2.0], TypeError, "env_ids must be integer environment indices, got 1.0."),
    ([True], TypeError, "env_ids must be integer environment indices, got True."),
    (torch.tensor([1.5]), TypeError, "env_ids must be integer environment indices, got a tensor of torch.float32."),
    (torch.tensor([True, False, True, False]), TypeError,
     "env_ids must be integer environment indices, got a tensor of torch.bool."),
    (torch.tensor([1], device="meta"), ValueError, "env_ids are on device 'meta', the environment runs on 'cpu'."),
], ids=["float-list", "bool-list", "float-tensor", "mask", "other-device"])
def test_reset_refuses_ids_that_are_not_integer_indices_on_the_device(lags, env_ids, error, message):
    env = make_env(num_envs=4, lags=lags)
    for value in range(3):
        send(env, const(env, value))
    action = term(env)
    valid = None if action._delay_valid_steps is None else action._delay_valid_steps.tolist()
    with pytest.raises(error) as info:
        action.reset(env_ids)
    assert str(info.value) == message
    assert valid is None or action._delay_valid_steps.tolist() == valid


# -- encoder bias ---------------------------------------------------------------------------------------------------


def test_encoder_bias_is_created_as_zeros_when_absent():
    env = make_env(num_envs=5)
    bias = env.scene[ROBOT].data.encoder_bias
    assert bias.shape == (5, NUM_JOINTS) and bias.dtype == torch.get_default_dtype()
    assert str(bias.device) == env.device and not bias.any()


def test_existing_encoder_bias_is_used_unchanged():
    env = make_env()
    data = env.scene[ROBOT].data
    data.encoder_bias.copy_(torch.arange(NUM_JOINTS, dtype=torch.float32).repeat(env.num_envs, 1))
    existing = data.encoder_bias
    RandomlyDelayedJointPositionAction(term(env).cfg, env)
    assert data.encoder_bias is existing
    assert data.encoder_bias.tolist() == [[0.0, 1.0, 2.0]] * env.num_envs


def test_bias_columns_of_the_action_joints_are_subtracted_in_action_order():
    env = make_env(joint_names=("joint_2", "joint_0"), preserve_order=True)
    data = env.scene[ROBOT].data
    data.encoder_bias.copy_(torch.tensor([10.0, 20.0, 30.0]).repeat(env.num_envs, 1))
    data.joint_pos_target.zero_()
    target = send(env, torch.tensor([1.0, 2.0]).repeat(env.num_envs, 1))
    # action column 0 drives joint_2 (bias 30), column 1 drives joint_0 (bias 10); joint_1 untouched
    assert target.tolist() == [[2.0 - 10.0, 0.0, 1.0 - 30.0]] * env.num_envs


def test_bias_is_read_at_every_physics_step():
    env = make_env()
    bias = env.scene[ROBOT].data.encoder_bias
    assert send(env, const(env, 1.0))[0].tolist() == [1.0] * NUM_JOINTS
    bias[:, 1] = 0.25  # an event re-draws the bias in place
    assert send(env, const(env, 1.0))[0].tolist() == [1.0, 0.75, 1.0]


# -- delay ----------------------------------------------------------------------------------------------------------


def test_no_delay_keeps_no_ring_and_sends_the_current_target():
    env = make_env(lags=(0, 0))
    action = term(env)
    assert action._delay_history is None and action._delay_valid_steps is None and action._delay_env_ids is None
    assert action._delay_write_index == 0
    for value in (1.0, 2.0, 3.0):
        assert (send(env, const(env, value)) == value).all()
    action.reset([0, 1])
    assert action._delay_history is None and action._delay_write_index == 0


def test_ring_is_allocated_once_with_its_shapes():
    env = make_env(num_envs=6, lags=(1, 4))
    action = term(env)
    assert action._delay_history.shape == (5, 6, NUM_JOINTS)
    assert action._delay_history.dtype == torch.float32
    assert action._delay_valid_steps.dtype == torch.int64 and not action._delay_valid_steps.any()
    assert action._delay_env_ids.tolist() == list(range(6))
    ring = action._delay_history
    for value in range(7):
        send(env, const(env, value))
    assert action._delay_history is ring
    assert action._delay_valid_steps.tolist() == [4] * 6  # saturates at the largest lag
    assert action._delay_write_index == 7 % 5


def test_fixed_lag_holds_the_first_target_then_trails():
    env = make_env(lags=(2, 2))
    sent = [send(env, const(env, value))[:, 0].tolist() for value in range(5)]
    assert sent == [[v] * env.num_envs for v in (0.0, 0.0, 0.0, 1.0, 2.0)]


def test_random_lag_stays_within_range_and_reaches_every_value():
    env = make_env(num_envs=512, lags=(1, 3))
    for value in range(6):
        sent = send(env, const(env, value))[:, 0]
    # call 5: valid history 3, lags 1..3 -> targets 4, 3 or 2, each drawn somewhere
    assert set(sent.tolist()) == {4.0, 3.0, 2.0}


def test_lag_zero_or_one_sends_current_or_previous_and_current_right_after_reset():
    torch.manual_seed(0)
    env = make_env(num_envs=256, lags=(0, 1))
    assert (send(env, const(env, 0.0)) == 0.0).all()  # nothing written before: the current target
    for value in range(1, 4):
        sent = send(env, const(env, value))[:, 0]
        assert set(sent.tolist()) == {float(value), float(value - 1)}
    term(env).reset()
    assert (send(env, const(env, 9.0)) == 9.0).all()


@pytest.mark.parametrize("env_ids", [[1, 3], torch.tensor([1, 3])], ids=["list", "tensor"])
def test_reset_zeroes_only_the_history_of_the_reset_environments(env_ids):
    env = make_env(num_envs=4, lags=(3, 3))
    for value in range(5):
        send(env, const(env, value))
    action = term(env)
    write_index = action._delay_write_index
    action.reset(env_ids=env_ids)
    assert action._delay_valid_steps.tolist() == [3, 0, 3, 0]
    assert action._delay_write_index == write_index
    sent = send(env, const(env, 5.0))[:, 0]
    # reset environments send this call's target whatever lag was drawn; the others trail by three
    assert sent.tolist() == [2.0, 5.0, 2.0, 5.0]


def test_reset_without_ids_zeroes_every_history():
    env = make_env(num_envs=3, lags=(2, 2))
    for value in range(4):
        send(env, const(env, value))
    env.action_manager.reset()  # the platform passes env_ids=None by keyword
    assert term(env)._delay_valid_steps.tolist() == [0, 0, 0]
    assert (send(env, const(env, 7.0)) == 7.0).all()


def test_apply_actions_batches_every_environment_through_the_platform_step():
    env = make_env(num_envs=8, lags=(0, 2))
    env.scene[ROBOT].data.encoder_bias.fill_(0.5)
    obs, rewards, terminated, truncated, extras = env.step(torch.ones(8, NUM_JOINTS))
    action = term(env)
    assert action._delay_valid_steps.tolist() == [2] * 8  # decimation 2: two physics steps
    assert (env.scene[ROBOT].data.joint_pos_target == 0.5).all()
