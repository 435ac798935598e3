"""Edge-cylinder obstacles from face angles and from feature edges: edge rows, grid build, query, failures."""
from __future__ import annotations

import math
import re
import types

import numpy as np
import pytest
import torch
import trimesh

import pyvista
from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg
from orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base import PhantomwallBase

from .conftest import flat_plane, segment_set, stair_border, stair_edges, staircase

Rimpost, FeatureRimpost = rimpost.Rimpost, rimpost.FeatureRimpost


def face_angle_obstacle(**cfg):
    return Rimpost(rimpost_cfg.RimpostCfg(class_type=Rimpost, **cfg))


def lines(capsys) -> list[str]:
    return capsys.readouterr().out.splitlines()


# -- module layout -------------------------------------------------------------------------------------


def test_classes_in_order_with_their_bases():
    assert rimpost.__all__ == ["Rimpost", "PluckerRimpost", "RansacRimpost", "GreedyconcatRimpost", "RayRimpost",
                               "FeatureRimpost"]
    names = [name for name in vars(rimpost) if not name.startswith("__")]
    # The two private functions run in fitting workers, which find them by module path and name.
    assert names == rimpost.__all__ + ["process_camera_edges", "_fit_segments_for_group", "_watch_fitting_lifeline"]
    for name in ("Rimpost", "RayRimpost", "FeatureRimpost"):
        assert getattr(rimpost, name).__bases__ == (PhantomwallBase,)
    for name in ("PluckerRimpost", "RansacRimpost", "GreedyconcatRimpost"):
        assert getattr(rimpost, name).__bases__ == (Rimpost,)


@pytest.mark.parametrize("name, cfg_name", [("Rimpost", "RimpostCfg"), ("PluckerRimpost", "PluckerRimpostCfg"),
                                            ("RansacRimpost", "RansacRimpostCfg"),
                                            ("GreedyconcatRimpost", "GreedyconcatRimpostCfg"),
                                            ("RayRimpost", "RayRimpostCfg"), ("FeatureRimpost", "FeatureRimpostCfg")])
def test_constructors_keep_the_configuration(name, cfg_name):
    cfg = getattr(rimpost_cfg, cfg_name)()
    obstacle = getattr(rimpost, name)(cfg=cfg)
    assert obstacle.cfg is cfg
    face_angle = hasattr(cfg, "angle_threshold") and name != "FeatureRimpost"
    assert set(vars(obstacle)) == ({"cfg", "angle_threshold"} if face_angle else {"cfg"})


# -- face angles ---------------------------------------------------------------------------------------


def test_staircase_gives_its_stair_edges(capsys, grid_calls):
    obstacle = face_angle_obstacle()
    obstacle.generate(staircase())
    assert lines(capsys) == [f"Detected {len(stair_edges())} edges after processing."]
    assert obstacle.device == torch.device("cpu") and isinstance(obstacle.device, torch.device)
    assert obstacle.edges_pyt.dtype == torch.float32 and obstacle.edges_pyt.shape == (len(stair_edges()), 6)
    assert segment_set(obstacle.edges_pyt) == segment_set(stair_edges())
    (call,) = grid_calls
    assert call["device"] is obstacle.device and call["num_grid_cells"] == 262144
    rows = call["cylinders"]
    assert rows.dtype == np.float64 and rows.shape == (len(stair_edges()), 7)
    np.testing.assert_array_equal(rows[:, :6].astype(np.float32), obstacle.edges_pyt.numpy())
    assert (rows[:, 6] == 0.2).all()
    assert obstacle.cylinders.num_cylinders == len(stair_edges())


def test_closed_box_gives_its_twelve_edges(capsys):
    obstacle = face_angle_obstacle()
    obstacle.generate(trimesh.creation.box())
    assert lines(capsys) == ["Detected 12 edges after processing."]
    assert obstacle.cylinders.num_cylinders == 12


@pytest.mark.parametrize("mesh", [flat_plane(), trimesh.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])],
                         ids=["flat", "single-triangle"])
