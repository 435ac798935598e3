"""The monitor terms built as the monitor manager builds them (their environment: tests/fixtures/monitor_env.py)."""
from __future__ import annotations

import pytest


@pytest.fixture
def wl():
    from orvo_engine_isaacsim import watchlets

    return watchlets


@pytest.fixture
def make_term(wl):
    """make_term(kind, env, **params): the term built as the monitor manager builds it."""
    from orvo_engine_isaacsim.watchboard import MonitorTermCfg

    def make(kind, env, **params):
        cls = wl.TERM_TYPES[kind]
        return cls(cfg=MonitorTermCfg(func=cls, params=params), env=env)

    return make
