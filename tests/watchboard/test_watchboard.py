"""The monitor manager: term preparation, step and episode logs, live view and summary."""
from __future__ import annotations

import math
import re
import types

import pytest
import torch

from isaaclab.managers import ManagerBase, SceneEntityCfg
from tests.watchboard.conftest import make_env


EMPTY_SUMMARY = """\
<Watchboard> contains 0 active groups.
+----------------------+
| Active Monitor Terms |
+-------+------+-------+
| Index | Name |  Func |
+-------+------+-------+
+-------+------+-------+
"""

THREE_TERMS_SUMMARY = """\
<Watchboard> contains 3 active groups.
+---------------------------+
|    Active Monitor Terms   |
+-------+------+------------+
| Index | Name |    Func    |
+-------+------+------------+
|   0   |  a   | LoggedTerm |
|   1   |  b   | LoggedTerm |
|   2   |  c   | LoggedTerm |
+-------+------+------------+
"""


def events(journal, kind):
    return [e[1:] for e in journal if e[0] == kind]


@pytest.mark.parametrize("cfg", [None, {}, types.SimpleNamespace()])
def test_manager_without_terms_logs_nothing_and_summarises_an_empty_table(wb, env, cfg):
    manager = wb.Watchboard(cfg, env)
    assert isinstance(manager, ManagerBase) and manager.cfg is cfg and manager._env is env
    assert manager.active_terms == {} and manager.active_terms is manager._terms
    assert manager.update(dt=0.02) == {} and manager.reset([0], is_episode=True) == {}
    assert manager.get_active_iterable_terms(0) == []
    assert str(manager) == EMPTY_SUMMARY


def test_terms_are_prepared_in_entry_order_after_their_readers(wb, env, make_cfg, journal, term_class):
    cfg = types.SimpleNamespace(zeta=make_cfg(tag="zeta"), alpha=make_cfg(tag="alpha"))
    manager = wb.Watchboard(cfg, env)
    assert list(manager.active_terms) == ["zeta", "alpha"]
    assert all(isinstance(t, term_class) for t in manager.active_terms.values())
    assert manager.active_terms["zeta"] is cfg.zeta.func        # the platform leaves the instance in func
    # readers are prepared with (env, entry) before the platform constructs that term
    assert [(e[0], e[1] if e[0] == "init" else e[2]) for e in journal] == [
        ("prepare", cfg.zeta), ("init", "zeta"), ("prepare", cfg.alpha), ("init", "alpha")]
    assert all(e[1] is env for e in journal if e[0] == "prepare")


def test_step_log_keys_follow_term_then_metric_order(wb, env, make_cfg):
    manager = wb.Watchboard({"track": make_cfg({"err": 1.5, "max": torch.tensor(2.0)}),
                             "other": make_cfg({"x": 3})}, env)
    log = manager.update(dt=0.02)
    assert list(log) == ["Step_Monitor/track_err", "Step_Monitor/track_max", "Step_Monitor/other_x"]
    assert log["Step_Monitor/track_max"] is manager.active_terms["track"].cfg.params["log"]["max"]
    assert manager.update(dt=0.02) is not log                   # a new mapping per call


def test_colliding_log_keys_keep_the_later_terms_value(wb, env, make_cfg):
    manager = wb.Watchboard({"a_b": make_cfg({"c": 1}), "a": make_cfg({"b_c": 2})}, env)
    assert manager.update(dt=0.1) == {"Step_Monitor/a_b_c": 2}


def test_update_passes_its_arguments_on_with_dt_by_keyword(wb, env, make_cfg, journal):
    manager = wb.Watchboard({"t": make_cfg(tag="t")}, env)
    journal.clear()
    manager.update(7, "pos", dt=0.02, flag=True)
    assert journal == [("update", "t", (7, "pos"), {"dt": 0.02, "flag": True}), ("get_log", "t", False)]


