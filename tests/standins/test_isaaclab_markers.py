"""Visualisation markers: what is drawn on the stage's point instancer, and its visibility."""

import pytest
import torch
from pxr import UsdGeom

import isaaclab.sim as sim_utils
from isaaclab.markers import VisualizationMarkers, VisualizationMarkersCfg
from isaaclab.sim import SimulationCfg, SimulationContext


@pytest.fixture
def sim():
    context = SimulationContext(SimulationCfg(device="cpu"))
    yield context
    SimulationContext.clear_instance()


def _points_cfg(prim_path="/Visuals/points"):
    return VisualizationMarkersCfg(prim_path=prim_path, markers={
        "sphere": sim_utils.SphereCfg(radius=0.01, visual_material=sim_utils.PreviewSurfaceCfg(diffuse_color=(0, 1, 0))),
        "sphere_penetrated": sim_utils.SphereCfg(radius=0.01,
                                                 visual_material=sim_utils.PreviewSurfaceCfg(diffuse_color=(1, 0, 0)))})


def test_markers_draw_on_a_point_instancer_and_hide(sim):
    markers = VisualizationMarkers(_points_cfg())
    instancer = UsdGeom.PointInstancer(sim.stage.GetPrimAtPath("/Visuals/points"))
    assert [str(p) for p in instancer.GetPrototypesRel().GetTargets()] == ["/Visuals/points/sphere",
                                                                          "/Visuals/points/sphere_penetrated"]
    assert markers.num_prototypes == 2 and markers.is_visible()
    assert markers.translations is None and markers.marker_indices is None and markers.draw_count == 0
    points = torch.tensor([[0.0, 0.0, 1.0], [1.0, 2.0, 3.0]])
    turn = torch.tensor([[0.70711, 0.0, 0.70711, 0.0], [1.0, 0.0, 0.0, 0.0]])
    markers.visualize(translations=points, orientations=turn, scales=torch.tensor([[0.2, 0.2, 2.0]] * 2),
                      marker_indices=torch.tensor([0, 1]))
    assert torch.equal(markers.translations, points) and markers.draw_count == 1
    assert torch.allclose(markers.orientations, turn) and markers.marker_indices.tolist() == [0, 1]
    assert torch.allclose(markers.scales, torch.tensor([[0.2, 0.2, 2.0]] * 2))
    assert list(instancer.GetProtoIndicesAttr().Get()) == [0, 1]
    markers.set_visibility(False)
    assert not markers.is_visible()
    markers.visualize(translations=points[:1])  # drawn while hidden: shown once visible again
    assert not markers.is_visible() and markers.translations.tolist() == [[0.0, 0.0, 1.0]]
    markers.set_visibility(True)
    assert markers.is_visible()


def test_left_out_arguments_keep_their_values_until_the_count_changes(sim):
    markers = VisualizationMarkers(_points_cfg())
    markers.visualize(translations=[[1, 1, 1], [2, 2, 2]], scales=[[3, 3, 3], [4, 4, 4]], marker_indices=[1, 1])
    markers.visualize(translations=[[5, 5, 5], [6, 6, 6]])
    assert markers.scales.tolist() == [[3, 3, 3], [4, 4, 4]] and markers.marker_indices.tolist() == [1, 1]
    assert markers.translations.tolist() == [[5, 5, 5], [6, 6, 6]]
    markers.visualize(translations=[[7, 7, 7]])
    assert markers.scales.tolist() == [[1, 1, 1]] and markers.marker_indices.tolist() == [0]
    assert markers.orientations.tolist() == [[1, 0, 0, 0]] and markers.draw_count == 3


def test_sets_from_equal_configurations_get_their_own_prims(sim):
    first, second = VisualizationMarkers(_points_cfg()), VisualizationMarkers(_points_cfg())
    assert (first.prim_path, second.prim_path) == ("/Visuals/points", "/Visuals/points_1")
    first.visualize(translations=[[1, 0, 0]])
    assert second.translations is None


@pytest.mark.parametrize("kwargs, match", [
    ({"translations": [[0, 0]]}, r"translations must have shape \(M, 3\)"),
    ({"orientations": [1, 0, 0, 0]}, "orientations"),
    ({"translations": [[0, 0, 0]], "scales": [[1, 1, 1], [1, 1, 1]]}, "same number of rows"),
    ({"marker_indices": [0, 2]}, r"\[0, 2\)"),
    ({"marker_indices": [[0]]}, r"shape \(M,\)"),
])
def test_visualize_refuses_malformed_arguments(sim, kwargs, match):
    markers = VisualizationMarkers(_points_cfg())
    markers.visualize(translations=[[9, 9, 9]])
    with pytest.raises(ValueError, match=match):
        markers.visualize(**kwargs)
    assert markers.translations.tolist() == [[9, 9, 9]] and markers.draw_count == 1


@pytest.mark.parametrize("cfg, error", [
    (VisualizationMarkersCfg(prim_path="Visuals/x", markers={"s": sim_utils.SphereCfg(radius=1.0)}), ValueError),
    (VisualizationMarkersCfg(prim_path="/Visuals/x", markers={}), ValueError),
    (VisualizationMarkersCfg(prim_path="/Visuals/x", markers={"s": object()}), TypeError),
])
def test_marker_configurations_are_checked(sim, cfg, error):
    with pytest.raises(error):
        VisualizationMarkers(cfg)