def test_no_sharp_edge_answers_zeros_on_the_points_device_and_type(mesh, capsys):
    class Watched(Rimpost):
        def process_edges(self, edge_coords):
            raise AssertionError("the hook runs only with sharp edges")

    obstacle = Watched(rimpost_cfg.RimpostCfg())
    obstacle.generate(mesh, device=torch.device("cpu"))
    assert lines(capsys) == ["[WARNING] No sharp edges detected."]
    assert obstacle.edges_pyt.shape == (0, 6) and obstacle.edges_pyt.dtype == torch.float32
    assert obstacle.cylinders is None
    for dtype in (torch.float32, torch.float64):
        points = torch.ones(5, 3, dtype=dtype)
        offsets = obstacle.get_points_penetration_offset(points)
        assert offsets.dtype == dtype and offsets.shape == (5, 3) and offsets.device == points.device
        assert not offsets.any() and offsets is not points


def test_threshold_is_strict():
    fold = math.radians(40.0)
    mesh = trimesh.Trimesh([[0, 0, 0], [0, 1, 0], [1, 0, 0], [-math.cos(fold), 0, math.sin(fold)]],
                           [[0, 2, 1], [0, 1, 3]], process=False)
    angle = float(mesh.face_adjacency_angles[0])
    # the threshold in degrees whose conversion gives exactly the computed angle
    degrees = next(d for d in (math.degrees(angle) + k * 1e-13 for k in range(-50, 51)) if d * math.pi / 180 == angle)
    obstacle = face_angle_obstacle(angle_threshold=degrees)
    obstacle.generate(mesh)
    assert obstacle.edges_pyt.shape == (0, 6)
    obstacle.angle_threshold = degrees - 1.0
    obstacle.generate(mesh)
    assert segment_set(obstacle.edges_pyt) == segment_set([[0, 0, 0, 0, 1, 0]])


@pytest.mark.parametrize("degrees", [math.nan, math.inf, -math.inf, 10**400, 1e308, -1e308],
                         ids=["nan", "inf", "-inf", "huge", "infinite-in-radians", "-infinite-in-radians"])
def test_a_threshold_no_angle_can_be_compared_with_is_refused_naming_it(degrees):
    # NaN fails every comparison (no sharp edge, silently); an infinite one makes every edge sharp or none
    obstacle = face_angle_obstacle()
    obstacle.angle_threshold = degrees
    message = (f"angle_threshold must be an angle of 0 degrees or more whose value in radians is finite, "
               f"got {degrees!r}.")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        obstacle.generate(staircase())
    assert not hasattr(obstacle, "edges_pyt")


def test_threshold_field_counts_not_the_configuration():
    obstacle = face_angle_obstacle()
    obstacle.cfg.angle_threshold = 95.0  # ignored: the constructor copied 70
    obstacle.generate(staircase())
    assert obstacle.edges_pyt.shape[0] == len(stair_edges())
    obstacle.angle_threshold = 95.0
    obstacle.generate(staircase())
    assert obstacle.edges_pyt.shape == (0, 6)


@pytest.mark.parametrize("radius, cells", [
    (0.05, 64),
    # A 0-d array or tensor and a NumPy scalar stand for their number.
    (np.array(0.05), np.array(64)),
    (torch.tensor(0.05, dtype=torch.float64), torch.tensor(64)),
    (np.float64(0.05), np.int32(64)),
], ids=["python", "0-d-arrays", "0-d-tensors", "numpy-scalars"])
def test_radius_and_cell_count_are_read_at_every_generate(grid_calls, radius, cells):
    obstacle = face_angle_obstacle()
    obstacle.generate(staircase())
    obstacle.cfg.cylinder_radius, obstacle.cfg.num_grid_cells = radius, cells
    obstacle.generate(staircase())
    assert (grid_calls[1]["cylinders"][:, 6] == 0.05).all() and grid_calls[1]["num_grid_cells"] == 64


