"""Debug markers of the edge-cylinder obstacles: poses, scales, marker sets and their visibility."""
from __future__ import annotations

import math

import pytest
import torch

from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils.math import quat_apply

from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg

H = math.sqrt(0.5)


@pytest.fixture(autouse=True)
def stage():
    """Markers live on the simulation's stage."""
    context = SimulationContext(SimulationCfg(device="cpu"))
    yield context
    SimulationContext.clear_instance()


def built(cls_name="Rimpost", rows=(), points=None):
    """An obstacle holding the given edge rows (and edge points), as generate leaves it."""
    cfg = (rimpost_cfg.RayRimpostCfg if cls_name == "RayRimpost" else rimpost_cfg.FeatureRimpostCfg)()
    obstacle = getattr(rimpost, cls_name)(cfg)
    obstacle.device = torch.device("cpu")
    obstacle.edges_pyt = torch.tensor(rows, dtype=torch.float32).reshape(-1, 6)
    if points is not None:
        obstacle.points_list = torch.tensor(points, dtype=torch.float32).reshape(-1, 3)
    return obstacle


@pytest.mark.parametrize("row, translation, orientation, length", [
    ((0, 0, 0, 2, 0, 0), (1, 0, 0), (H, 0, H, 0), 2),                 # along +x: the fixed turn alone
    ((0, 0, 0, 0, 3, 0), (0, 1.5, 0), (0.5, -0.5, 0.5, 0.5), 3),
    ((1, 1, 1, 1, 1, 3), (1, 1, 2), (1, 0, 0, 0), 2),                 # vertical: the turns cancel
    ((2, 0, 0, 0, 0, 0), (1, 0, 0), (0, -H, 0, H), 2),                # along -x: half turn about z, then the fixed turn
    ((1, 2, 3, 1, 2, 3), (1, 2, 3), (1, 0, 0, 0), 0),                 # zero length: upright, no NaN
], ids=["+x", "+y", "vertical", "-x", "zero-length"])
def test_marker_pose_and_scale_of_one_row(row, translation, orientation, length):
    obstacle = built(rows=[row])
    obstacle.visualize()
    markers = obstacle._cylinder_visualizer
    torch.testing.assert_close(markers.translations, torch.tensor([translation], dtype=torch.float32))
    torch.testing.assert_close(markers.orientations, torch.tensor([orientation], dtype=torch.float32),
                               atol=1e-6, rtol=0)
    torch.testing.assert_close(markers.scales, torch.tensor([[0.2, 0.2, length]], dtype=torch.float32))
    assert markers.is_visible()


def test_marker_axis_lies_along_every_row():
    rows = torch.randn(64, 6)
    rows[0] = torch.tensor([0.0, 0.0, 0.0, -1.0, 1e-9, 0.0])  # along -x within rounding
    obstacle = built(rows=rows.tolist())
    obstacle.visualize()
    orientations = obstacle._cylinder_visualizer.orientations
    torch.testing.assert_close(orientations.norm(dim=-1), torch.ones(64))
    z_axis = quat_apply(orientations, torch.tensor([[0.0, 0.0, 1.0]]).expand(64, 3))
    direction = rows[:, 3:] - rows[:, :3]
    torch.testing.assert_close(z_axis, direction / direction.norm(dim=-1, keepdim=True), atol=1e-5, rtol=0)


def test_reversed_row_keeps_translation_and_scale_and_flips_the_axis():
    obstacle = built(rows=[(0, 0, 0, 1, 2, 3), (1, 2, 3, 0, 0, 0)])
    obstacle.visualize()
    markers = obstacle._cylinder_visualizer
    torch.testing.assert_close(markers.translations[0], markers.translations[1])
    torch.testing.assert_close(markers.scales[0], markers.scales[1])
    z = quat_apply(markers.orientations, torch.tensor([[0.0, 0.0, 1.0]]).expand(2, 3))
    torch.testing.assert_close(z[0], -z[1])


