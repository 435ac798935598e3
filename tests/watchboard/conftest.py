"""Fakes around the monitor manager: the reference readers it prepares terms with, a bare environment,
and small monitor terms whose calls are recorded."""
from __future__ import annotations

import sys
import types

import pytest
import torch

from isaaclab.managers import SceneEntityCfg


class FakeWatchbasis(types.ModuleType):
    """Stands in for the reference readers: records `prepare_reference_readers(env, cfg)` calls."""

    def __init__(self, journal):
        super().__init__("orvo_engine_isaacsim.watchbasis")
        self.journal = journal

        class WatchbasisEntityCfg(SceneEntityCfg):
            pass

        self.WatchbasisEntityCfg = WatchbasisEntityCfg

    def prepare_reference_readers(self, env, term_cfg):
        self.journal.append(("prepare", env, term_cfg))


@pytest.fixture
def journal():
    """One ordered record of the calls that reach the fakes and terms."""
    return []


@pytest.fixture
def watchbasis(monkeypatch, journal):
    fake = FakeWatchbasis(journal)
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.watchbasis", fake)
    return fake


@pytest.fixture
def wb(watchbasis):
    from orvo_engine_isaacsim import watchboard

    return watchboard


def make_env(num_envs=4, device="cpu", **scene):
    return types.SimpleNamespace(num_envs=num_envs, device=device, scene=dict(scene))


@pytest.fixture
def env():
    return make_env()


@pytest.fixture
def term_class(wb, journal):
    """A monitor term whose log is `cfg.params["log"]` (a mapping) and that records every call."""

    class LoggedTerm(wb.MonitorTerm):
        def __init__(self, cfg, env):
            super().__init__(cfg, env)
            journal.append(("init", cfg.params.get("tag")))

        def update(self, *args, **kwargs):
            journal.append(("update", self.cfg.params.get("tag"), args, kwargs))

        def reset_idx(self, env_ids):
            journal.append(("reset_idx", self.cfg.params.get("tag"), env_ids))

        def get_log(self, is_episode=False):
            journal.append(("get_log", self.cfg.params.get("tag"), is_episode))
            return self.cfg.params["log"]

    return LoggedTerm


@pytest.fixture
def make_cfg(wb, term_class):
    def make(log=None, tag=None, func=None):
        return wb.MonitorTermCfg(func=func or term_class, params={"log": {} if log is None else log, "tag": tag})

    return make

