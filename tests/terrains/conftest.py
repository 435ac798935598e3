import sys
import types

import pytest


@pytest.fixture
def registered():
    """The plugin's registrations, and nothing else, for the test's duration."""
    import orvo_engine

    from orvo_engine_isaacsim import plugin

    orvo_engine.clear_registrations()
    plugin.register()
    yield
    orvo_engine.clear_registrations()


class FakeWallCfg:
    """Records the keywords an obstacle configuration is built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def fake_phantomwall(monkeypatch):
    """The obstacle package replaced by one whose GreedyconcatRimpostCfg records its keywords."""
    module = types.ModuleType("orvo_engine_isaacsim.terrains.phantomwall")
    module.GreedyconcatRimpostCfg = FakeWallCfg
    monkeypatch.setitem(sys.modules, "orvo_engine_isaacsim.terrains.phantomwall", module)
    return FakeWallCfg