def test_fixed_turn_and_marker_sets_are_made_once():
    obstacle = built(rows=[(0, 0, 0, 1, 0, 0)])
    assert not hasattr(obstacle, "_cylinder_visualizer")
    obstacle.visualize()
    markers, fixed = obstacle._cylinder_visualizer, obstacle._cylinder_rotate_y_90
    torch.testing.assert_close(fixed, torch.tensor([[H, 0.0, H, 0.0]]))
    assert fixed.dtype == torch.float32 and markers.prim_path == "/Visuals/edgeMarkers"
    obstacle.edges_pyt = torch.tensor([[0.0, 0, 0, 0, 0, 1], [0, 0, 0, 0, 1, 0]])
    obstacle.visualize()
    assert obstacle._cylinder_visualizer is markers and obstacle._cylinder_rotate_y_90 is fixed
    assert markers.draw_count == 2 and markers.translations.shape == (2, 3)


def test_visibility_follows_the_calls_and_empty_rows_change_nothing():
    obstacle = built()
    obstacle.disable_visualizer()  # nothing drawn yet: nothing to hide
    obstacle.visualize()
    assert not hasattr(obstacle, "_cylinder_visualizer")
    obstacle.edges_pyt = torch.tensor([[0.0, 0, 0, 1, 0, 0]])
    obstacle.visualize()
    markers = obstacle._cylinder_visualizer
    obstacle.disable_visualizer()
    assert not markers.is_visible()
    obstacle.edges_pyt = torch.zeros(0, 6)
    obstacle.visualize()  # empty rows: the earlier drawing stays, hidden
    assert not markers.is_visible() and markers.draw_count == 1
    obstacle.edges_pyt = torch.tensor([[0.0, 0, 0, 0, 2, 0]])
    obstacle.visualize()
    assert markers.is_visible() and markers.draw_count == 2


def test_visualize_before_generate_is_a_missing_attribute():
    obstacle = rimpost.Rimpost(rimpost_cfg.RimpostCfg())
    with pytest.raises(AttributeError, match="edges_pyt"):
        obstacle.visualize()
    assert not hasattr(obstacle, "_cylinder_visualizer")
    obstacle.disable_visualizer()


def test_ray_obstacle_draws_its_edge_points():
    obstacle = built("RayRimpost", rows=[(0, 0, 0, 1, 0, 0)], points=[(0, 0, 0.5), (1, 0, 0.5)])
    obstacle.disable_visualizer()  # neither set exists yet
    obstacle.visualize()
    points = obstacle._points_visualizer
    assert points.prim_path == "/Visuals/edgePoints" and points.is_visible()
    torch.testing.assert_close(points.translations, obstacle.points_list)
    # only translations are given: every point keeps the prototype's own size and orientation
    torch.testing.assert_close(points.orientations, torch.tensor([[1.0, 0.0, 0.0, 0.0]] * 2))
    torch.testing.assert_close(points.scales, torch.ones(2, 3))
    obstacle.disable_visualizer()
    assert not points.is_visible() and not obstacle._cylinder_visualizer.is_visible()


def test_ray_obstacle_without_points_makes_no_visibility_call():
    obstacle = built("RayRimpost", rows=[(0, 0, 0, 1, 0, 0)], points=[(0, 0, 0.5)])
    obstacle.visualize()
    obstacle.disable_visualizer()
    obstacle.points_list = torch.zeros(0, 3)
    obstacle.visualize()
    assert obstacle._cylinder_visualizer.draw_count == 2 and not obstacle._cylinder_visualizer.is_visible()
    fresh = built("RayRimpost", rows=[(0, 0, 0, 1, 0, 0)], points=[])
    fresh.visualize()
    assert not hasattr(fresh, "_points_visualizer")
    fresh.disable_visualizer()
    assert not fresh._cylinder_visualizer.is_visible()
    no_rows = built("RayRimpost", rows=[], points=[(0, 0, 0)])
    no_rows.visualize()
    assert not hasattr(no_rows, "_points_visualizer") and not hasattr(no_rows, "_cylinder_visualizer")
