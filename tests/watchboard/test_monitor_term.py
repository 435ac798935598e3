"""The monitor term base and its configuration record."""
from __future__ import annotations

import dataclasses

import pytest

from isaaclab.managers import ManagerTermBase, ManagerTermBaseCfg
from isaaclab.utils import MISSING


def test_configuration_declares_func_required_and_inherits_params(wb):
    cfg = wb.MonitorTermCfg()
    assert issubclass(wb.MonitorTermCfg, ManagerTermBaseCfg) and dataclasses.is_dataclass(cfg)
    assert [f.name for f in dataclasses.fields(cfg)] == ["func", "params"]
    assert cfg.func is MISSING and cfg.params == {}
    assert wb.MonitorTermCfg.__module__ == "orvo_engine_isaacsim.watchboard"


def test_term_base_is_abstract_in_get_log_only(wb, env):
    assert issubclass(wb.MonitorTerm, ManagerTermBase)
    assert wb.MonitorTerm.__abstractmethods__ == frozenset({"get_log"})

    class NoLog(wb.MonitorTerm):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoLog(wb.MonitorTermCfg(func=NoLog), env)


def test_term_keeps_cfg_and_the_very_environment_and_base_operations_do_nothing(wb, env):
    class OnlyLog(wb.MonitorTerm):
        def get_log(self, is_episode=False):
            return {}

    cfg = wb.MonitorTermCfg(func=OnlyLog)
    term = OnlyLog(cfg=cfg, env=env)
    assert term.cfg is cfg and term._env is env and term.device == "cpu"
    assert term.update(1, "x", dt=0.02, extra=True) is None
    assert term.reset_idx([0, 1]) is None
    assert wb.MonitorTerm.get_log(term) is None
    with pytest.raises(TypeError):
        term.reset_idx()