def test_hook_dispatch_and_result_type(capsys, grid_calls):
    seen = []

    class Halving(Rimpost):
        def process_edges(self, edge_coords):
            seen.append(edge_coords)
            return edge_coords[::2].astype(np.float32)

    obstacle = Halving(rimpost_cfg.RimpostCfg())
    obstacle.generate(staircase())
    (raw,) = seen
    assert raw.dtype == np.float64 and raw.shape == (len(stair_edges()), 6)
    assert segment_set(raw) == segment_set(stair_edges())
    assert lines(capsys) == [f"Detected {len(raw[::2])} edges after processing."]
    assert grid_calls[0]["cylinders"].dtype == np.float32
    np.testing.assert_array_equal(obstacle.edges_pyt.numpy(), raw[::2].astype(np.float32))


def test_base_hook_returns_its_argument():
    edges = np.zeros((2, 6))
    assert face_angle_obstacle().process_edges(edges) is edges


@pytest.mark.parametrize("empty", [np.zeros((0, 6), np.float32), np.zeros((0,), np.float32), np.zeros((3, 0))],
                         ids=["0x6", "flat", "3x0"])
def test_hook_without_rows(empty, capsys):
    class Nothing(Rimpost):
        def process_edges(self, edge_coords):
            return empty

    obstacle = Nothing(rimpost_cfg.RimpostCfg())
    obstacle.generate(staircase())
    assert lines(capsys) == ["Detected 0 edges after processing."]
    assert obstacle.edges_pyt.shape == empty.shape and obstacle.cylinders is None
    assert not obstacle.get_points_penetration_offset(torch.zeros(4, 3)).any()


def test_device_object_is_kept_and_text_is_converted():
    device = torch.device("cpu")
    obstacle = face_angle_obstacle()
    obstacle.generate(staircase(), device)
    assert obstacle.device is device and obstacle.cylinders.device == device
    obstacle.generate(mesh=staircase(), device="cpu")
    assert obstacle.device == device and obstacle.device is not device


def test_failed_generate_leaves_the_obstacle_as_it_was(capsys):
    obstacle = face_angle_obstacle()
    with pytest.raises(RuntimeError):
        obstacle.generate(staircase(), device="no-such-device")
    assert lines(capsys) == [f"Detected {len(stair_edges())} edges after processing."]
    assert not any(hasattr(obstacle, name) for name in ("device", "edges_pyt", "cylinders"))

    obstacle.generate(staircase())
    before = (obstacle.device, obstacle.edges_pyt, obstacle.cylinders)
    with pytest.raises(RuntimeError):
        obstacle.generate(flat_plane(), device="no-such-device")
    obstacle.cfg.cylinder_radius = -1.0  # the grid refuses it, after edges were found
    with pytest.raises(ValueError):
        obstacle.generate(staircase())
    assert (obstacle.device, obstacle.edges_pyt, obstacle.cylinders) == before


def test_failing_hook_leaves_the_obstacle_as_it_was():
    class Failing(Rimpost):
        fail = False

        def process_edges(self, edge_coords):
            if self.fail:
                raise KeyError("hook")
            return edge_coords

    obstacle = Failing(rimpost_cfg.RimpostCfg())
    obstacle.generate(staircase())
    before = (obstacle.edges_pyt, obstacle.cylinders)
    obstacle.fail = True
    with pytest.raises(KeyError, match="hook"):
        obstacle.generate(trimesh.creation.box())
    assert (obstacle.edges_pyt, obstacle.cylinders) == before


def test_second_generate_replaces_everything():
    obstacle = face_angle_obstacle()
    obstacle.generate(staircase())
    obstacle.generate(flat_plane())
    assert obstacle.edges_pyt.shape == (0, 6) and obstacle.cylinders is None
    assert not obstacle.get_points_penetration_offset(torch.tensor([[0.0, 1.0, 0.0]])).any()


def test_query_answers_what_the_grid_answers():
    obstacle = face_angle_obstacle()
    obstacle.generate(staircase())
    points = torch.rand(500, 3) * torch.tensor([3.0, 2.0, 0.6]) - torch.tensor([1.0, 0.0, 0.0])
    offsets = obstacle.get_points_penetration_offset(points=points)
    assert torch.equal(offsets, obstacle.cylinders.get_points_penetration_offset(points))
    assert offsets.abs().sum() > 0
    batched = obstacle.get_points_penetration_offset(points.reshape(5, 10, 10, 3))
    assert torch.equal(batched.reshape(-1, 3), offsets)


