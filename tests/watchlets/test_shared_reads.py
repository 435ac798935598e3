"""The tracking monitors of one manager update share what they read of a reference, and never a stale
read: not after a term wrote the robot or the reference in the same update, not after an update that
failed, not after a snapshot restore."""
from __future__ import annotations

import pytest
import torch

from orvo_engine_isaacsim.watchboard import MonitorTerm, MonitorTermCfg, Watchboard
from tests.fixtures.monitor_env import make_env
from tests.watchlets.test_main_job_logs import RESETS, main_job_monitors, physics


class Writer(MonitorTerm):
    """Moves the robot's root and the reference's base positions in place, as a term that writes state would."""

    def update(self, dt):
        scene = self._env.scene
        scene["robot"].data.root_pos_w.add_(1.0)
        scene["motion_reference"].data.base_pos_w.mul_(2.0)

    def get_log(self, is_episode=False):
        return {}


class Failing(MonitorTerm):
    def update(self, dt):
        raise RuntimeError("broken monitor")

    def get_log(self, is_episode=False):
        return {}


def base_distance(env):
    """The base position distance from the state as it stands."""
    reference = env.scene["motion_reference"]
    aimed = reference.data.base_pos_w[torch.arange(env.num_envs), reference.aiming_frame_idx]
    return (env.scene["robot"].data.root_pos_w - aimed).norm(dim=-1)


def manager(env, **terms):
    from orvo_engine_isaacsim.watchlets import TERM_TYPES

    cfg = {name: MonitorTermCfg(func=TERM_TYPES.get(kind, kind), params={}) for name, kind in terms.items()}
    return Watchboard(cfg, env)


def test_a_term_after_a_write_within_the_update_reads_the_written_state():
    env = make_env(3)
    env.scene["motion_reference"].aiming_frame_idx[:] = torch.tensor([0, 2, 1])
    before = base_distance(env)
    board = manager(env, first="ShadowingPositionMonitorTerm", writer=Writer, second="ShadowingPositionMonitorTerm")
    board.update(dt=0.02)
    terms = board.active_terms
    assert torch.equal(terms["first"]._base_pos_error_currently, before)
    assert torch.equal(terms["second"]._base_pos_error_currently, base_distance(env))
    assert not torch.equal(before, base_distance(env))


def test_a_failed_update_leaves_nothing_shared_behind():
    env = make_env(3)
    reference = env.scene["motion_reference"]
    board = manager(env, tracking="ShadowingPositionMonitorTerm", failing=Failing)
    with pytest.raises(RuntimeError, match="broken monitor"):
        board.update(dt=0.02)
    reference.aiming_frame_idx = torch.tensor([2, 2, 0])  # a new tensor: the clock moved
    alone = manager(env, tracking="ShadowingPositionMonitorTerm")
    alone.update(dt=0.02)
    assert torch.equal(alone.active_terms["tracking"]._base_pos_error_currently, base_distance(env))


def test_steps_after_a_snapshot_restore_log_what_they_logged_before(tmp_path):
    with main_job_monitors(tmp_path) as (env, board, sensors):
        gen = torch.Generator().manual_seed(5)

        def steps(count, first):
            logs = []
            for step in range(first, first + count):
                physics(env, gen)
                for sensor in sensors.values():
                    sensor.update(0.02)
                episode = None
                if step in RESETS:
                    episode = board.reset(torch.tensor(RESETS[step]), is_episode=True)
                    for sensor in sensors.values():
                        sensor.reset(torch.tensor(RESETS[step]))
                logs.append((episode, board.update(dt=0.02)))
            return logs

        steps(10, 0)
        robot = env.scene["robot"].data
        saved = (board.snapshot_state(), {name: s.snapshot_state() for name, s in sensors.items()},
                 {name: t.clone() for name, t in vars(robot).items() if isinstance(t, torch.Tensor)},
                 gen.get_state(), torch.get_rng_state(), env._sim_step_counter)
        first = steps(8, 10)
        board.restore_state(saved[0])
        for name, sensor in sensors.items():
            sensor.restore_state(saved[1][name])
        for name, value in saved[2].items():
            getattr(robot, name).copy_(value)
        gen.set_state(saved[3])
        torch.set_rng_state(saved[4])
        env._sim_step_counter = saved[5]
        again = steps(8, 10)

    def plain(logs):
        return [[None if log is None else {k: float(v) for k, v in log.items()} for log in pair] for pair in logs]

    assert any(episode is not None for episode, _ in first)
    assert repr(plain(again)) == repr(plain(first))