def test_update_without_dt_is_a_type_error(wb, env):
    with pytest.raises(TypeError, match="dt"):
        wb.Watchboard({}, env).update(0.02)


@pytest.mark.parametrize("is_episode", [True, False])
def test_reset_latches_before_reading_and_always_writes_episode_keys(wb, env, make_cfg, journal, is_episode):
    manager = wb.Watchboard({"t": make_cfg({"err": 4.0}, tag="t")}, env)
    journal.clear()
    ids = torch.tensor([1, 3])  # already an index tensor on the environment's device: passed on as it is
    assert manager.reset(ids, is_episode=is_episode) == {"Episode_Monitor/t_err": 4.0}
    assert journal == [("reset_idx", "t", ids), ("get_log", "t", is_episode)]
    assert journal[0][2] is ids


@pytest.mark.parametrize("ids, kind", [([1.5], TypeError), ([4], IndexError), ([True, False], TypeError)])
def test_reset_refuses_bad_ids_before_any_term_closes_its_episode(wb, env, make_cfg, journal, ids, kind):
    manager = wb.Watchboard({"t": make_cfg(tag="t")}, env)
    journal.clear()
    with pytest.raises(kind, match="env_ids"):
        manager.reset(ids, is_episode=True)
    assert journal == []


def test_reset_flag_defaults_to_false(wb, env, make_cfg, journal):
    wb.Watchboard({"t": make_cfg(tag="t")}, env).reset([0])
    assert events(journal, "get_log") == [("t", False)]


def test_scene_entity_entry_is_only_asked_for_its_log(wb, make_cfg):
    calls = []

    class Entity:
        __name__ = "lidar"

        def get_log(self, is_episode=False):
            calls.append(is_episode)
            return {"hits": 5.0}

        def update(self, *a, **k):
            raise AssertionError("a scene entity is not updated")

        reset_idx = update

    env = make_env(lidar=Entity())
    manager = wb.Watchboard({"scan": SceneEntityCfg("lidar"), "t": make_cfg({"v": 1.0})}, env)
    assert manager.active_terms["scan"] is env.scene["lidar"]
    assert manager.update(dt=0.1) == {"Step_Monitor/scan_hits": 5.0, "Step_Monitor/t_v": 1.0}
    assert manager.reset([0], is_episode=True) == {"Episode_Monitor/scan_hits": 5.0, "Episode_Monitor/t_v": 1.0}
    assert calls == [False, True]
    assert manager.get_active_iterable_terms(0) == [("t", [1.0])]
    assert re.search(r"\|\s*0\s*\|\s*scan\s*\|\s*lidar\s*\|", str(manager))


def test_unknown_scene_entity_fails_the_construction(wb, env):
    with pytest.raises(KeyError):
        wb.Watchboard({"scan": SceneEntityCfg("nowhere")}, env)


def test_failing_reader_preparation_ends_the_construction(wb, env, make_cfg, watchbasis, monkeypatch):
    def refuse(env, cfg):
        raise ValueError("Main monitor mask defaults require a complete retargeted motion dataset.")

    monkeypatch.setattr(watchbasis, "prepare_reference_readers", refuse)
    with pytest.raises(ValueError, match="retargeted"):
        wb.Watchboard({"t": make_cfg()}, env)


@pytest.mark.parametrize("value, shown", [
    (2.5, 2.5), (torch.tensor([2.5]), 2.5), (torch.tensor(7), 7), (3, 3),
    (math.nan, 0.0), (math.inf, 0.0), (-math.inf, 0.0), (torch.tensor(float("nan")), 0.0),
])
def test_live_view_shows_plain_finite_numbers(wb, env, make_cfg, value, shown):
    manager = wb.Watchboard({"t": make_cfg({"v": value})}, env)
    (name, values), = manager.get_active_iterable_terms(0)
    assert name == "t" and values == [shown] and type(values[0]) is type(shown)