TETRAHEDRON = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=float)


@pytest.mark.parametrize("vertex", [99, -1, 2**31], ids=["past-the-end", "negative", "beyond-32-bits"])
@pytest.mark.parametrize("make", [lambda: face_angle_obstacle(), lambda: feature_obstacle(),
                                  lambda: rimpost.RayRimpost(rimpost_cfg.RayRimpostCfg())],
                         ids=["face-angle", "feature", "ray"])
def test_faces_that_name_no_vertex_are_refused_before_any_library_reads_them(make, vertex, capsys):
    obstacle = make()
    mesh = trimesh.Trimesh(TETRAHEDRON, [[0, 1, 2], [1, 2, vertex]], process=False)
    message = f"Face 1 of the mesh refers to vertex {vertex}, but the mesh has 2 faces and 4 vertices."
    with pytest.raises(IndexError, match=f"^{re.escape(message)}$"):
        obstacle.generate(mesh)
    assert lines(capsys) == [] and not hasattr(obstacle, "edges_pyt")


@pytest.mark.parametrize("angles", [["a", "b"], None], ids=["texts", "none"])
def test_face_angles_that_are_no_numbers_are_named(angles, capsys):
    mesh = types.SimpleNamespace(vertices=TETRAHEDRON, faces=np.array([[0, 1, 2], [1, 2, 3]]),
                                 face_adjacency_angles=angles)
    with pytest.raises(ValueError, match=r"^mesh\.face_adjacency_angles cannot be read as an array of float64: "):
        face_angle_obstacle().generate(mesh)
    assert lines(capsys) == []


def test_query_before_generate_is_a_missing_attribute():
    with pytest.raises(AttributeError, match="cylinders"):
        face_angle_obstacle().get_points_penetration_offset(torch.zeros(1, 3))


def test_variants_straighten_the_stair_edges_end_to_end(capsys):
    # Every stair edge is 40 collinear mesh edges 0.05 long; each variant gives back one segment per stair edge
    # (the edges lie 0.15 or more apart, beyond the RANSAC clustering radius).
    for name in ("PluckerRimpost", "RansacRimpost", "GreedyconcatRimpost"):
        cfg = getattr(rimpost_cfg, name + "Cfg")(angle_threshold=45.0)
        obstacle = cfg.class_type(cfg)
        assert obstacle.angle_threshold == 45.0
        obstacle.generate(staircase(pieces=40))
        assert obstacle.edges_pyt.dtype == torch.float32
        got = np.asarray(obstacle.edges_pyt, dtype=np.float64)
        assert len(got) == len(stair_edges()), name
        for row in got:  # RANSAC lays its lines through the points: exact up to rounding
            assert any(np.allclose(sorted([tuple(row[:3]), tuple(row[3:])]), sorted(edge), atol=1e-5)
                       for edge in stair_edges()), (name, row)
        inside = torch.tensor([[0.3, 1.0, 0.15]])  # on the second riser's foot
        assert obstacle.get_points_penetration_offset(inside).norm() > 0
    assert lines(capsys) == [f"Detected {len(stair_edges())} edges after processing."] * 3


# -- feature edges -------------------------------------------------------------------------------------


def feature_obstacle(**cfg):
    return FeatureRimpost(rimpost_cfg.FeatureRimpostCfg(**cfg))


def test_feature_edges_of_the_staircase(capsys, grid_calls):
    obstacle = feature_obstacle()
    obstacle.generate(staircase(), "cpu")
    expected = stair_edges() + stair_border()
    assert lines(capsys) == [f"Detected {len(expected)} edges from feature extraction."]
    assert segment_set(obstacle.edges_pyt) == segment_set(expected)
    assert obstacle.edges_pyt.dtype == torch.float32 and isinstance(obstacle.device, torch.device)
    assert grid_calls[0]["cylinders"].dtype == np.float32 and grid_calls[0]["cylinders"].shape == (len(expected), 7)


@pytest.mark.parametrize("mesh, count", [(trimesh.creation.box(), 12), (flat_plane().subdivide(), 24)],
                         ids=["box", "open-square"])
