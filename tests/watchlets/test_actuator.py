"""ActuatorMonitorTerm: joint-averaged actuator signals for plots."""
from __future__ import annotations

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from tests.fixtures.monitor_env import make_env

KIND = "ActuatorMonitorTerm"
BUFFERS = ["_joint_pos_cmd", "_applied_torque", "_computed_torque", "_joint_pos_skeleton", "_joint_vel",
           "_joint_power"]
WARNING = "\x1b[93mWarning: ActuatorMonitorTerm is designed to work with a single environment. \x1b[0m\n"


def build(make_term, num_envs=1, joint_ids=slice(None), **params):
    env = make_env(num_envs)
    term = make_term(KIND, env, asset_cfg=SceneEntityCfg("robot", joint_ids=joint_ids), **params)
    return env, env.scene["robot"].data, term


@pytest.mark.parametrize("num_envs, printed", [(1, ""), (4, WARNING)])
def test_single_environment_warning(make_term, capsys, num_envs, printed):
    build(make_term, num_envs)
    assert capsys.readouterr().out == printed


def test_construction(make_term):
    env, data, term = build(make_term)
    assert term.asset is env.scene["robot"] and term.asset_joint_ids == slice(None)
    assert (term.torque_plot_scale, term.joint_vel_plot_scale, term.joint_power_plot_scale) == (1.0, 1.0, 1.0)
    assert [k for k, v in vars(term).items() if isinstance(v, torch.Tensor)] == BUFFERS
    with pytest.raises(KeyError):
        make_term(KIND, env)


def test_power_is_the_product_of_the_joint_means(make_term):
    env, data, term = build(make_term, 1, joint_ids=[0, 2])
    data.applied_torque[:] = torch.tensor([1.0, 100.0, 3.0])
    data.joint_vel[:] = torch.tensor([2.0, 100.0, 0.0])
    term.update(dt=0.02)
    assert float(term._applied_torque) == 2.0 and float(term._joint_vel) == 1.0 and float(term._joint_power) == 2.0


def test_power_is_averaged_over_environments_into_every_slot(make_term, capsys):
    env, data, term = build(make_term, 2, joint_power_plot_scale=0.5)
    data.applied_torque[:] = torch.tensor([[2.0], [4.0]])
    data.joint_vel[:] = torch.tensor([[1.0], [3.0]])
    term.update(dt=0.02)
    assert term._joint_power.tolist() == [7.0, 7.0]
    assert float(term.get_log()["joint_power"]) == 3.5


def test_step_log_scales_and_episode_log(make_term):
    env, data, term = build(make_term, torque_plot_scale=0.1, joint_vel_plot_scale=2.0)
    assert term.get_log()["zeros"] == 0.0
    data.joint_pos_target[:] = 1.0
    data.applied_torque[:] = 10.0
    data.computed_torque[:] = 20.0
    data.joint_pos[:] = 0.5
    data.joint_vel[:] = -3.0
    term.update(dt=0.02)
    log = term.get_log()
    assert list(log) == ["zeros", "joint_pos_cmd", "applied_torque", "computed_torque", "joint_pos_skeleton",
                         "joint_vel", "joint_power"]
    assert log["zeros"] == 0.0 and type(log["zeros"]) is float
    assert all(isinstance(v, torch.Tensor) and v.dim() == 0 for k, v in log.items() if k != "zeros")
    assert {k: float(v) for k, v in log.items()} == pytest.approx(
        {"zeros": 0.0, "joint_pos_cmd": 1.0, "applied_torque": 1.0, "computed_torque": 2.0,
         "joint_pos_skeleton": 0.5, "joint_vel": -6.0, "joint_power": -30.0})
    assert term.get_log(is_episode=True) == {}


def test_reset_zeroes_the_reset_rows_only(make_term, capsys):
    env, data, term = build(make_term, 2)
    for field in ("joint_pos_target", "applied_torque", "computed_torque", "joint_pos", "joint_vel"):
        getattr(data, field)[:] = 1.0
    term.update(dt=0.02)
    term.reset_idx(torch.tensor([0]))
    assert all(getattr(term, name).tolist() == [0.0, 1.0] for name in BUFFERS)


@pytest.mark.parametrize("env_ids", [[-1], [True, False]])
def test_reset_refuses_ids_that_would_pick_other_rows(make_term, capsys, env_ids):
    env, data, term = build(make_term, 2)
    data.joint_pos[:] = 1.0
    term.update(dt=0.02)
    before = [getattr(term, name).clone() for name in BUFFERS]
    with pytest.raises((IndexError, TypeError), match="env_ids"):
        term.reset_idx(env_ids)
    assert all(torch.equal(getattr(term, name), kept) for name, kept in zip(BUFFERS, before))