def test_live_view_skips_empty_logs_and_ignores_the_environment_index(wb, env, make_cfg):
    manager = wb.Watchboard({"quiet": make_cfg({}), "loud": make_cfg({"a": 1.0, "b": 2.0})}, env)
    assert manager.get_active_iterable_terms(0) == manager.get_active_iterable_terms(3) == [("loud", [1.0, 2.0])]
    assert "quiet" in str(manager)


@pytest.mark.parametrize("value", ["text", torch.ones(2)])
def test_live_view_refuses_values_that_are_not_single_numbers(wb, env, make_cfg, value):
    manager = wb.Watchboard({"t": make_cfg({"v": value})}, env)
    with pytest.raises((TypeError, RuntimeError, ValueError)):
        manager.get_active_iterable_terms(0)


def test_summary_counts_rows_and_names_the_term_classes(wb, env, make_cfg, term_class):
    manager = wb.Watchboard({"a": make_cfg(), "b": make_cfg(), "c": make_cfg()}, env)
    assert term_class.__name__ == "LoggedTerm"
    assert str(manager) == THREE_TERMS_SUMMARY
    assert manager.has_debug_vis_implementation is True


def test_term_without_log_mapping_fails_update_after_earlier_terms_ran(wb, env, make_cfg, journal):
    manager = wb.Watchboard({"ok": make_cfg({"v": 1}, tag="ok"), "bad": make_cfg(tag="bad")}, env)
    manager.active_terms["bad"].cfg.params["log"] = None
    journal.clear()
    with pytest.raises(AttributeError):
        manager.update(dt=0.1)
    assert events(journal, "update")[0][0] == "ok"


def test_non_dict_log_mappings_are_read_by_their_pairs(wb, env, make_cfg):
    mapping = types.MappingProxyType({"x": 1.0, "y": 2.0})
    manager = wb.Watchboard({"t": make_cfg(mapping)}, env)
    assert manager.update(dt=0.1) == {"Step_Monitor/t_x": 1.0, "Step_Monitor/t_y": 2.0}
    assert manager.get_active_iterable_terms(0) == [("t", [1.0, 2.0])]


def test_manager_drives_terms_on_the_platform_environment():
    """The real reference readers and the stand-in environment: selectors resolve against the scene."""
    from isaaclab.envs import ManagerBasedRLEnv
    from isaaclab.managers import SceneEntityCfg as Selector
    from orvo_engine_isaacsim import watchboard
    from tests.fixtures.tiny_env import ROBOT, tiny_env_cfg

    class JointSpread(watchboard.MonitorTerm):
        def __init__(self, cfg, env):
            super().__init__(cfg, env)
            self.asset_cfg = cfg.params["asset_cfg"]
            self.steps = torch.zeros(env.num_envs, device=self.device)

        def update(self, dt):
            self.steps += dt

        def get_log(self, is_episode=False):
            return {"joints": len(self.asset_cfg.joint_ids), "time": self.steps.mean()}

    env = ManagerBasedRLEnv(tiny_env_cfg(num_envs=2))
    try:
        cfg = {"spread": watchboard.MonitorTermCfg(
            func=JointSpread, params={"asset_cfg": Selector(ROBOT, joint_names=["joint_1", "joint_2"])})}
        manager = watchboard.Watchboard(cfg, env)
        log = manager.update(dt=env.step_dt)
        assert log["Step_Monitor/spread_joints"] == 2
        assert torch.isclose(log["Step_Monitor/spread_time"], torch.tensor(env.step_dt))
    finally:
        env.close()


@pytest.mark.parametrize("module, name", [("isaaclab.managers", "SceneEntityCfg"), ("isaaclab.utils", "MISSING")])
def test_a_missing_platform_name_fails_the_import_not_the_first_use(module, name):
    from tests.fixtures.imports import load_report

    report = load_report("orvo_engine_isaacsim.watchboard", blocked=(),
                         prelude=f"import importlib; delattr(importlib.import_module({module!r}), {name!r})")
    assert report["error"].startswith(f"ImportError: cannot import name {name!r}")