def test_feature_edges_of_a_box_and_a_border(mesh, count, capsys):
    obstacle = feature_obstacle()
    obstacle.generate(mesh)
    assert lines(capsys) == [f"Detected {count} edges from feature extraction."]
    assert obstacle.cylinders.num_cylinders == count


def test_feature_extraction_without_cells(capsys):
    obstacle = feature_obstacle(feature_angle=120.0)  # a closed box has no edge that sharp
    obstacle.generate(trimesh.creation.box())
    assert lines(capsys) == ["[WARNING] No sharp edges detected."]
    assert obstacle.edges_pyt.shape == (0, 6) and obstacle.cylinders is None


class FakeLineSet:
    def __init__(self, cells, points):
        self.lines = cells if cells is None or isinstance(cells, np.ndarray) else np.array(cells, dtype=np.int64)
        self.points = np.array(points, dtype=np.float32)
        self.n_cells = 3


@pytest.fixture
def line_set(monkeypatch):
    """Replaces the extraction's result by a given line cell array."""
    holder = types.SimpleNamespace(value=None, kwargs=None)

    class FakePolyData:
        def __init__(self, points, faces):
            assert points.dtype == np.float32 and faces.dtype == np.int64 and faces[0] == 3

        def extract_feature_edges(self, **kwargs):
            holder.kwargs = kwargs
            return holder.value

    monkeypatch.setattr(pyvista, "PolyData", FakePolyData)
    return holder


POINTS = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 1]]


def test_line_walk_skips_other_cells_whole(line_set, capsys):
    line_set.value = FakeLineSet([2, 0, 1, 3, 0, 1, 2, 2, 3, 2], POINTS)
    obstacle = feature_obstacle(feature_angle=33.0)
    obstacle.generate(trimesh.creation.box())
    assert line_set.kwargs == {"feature_angle": 33.0, "boundary_edges": True, "non_manifold_edges": True,
                               "feature_edges": True, "manifold_edges": False}
    assert lines(capsys) == ["Detected 2 edges from feature extraction."]
    np.testing.assert_array_equal(obstacle.edges_pyt.numpy(), [[0, 0, 0, 1, 0, 0], [0, 1, 1, 1, 1, 0]])


def test_line_walk_without_two_point_cells(line_set, capsys):
    line_set.value = FakeLineSet([3, 0, 1, 2, 1, 3], POINTS)
    obstacle = feature_obstacle()
    obstacle.generate(trimesh.creation.box())
    assert lines(capsys) == ["[WARNING] No edges extracted from features."]
    assert obstacle.edges_pyt.shape == (0, 6) and obstacle.cylinders is None


@pytest.mark.parametrize("cells, error", [([2, 0, 1, -1, 0], ValueError), ([2, 0, 1, 4, 0, 1], ValueError),
                                          ([2, 0], ValueError), ([2, 0, 7], IndexError), ([2, -1, 0], IndexError)],
                         ids=["negative-count", "overrun", "truncated", "point-past-end", "negative-point"])
def test_malformed_line_cells_are_refused(line_set, cells, error):
    line_set.value = FakeLineSet(cells, POINTS)
    obstacle = feature_obstacle()
    with pytest.raises(error):
        obstacle.generate(trimesh.creation.box())
    assert not hasattr(obstacle, "edges_pyt")


@pytest.mark.parametrize("cells", [np.array([2, 0, None], dtype=object), None], ids=["object", "none"])
def test_line_cells_that_are_no_numbers_are_named(line_set, cells):
    line_set.value = FakeLineSet(cells, POINTS)
    with pytest.raises(TypeError, match="^The feature edges' line cells cannot be read as an array of int64: "):
        feature_obstacle().generate(trimesh.creation.box())


def test_feature_device_fails_before_any_mesh_work():
    with pytest.raises(RuntimeError):
        feature_obstacle().generate(mesh=None, device="no-such-device")


def test_feature_second_generate_replaces_everything():
    obstacle = feature_obstacle()
    obstacle.generate(staircase())
    obstacle.generate(trimesh.creation.box())
    assert obstacle.edges_pyt.shape == (12, 6) and obstacle.cylinders.num_cylinders == 12
