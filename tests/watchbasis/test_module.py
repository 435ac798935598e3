"""The module's surface: what it loads, its signatures and defaults, and its host read-backs."""
from __future__ import annotations

import inspect
import types

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim import watchbasis as wb
from tests.fixtures.imports import load_report
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_env, make_robot

MEASURES = {
    "get_base_position_distance": ["env", "asset_cfg", "reference_cfg", "masking", "squared", "return_diff"],
    "get_base_rotation_distance": ["env", "asset_cfg", "reference_cfg", "difference_mode", "masking"],
    "get_joint_position_difference": ["env", "asset_cfg", "reference_cfg", "masking"],
    "get_joint_velocity_difference": ["env", "asset_cfg", "reference_cfg", "masking"],
    "get_link_position_distance": ["env", "asset_cfg", "reference_cfg", "in_base_frame", "masking", "squared",
                                   "return_diff"],
}
PLAIN_DEFAULTS = {"masking": True, "squared": False, "return_diff": False, "in_base_frame": False,
                  "difference_mode": "axis_angle"}


def test_loading_imports_the_platform_and_no_other_extension_module():
    report = load_report("orvo_engine_isaacsim.watchbasis", blocked=())
    assert report["error"] is None
    assert report["extension_modules"] == []
    assert {"torch", "isaaclab.managers", "isaaclab.utils.string", "isaaclab.utils.math"} <= set(report["modules"])
    assert wb.math_utils.__name__ == "isaaclab.utils.math" and wb.SceneEntityCfg is SceneEntityCfg


def test_signatures_and_defaults():
    owned = []
    for name, params in MEASURES.items():
        sig = inspect.signature(getattr(wb, name))
        assert list(sig.parameters) == params
        assert sig.parameters["env"].default is inspect.Parameter.empty
        for p in params[3:]:
            assert sig.parameters[p].default == PLAIN_DEFAULTS[p]
        robot, reference = sig.parameters["asset_cfg"].default, sig.parameters["reference_cfg"].default
        assert type(robot) is SceneEntityCfg and robot == SceneEntityCfg(name="robot")
        assert type(reference) is SceneEntityCfg and reference == SceneEntityCfg(name="motion_reference")
        owned += [robot, reference]
    assert len({id(cfg) for cfg in owned}) == len(owned)  # no measure shares its default selectors
    for name, params in {
        "matching_reference_timing": ["env", "buffer", "motion_reference", "check_at_keyframe_threshold",
                                      "multiply_by_frame_interval"],
        "prepare_reference_readers": ["env", "term_cfg"], "_has_mask": ["reference", "name"],
        "_joint_values_in_native_order": ["asset", "reference", "values", "asset_cfg"],
        "_joint_selection": ["asset", "reference", "reference_cfg"], "_link_names": ["reference"],
    }.items():
        sig = inspect.signature(getattr(wb, name))
        assert list(sig.parameters) == params
        assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())


@pytest.fixture
def env():
    robot = make_robot(joint_names=("a", "b", "c"), body_names=("base", "l0", "l1"), num_envs=4)
    ref = make_reference(num_envs=4, joint_names=("c", "a", "b"), link_names=("l1", "l0"),
                         masks=("base_pos_plane_mask", "base_pos_height_mask", "joint_pos_mask", "joint_vel_mask",
                                "link_pos_mask"))
    ref.aiming_frame_idx[:] = torch.tensor([0, 1, 2, -1])
    return make_env(robot, ref)


def calls(env):
    robot_cfg, ref_cfg = SceneEntityCfg(name="robot"), SceneEntityCfg(name="motion_reference", joint_ids=[2, 0])
    return {
        "get_base_position_distance": dict(env=env, asset_cfg=robot_cfg, reference_cfg=ref_cfg, masking=True,
                                           squared=False, return_diff=False),
        "get_base_rotation_distance": dict(env=env, asset_cfg=robot_cfg, reference_cfg=ref_cfg,
                                           difference_mode="box_minus", masking=True),
        "get_joint_position_difference": dict(env=env, asset_cfg=robot_cfg, reference_cfg=ref_cfg, masking=True),
        "get_joint_velocity_difference": dict(env=env, asset_cfg=robot_cfg, reference_cfg=ref_cfg, masking=True),
        "get_link_position_distance": dict(env=env, asset_cfg=robot_cfg, reference_cfg=ref_cfg, in_base_frame=True,
                                           masking=True, squared=False, return_diff=False),
        "matching_reference_timing": dict(env=env, buffer=torch.ones(4), motion_reference=env.scene["motion_reference"],
                                          check_at_keyframe_threshold=0.5, multiply_by_frame_interval=False),
    }


@pytest.mark.parametrize("name, read_backs", [
    ("get_base_position_distance", 0), ("get_base_rotation_distance", 0), ("get_joint_position_difference", 0),
    ("get_link_position_distance", 0), ("matching_reference_timing", 0), ("get_joint_velocity_difference", 1),
])
def test_keyword_calls_and_host_read_backs(env, monkeypatch, name, read_backs):
    kwargs = calls(env)[name]
    expected = getattr(wb, name)(**kwargs)  # also warms the joint-order cache
    counted = []
    for method in ("__bool__", "item", "tolist", "__int__", "__float__", "__index__", "numpy", "cpu"):
        original = getattr(torch.Tensor, method)

        def spy(self, *a, _original=original, _method=method, **k):
            counted.append(_method)
            return _original(self, *a, **k)

        monkeypatch.setattr(torch.Tensor, method, spy)
    out = getattr(wb, name)(**kwargs)
    monkeypatch.undo()
    assert len(counted) == read_backs, counted
    torch.testing.assert_close(out, expected)


@pytest.mark.parametrize("name, use", [
    ("math_utils", lambda env: wb.get_base_rotation_distance(**calls(env)["get_base_rotation_distance"])),
    ("math_utils", lambda env: wb.get_link_position_distance(**calls(env)["get_link_position_distance"])),
    ("SceneEntityCfg", lambda env: wb.prepare_reference_readers(env, types.SimpleNamespace(params={}))),
    ("resolve_matching_names",
     lambda env: wb.WatchbasisEntityCfg(name="motion_reference", joint_names=["a"]).resolve(env.scene)),
])
def test_module_globals_are_read_when_called_and_a_missing_one_is_a_name_error(env, monkeypatch, name, use):
    monkeypatch.delattr(wb, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        use(env)
