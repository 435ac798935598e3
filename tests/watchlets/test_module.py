"""The module's surface: the registry of monitor kinds, the classes and what loading needs."""
from __future__ import annotations

import inspect

import pytest

from tests.fixtures.imports import load_report

KINDS = ["MotionReferenceMonitorTerm", "ShadowingPositionMonitorTerm", "ShadowingRotationMonitorTerm",
         "ShadowingJointPosMonitorTerm", "ShadowingJointVelMonitorTerm", "ShadowingLinkPosMonitorTerm",
         "ActuatorMonitorTerm", "RewardSumMonitorTerm", "ShadowingJointReferenceMonitorTerm",
         "ShadowingBasePosMonitorTerm"]
ALL_FOUR = ["__init__", "update", "reset_idx", "get_log"]
OVERRIDES = {kind: ALL_FOUR for kind in KINDS}
OVERRIDES["RewardSumMonitorTerm"] = ["__init__", "get_log"]
OVERRIDES["ShadowingJointReferenceMonitorTerm"] = ["__init__", "update", "get_log"]
OVERRIDES["ShadowingBasePosMonitorTerm"] = ["__init__", "update", "get_log"]
SIGNATURES = {"__init__": "(self, cfg, env)", "update": "(self, dt)", "reset_idx": "(self, env_ids)",
              "get_log": "(self, is_episode=False)"}


def test_registry_lists_the_ten_kinds_in_order(wl):
    assert list(wl.TERM_TYPES) == KINDS
    assert all(cls.__name__ == kind and getattr(wl, kind) is cls for kind, cls in wl.TERM_TYPES.items())
    assert sorted(n for n in vars(wl) if not n.startswith("__")) == sorted(KINDS + ["TERM_TYPES"])
    for spelling in ("shadowingjointposmonitorterm", "ShadowingJointPos", "ShadowingJointPosMonitorTermX"):
        assert spelling not in wl.TERM_TYPES


@pytest.mark.parametrize("kind", KINDS)
def test_classes_derive_from_the_monitor_term_and_hold_only_their_operations(wl, kind):
    from orvo_engine_isaacsim.watchboard import MonitorTerm

    cls = wl.TERM_TYPES[kind]
    assert cls.__bases__ == (MonitorTerm,)
    assert cls.__module__ == "orvo_engine_isaacsim.watchlets" and cls.__qualname__ == kind
    dunder = [name for name in vars(cls) if name.startswith("__") and name.endswith("__")]
    own = [name for name in vars(cls) if name not in dunder or name == "__init__"]
    own.remove("_abc_impl")  # the abstract-base metaclass's bookkeeping
    assert own == OVERRIDES[kind]
    for name in own:
        assert str(inspect.signature(getattr(cls, name))) == SIGNATURES[name]
    assert not inspect.isabstract(cls)


def test_loading_needs_the_platform_and_the_monitor_manager():
    report = load_report("orvo_engine_isaacsim.watchlets", blocked=())
    assert report["error"] is None
    assert {"orvo_engine_isaacsim.watchboard", "orvo_engine_isaacsim.watchbasis"} <= set(report["extension_modules"])
    assert "isaaclab.managers" in report["modules"]
    # imported only after boot: without the platform it does not load
    assert load_report("orvo_engine_isaacsim.watchlets")["error"] is not None


@pytest.mark.parametrize("module, name", [("orvo_engine_isaacsim.watchbasis", "matching_reference_timing"),
                                          ("orvo_engine_isaacsim.watchbasis", "get_link_position_distance"),
                                          ("torch.distributions", "Multinomial")])
def test_a_missing_neighbour_fails_the_import_not_the_first_update(module, name):
    report = load_report("orvo_engine_isaacsim.watchlets", blocked=(),
                         prelude=f"import importlib; delattr(importlib.import_module({module!r}), {name!r})")
    assert report["error"].startswith(f"ImportError: cannot import name {name!r}")


def test_each_request_builds_an_independent_instance(wl, make_term):
    from tests.fixtures.monitor_env import make_env

    env = make_env()
    first, second = (make_term("MotionReferenceMonitorTerm", env) for _ in range(2))
    assert first is not second and first.cfg is not second.cfg
