"""Configurations of the edge-cylinder obstacles: defaults, class bindings and per-instance copies."""
from __future__ import annotations

import math

import pytest

from isaaclab.markers import VisualizationMarkersCfg
from isaaclab.sensors.patterns import GridPatternCfg
from isaaclab.sim import CylinderCfg, SphereCfg
from isaaclab.utils import MISSING

from orvo_engine_isaacsim.terrains import phantomwall
from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg
from orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base import PhantomwallCfg

RIMPOST = {"angle_threshold": 70.0, "cylinder_radius": 0.2, "num_grid_cells": 262144}
DEFAULTS = {
    "RimpostCfg": (None, RIMPOST),
    "PluckerRimpostCfg": ("PluckerRimpost", RIMPOST),
    "RansacRimpostCfg": ("RansacRimpost", {**RIMPOST, "max_iter": 500, "point_distance_threshold": 0.04,
                                           "min_points": 5, "cluster_eps": 0.08}),
    "GreedyconcatRimpostCfg": ("GreedyconcatRimpost", {**RIMPOST, "adjacent_angle_threshold": 30.0,
                                                       "point_distance_threshold": 0.06, "min_points": 5}),
    "FeatureRimpostCfg": ("FeatureRimpost", {**RIMPOST, "feature_angle": 15.0}),
    "RayRimpostCfg": ("RayRimpost", {
        "cylinder_radius": 0.2, "num_grid_cells": 262144, "max_iter": 500, "point_distance_threshold": 0.005,
        "min_points": 15, "cluster_eps": 0.08, "ray_offset_pos": [0.0, 0.0, 1.0],
        "ray_rotate_axes": [[1.0, 1.0, 0.0], [-1.0, 1.0, 0.0], [1.0, -1.0, 0.0], [-1.0, -1.0, 0.0]],
        "ray_rotate_angle": [math.pi * 0.25] * 4, "max_ray_depth": 8.0, "depth_canny_thresholds": [250, 300],
        "normal_canny_thresholds": [80, 250], "cutoff_z_height": 0.1}),
}


@pytest.mark.parametrize("name, expected", DEFAULTS.items())
def test_defaults_and_class_binding(name, expected):
    obstacle, fields = expected
    cfg = getattr(rimpost_cfg, name)()
    assert isinstance(cfg, PhantomwallCfg)
    if obstacle is None:
        assert cfg.class_type is MISSING
    else:
        assert cfg.class_type is getattr(rimpost, obstacle)
    for field, value in fields.items():
        assert getattr(cfg, field) == value and type(getattr(cfg, field)) is type(value), field
    assert hasattr(cfg, "angle_threshold") == (name != "RayRimpostCfg")
    assert sorted(rimpost_cfg.__all__) == sorted(DEFAULTS)


def test_class_tree():
    base = rimpost_cfg.RimpostCfg
    for name in ("PluckerRimpostCfg", "RansacRimpostCfg", "GreedyconcatRimpostCfg", "FeatureRimpostCfg"):
        assert getattr(rimpost_cfg, name).__bases__ == (base,)
    assert rimpost_cfg.RayRimpostCfg.__bases__ == (PhantomwallCfg,)
    assert rimpost_cfg.RimpostCfg.__bases__ == (PhantomwallCfg,)


def test_markers_and_ray_pattern_defaults():
    edges = rimpost_cfg.RimpostCfg().visualizer
    assert isinstance(edges, VisualizationMarkersCfg)
    assert edges.prim_path == "/Visuals/edgeMarkers" and list(edges.markers) == ["cylinder"]
    cylinder = edges.markers["cylinder"]
    assert isinstance(cylinder, CylinderCfg) and (cylinder.radius, cylinder.height) == (1, 1)
    assert tuple(cylinder.visual_material.diffuse_color) == (0.0, 0.0, 0.9)
    assert cylinder.visual_material.opacity == 0.2
    points = rimpost_cfg.RayRimpostCfg().points_visualizer
    assert points.prim_path == "/Visuals/edgePoints" and list(points.markers) == ["sphere"]
    sphere = points.markers["sphere"]
    assert isinstance(sphere, SphereCfg) and sphere.radius == 0.01
    assert tuple(sphere.visual_material.diffuse_color) == (0.0, 0.5, 0.5)
    assert sphere.visual_material.opacity == type(sphere.visual_material)().opacity
    pattern = rimpost_cfg.RayRimpostCfg().ray_pattern
    assert isinstance(pattern, GridPatternCfg)
    assert (pattern.resolution, list(pattern.size), tuple(pattern.direction)) == (0.01, [6, 6], (0.0, 0.0, -1.0))


def test_lists_and_nested_configurations_belong_to_the_instance():
    first = rimpost_cfg.RayRimpostCfg()
    first.ray_pattern.size = [2.0, 2.0]
    first.ray_rotate_axes[0][0] = 9.0
    first.visualizer.prim_path = "/Visuals/moved"
    fresh = rimpost_cfg.RayRimpostCfg()
    assert list(fresh.ray_pattern.size) == [6, 6]
    assert fresh.ray_rotate_axes[0] == [1.0, 1.0, 0.0]
    assert fresh.visualizer.prim_path == "/Visuals/edgeMarkers"


def test_edge_markers_of_both_families_are_equal_but_separate():
    face, ray = rimpost_cfg.RimpostCfg(), rimpost_cfg.RayRimpostCfg()
    assert face.visualizer == ray.visualizer and face.visualizer is not ray.visualizer
    ray.visualizer.markers["cylinder"].radius = 3.0
    assert face.visualizer.markers["cylinder"].radius == 1
    assert rimpost_cfg.RimpostCfg.visualizer is not rimpost_cfg.RayRimpostCfg.visualizer


def test_rough_terrain_keywords_leave_the_rest_at_defaults():
    cfg = phantomwall.GreedyconcatRimpostCfg(cylinder_radius=0.1, min_points=3, angle_threshold=50.0)
    assert (cfg.cylinder_radius, cfg.min_points, cfg.angle_threshold) == (0.1, 3, 50.0)
    assert (cfg.adjacent_angle_threshold, cfg.point_distance_threshold, cfg.num_grid_cells) == (30.0, 0.06, 262144)
    assert cfg.visualizer == rimpost_cfg.RimpostCfg().visualizer
    assert phantomwall.GreedyconcatRimpostCfg is rimpost_cfg.GreedyconcatRimpostCfg


def test_values_are_not_validated():
    cfg = rimpost_cfg.RansacRimpostCfg(max_iter=-1, cluster_eps="wide")
    assert (cfg.max_iter, cfg.cluster_eps) == (-1, "wide")
