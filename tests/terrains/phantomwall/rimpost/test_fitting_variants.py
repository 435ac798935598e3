"""The fitting variants' edge post-processing: greedy chains, collinear
merging in Plucker coordinates and RANSAC per cluster."""
import contextlib
import functools
import json
import math
import os
import queue
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import torch

from orvo_engine_isaacsim.terrains.phantomwall import rimpost
from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import (
    FeatureRimpostCfg,
    GreedyconcatRimpostCfg,
    PluckerRimpostCfg,
    RansacRimpostCfg,
    RayRimpostCfg,
    RimpostCfg,
)
from tests.fixtures import fitting_reference as reference
from tests.fixtures.processes import group_members, kill_group, poll, running_processes

from .conftest import flat_plane


FOUR_ON_A_LINE = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]], dtype=np.float64)


def rows(*segments):
    return np.array(segments, dtype=np.float64).reshape(-1, 6)


def as_set(result):
    """Rows up to order and orientation."""
    out = set()
    for r in np.asarray(result).reshape(-1, 6).tolist():
        a, b = tuple(r[:3]), tuple(r[3:])
        out.add(min(a, b) + max(a, b))
    return out


def polyline(*points):
    return rows(*[points[i] + points[i + 1] for i in range(len(points) - 1)])


def greedy(edges, **fields):
    obstacle = GreedyconcatRimpostCfg(**fields).class_type(GreedyconcatRimpostCfg(**fields))
    return obstacle.process_edges(edges)


# --- Constructors ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cfg_type, cls",
    [
        (GreedyconcatRimpostCfg, rimpost.GreedyconcatRimpost),
        (PluckerRimpostCfg, rimpost.PluckerRimpost),
        (RansacRimpostCfg, rimpost.RansacRimpost),
    ],
)
def test_variant_is_built_from_its_configuration(cfg_type, cls):
    cfg = cfg_type(angle_threshold=55.0)
    obstacle = cfg.class_type(cfg)
    assert type(obstacle) is cls and isinstance(obstacle, rimpost.Rimpost)
    assert obstacle.cfg is cfg and obstacle.angle_threshold == 55.0
    assert not hasattr(obstacle, "edges_pyt")


# --- Greedy chain concatenation ----------------------------------------------------------------------------------


def test_greedy_empty_and_single_edges():
    out = greedy(np.zeros((0, 6)))
    assert out.dtype == np.float32 and out.shape == (0, 6)
    assert greedy(rows([0, 0, 0, 1, 0, 0])).shape == (0, 6)
    assert as_set(greedy(rows([0, 0, 0, 1, 0, 0]), min_points=2)) == {(0, 0, 0, 1, 0, 0)}


@pytest.mark.parametrize(
    "edges, min_points, expected",
    [
        # Repeated and reversed edges are one edge; a point edge is nothing.
        (rows([0, 0, 0, 1, 0, 0], [1, 0, 0, 0, 0, 0], [0, 0, 0, 1, 0, 0], [2, 2, 2, 2, 2, 2]), 2, {(0, 0, 0, 1, 0, 0)}),
        # Four collinear edges make one row, three make none (default min_points 5).
        (polyline((0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0)), 5, {(0, 0, 0, 4, 0, 0)}),
        (polyline((0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0)), 5, set()),
        # Two runs at a right angle never join.
        (
            polyline((0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0), (4, 1, 0), (4, 2, 0), (4, 3, 0), (4, 4, 0)),
            5,
            {(0, 0, 0, 4, 0, 0), (4, 0, 0, 4, 4, 0)},
        ),
        # Ends that nearly touch are different vertices.
        (rows([0, 0, 0, 1, 0, 0], [1.0000001, 0, 0, 2, 0, 0]), 3, set()),
    ],
)
def test_greedy_rules(edges, min_points, expected):
    random.seed(3)
    assert as_set(greedy(edges, min_points=min_points)) == expected


@pytest.mark.parametrize(
    "fields, count",
    [
        # Three collinear edges, four vertices: a count reaches 4.0 but not 4.5 or 10**20.
        ({"min_points": 4.0}, 1),
        ({"min_points": 4.5}, 0),
        ({"min_points": 10**20}, 0),
        ({"min_points": torch.tensor(4.0)}, 1),
        ({"min_points": np.array(4.5)}, 0),
        # The turns along the line are of 0 degrees: a threshold of 0 lets none pass, 1 degree every one.
        ({"min_points": 4, "adjacent_angle_threshold": np.array(1.0)}, 1),
        ({"min_points": 4, "adjacent_angle_threshold": torch.tensor(0.0)}, 0),
        ({"min_points": 4, "point_distance_threshold": np.float32(0.5)}, 1),
    ],
)
def test_greedy_settings_beyond_the_native_range_compare_as_python_does(fields, count):
    random.seed(0)
    assert len(greedy(polyline(*FOUR_ON_A_LINE.tolist()), **fields)) == count


def test_greedy_turn_threshold_is_strict():
    # A 60 degree turn: continues under a 61 degree threshold, stops at 60.
    c = np.cos(np.pi / 3)
    s = np.sin(np.pi / 3)
    edges = polyline((0, 0, 0), (1, 0, 0), (1 + c, s, 0))
    out = greedy(edges, adjacent_angle_threshold=61.0, min_points=3, point_distance_threshold=1.0)
    assert out.shape == (1, 6) and np.allclose(np.sort(out.reshape(2, 3), axis=0), [[0, 0, 0], [1 + c, s, 0]])
    assert greedy(edges, adjacent_angle_threshold=60.0, min_points=3, point_distance_threshold=1.0).shape == (0, 6)


def test_greedy_curved_chain_is_cut_into_straight_pieces():
    # A gentle arc: one chain (turns of 10 degrees), several straight rows,
    # each ending where the previous piece began.
    angles = np.radians(np.arange(0, 91, 10))
    pts = [(float(np.cos(a)) * 3, float(np.sin(a)) * 3, 0.0) for a in angles]
    random.seed(0)
    out = greedy(polyline(*pts), min_points=3, point_distance_threshold=0.2)
    assert len(out) >= 2
    joints = {tuple(r[:3]) for r in out.tolist()} & {tuple(r[3:]) for r in out.tolist()}
    assert joints, "consecutive pieces share their junction vertex"


def test_greedy_closed_loop_gives_no_zero_length_row():
    # A square-ish closed loop whose turns are all below the threshold.
    angles = np.radians(np.arange(0, 360, 20))
    pts = [(float(np.cos(a)), float(np.sin(a)), 0.0) for a in angles]
    loop = polyline(*pts, pts[0])
    for seed in range(5):
        random.seed(seed)
        out = greedy(loop, min_points=3, point_distance_threshold=0.5)
        assert len(out) > 0
        assert np.all(np.linalg.norm(out[:, 3:] - out[:, :3], axis=1) > 0)


def test_greedy_small_min_points_still_ends():
    random.seed(0)
    out = greedy(polyline((0, 0, 0), (1, 0, 0), (1, 1, 0)), min_points=0)
    assert as_set(out) == {(0, 0, 0, 1, 0, 0), (1, 0, 0, 1, 1, 0)}


def test_greedy_draws_from_the_global_generator_and_matches_the_plain_version():
    rng = np.random.default_rng(7)
    for trial in range(40):
        edges = rng.integers(0, 5, size=(int(rng.integers(1, 50)), 6)).astype(np.float64) * 0.05
        random.seed(trial)
        ours = greedy(edges, min_points=3)
        random.seed(trial)
        plain = reference.greedy_concat(edges, min_points=3)
        np.testing.assert_array_equal(ours, plain)
    random.seed(1)
    first = greedy(edges, min_points=3)
    random.seed(1)
    assert np.array_equal(first, greedy(edges, min_points=3))


def test_greedy_refuses_rows_that_are_not_edges():
    with pytest.raises(ValueError, match=r"\(N, 6\)"):
        greedy(np.zeros((3, 4)))


def test_greedy_leaves_its_input_alone():
    edges = polyline((0, 0, 0), (1, 0, 0), (2, 0, 0))
    before = edges.copy()
    greedy(edges, min_points=2)
    assert np.array_equal(edges, before)


# --- Collinear merging in Plucker coordinates ------------------------------------------------------------------


def plucker(edges):
    cfg = PluckerRimpostCfg()
    return cfg.class_type(cfg).process_edges(np.asarray(edges, dtype=np.float64))


def x_edges(*pairs):
    return rows(*[[a, 0, 0, b, 0, 0] for a, b in pairs])


@pytest.mark.parametrize(
    "edges, expected",
    [
        (x_edges((0, 1)), [[0, 0, 0, 1, 0, 0]]),
        (x_edges((0, -1)), [[-1, 0, 0, 0, 0, 0]]),
        (rows([0, 0, 0, 5e-9, -1, 0]), [[5e-9, -1, 0, 0, 0, 0]]),
        (rows([0, 0, 0, 1e-8, -1, 0]), [[0, 0, 0, 1e-8, -1, 0]]),
        (rows([0, 0, 0, -1e-8, 1, 0]), [[-1e-8, 1, 0, 0, 0, 0]]),
        (x_edges((0, 1), (1, 2)), [[0, 0, 0, 2, 0, 0]]),
        (x_edges((0, 1), (1, 2), (2, 3)), [[0, 0, 0, 3, 0, 0]]),
        (x_edges((0, 1), (1.0000001, 2)), [[0, 0, 0, 2, 0, 0]]),
        (x_edges((0, 1), (1.00001, 2)), [[0, 0, 0, 1, 0, 0], [1.00001, 0, 0, 2, 0, 0]]),
        (x_edges((0, 1), (0.9999999, 2)), [[0, 0, 0, 2, 0, 0]]),
        (x_edges((0, 1), (0.99999, 2)), [[0, 0, 0, 0.99999, 0, 0], [1, 0, 0, 2, 0, 0]]),
        (x_edges((0, 1), (0, 1)), []),
        (x_edges((0, 1), (1, 0)), []),
        (x_edges((0, 2), (1, 3)), [[0, 0, 0, 1, 0, 0], [2, 0, 0, 3, 0, 0]]),
        (x_edges((1, 2), (0, 3)), [[0, 0, 0, 1, 0, 0], [2, 0, 0, 3, 0, 0]]),
        (rows([0, 0, 0, 1, 0, 0], [0, 1, 0, 1, 1, 0]), [[0, 0, 0, 1, 0, 0], [0, 1, 0, 1, 1, 0]]),
        (rows([0, 0, 1, 1, 1, 1], [2, 2, 1, 1, 1, 1]), [[0, 0, 1, 2, 2, 1]]),
        (rows([3, 3, 3, 3, 3, 3], [0, 0, 0, 1, 0, 0]), [[0, 0, 0, 1, 0, 0]]),
        (
            rows([0, 1, 0, 1, 1, 0], [0, 0, 0, 1, 0, 0], [1, 1, 0, 2, 1, 0]),
            [[0, 1, 0, 2, 1, 0], [0, 0, 0, 1, 0, 0]],
        ),
    ],
)
def test_plucker_cases(edges, expected):
    out = plucker(edges)
    assert out.dtype == np.float32 and out.shape == (len(expected), 6)
    np.testing.assert_allclose(out, np.asarray(expected, dtype=np.float32).reshape(-1, 6), atol=1e-7)


def test_plucker_keys_ignore_the_sign_of_zero_and_round_to_six_places():
    # -0 and +0 in a key are one line; 4e-7 off the line rounds into it.
    edges = rows([0, 0.0, 0, 1, 0.0, 0], [1, -0.0, 0, 2, -0.0, 0], [2, 4e-7, 0, 3, 4e-7, 0])
    out = plucker(edges)
    assert out.shape == (1, 6)
    np.testing.assert_allclose(out[0], [0, 0, 0, 3, 0, 0], atol=1e-6)


def test_plucker_empty_result_and_random_agreement():
    assert plucker(np.zeros((0, 6))).shape == (0, 6)
    rng = np.random.default_rng(1)
    for _ in range(30):
        edges = rng.integers(0, 4, size=(int(rng.integers(1, 40)), 6)).astype(np.float64) * 0.5
        np.testing.assert_allclose(plucker(edges), reference.plucker_merge(edges), atol=1e-6)


# --- RANSAC per cluster -------------------------------------------------------------------------------------------


FIT = {"max_iter": 100, "point_distance_threshold": 0.01, "min_points": 3}


def test_fit_segments_for_group_collinear_points():
    grp = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]], dtype=np.float64)
    before = grp.copy()
    np.random.seed(0)
    segments = rimpost._fit_segments_for_group(grp, FIT)
    assert len(segments) == 1
    start, end = segments[0]
    assert {tuple(start), tuple(end)} == {(0.0, 0.0, 0.0), (3.0, 0.0, 0.0)}
    assert start.dtype == np.float64 and np.array_equal(grp, before)


def test_fit_segments_for_group_fits_float32_of_either_byte_order_in_float32():
    # NumPy computes on a byte-swapped float32 array in float32, and so does the fitting.
    for grp in (FOUR_ON_A_LINE.astype("<f4"), FOUR_ON_A_LINE.astype(">f4")):
        np.random.seed(0)
        [(start, end)] = rimpost._fit_segments_for_group(grp, FIT)
        assert start.dtype == end.dtype == np.float32
        assert {tuple(start), tuple(end)} == {(0.0, 0.0, 0.0), (3.0, 0.0, 0.0)}


@pytest.mark.parametrize(
    "grp, cfg",
    [
        (np.zeros((2, 3)), FIT),  # fewer points than min_points
        (np.zeros((1, 3)), {**FIT, "min_points": 0}),  # one point: no pair to draw
        (np.ones((6, 3)), FIT),  # all points coincide: every draw is skipped
    ],
)
def test_fit_segments_for_group_yields_nothing(grp, cfg):
    np.random.seed(0)
    assert rimpost._fit_segments_for_group(grp, cfg) == []


def test_fit_segments_for_group_missing_key_draws_nothing():
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    with pytest.raises(KeyError, match="point_distance_threshold"):
        rimpost._fit_segments_for_group(np.zeros((5, 3)), {"max_iter": 3, "min_points": 2})
    assert np.array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize(
    "setting, value, count",
    [
        # Settings compare as Python compares them: a count reaches 4.0 but not 4.5, nor 10**20.
        ("min_points", 4.0, 1),
        ("min_points", 4.5, 0),
        ("min_points", 10**20, 0),
        ("min_points", -(10**20), 1),
        ("max_iter", 10**20, 1),  # capped by the pair count
        # A 0-d array or tensor and a NumPy scalar stand for their number.
        ("min_points", np.array(4.0), 1),
        ("min_points", torch.tensor(4.5), 0),
        ("min_points", np.float64(4.5), 0),
        ("max_iter", torch.tensor(1), 1),
        ("max_iter", np.array(10**6), 1),
        ("point_distance_threshold", np.array(0.01), 1),
        ("point_distance_threshold", torch.tensor(0.01, dtype=torch.float64), 1),
    ],
)
def test_fit_settings_beyond_the_native_range_compare_as_python_does(setting, value, count):
    np.random.seed(0)
    assert len(rimpost._fit_segments_for_group(FOUR_ON_A_LINE, {**FIT, setting: value})) == count


def fit_with(setting, value):
    return rimpost._fit_segments_for_group(FOUR_ON_A_LINE, {**FIT, setting: value})


def greedy_with(setting, value):
    return greedy(polyline(*FOUR_ON_A_LINE.tolist()), **{setting: value})


def ransac_with(setting, value):
    return ransac(polyline(*[(0.05 * i, 0.0, 0.0) for i in range(5)]), **{setting: value})


def on_a_flat_plane(cfg_type):
    """Generates the obstacle of `cfg_type` on a plane, where no edge is sharp: neither a hook nor the cylinder
    grid runs there, and a setting that fits nothing is refused all the same, before the mesh is read."""

    def run(setting, value):
        cfg = cfg_type(**{setting: value})
        if cfg_type is RimpostCfg:
            cfg.class_type = rimpost.Rimpost
        cfg.class_type(cfg).generate(flat_plane())

    run.__name__ = f"{cfg_type.__name__.removesuffix('RimpostCfg').lower() or 'rimpost'}_on_a_flat_plane"
    return run


rimpost_flat, plucker_flat, ransac_flat, greedy_flat, feature_flat = map(
    on_a_flat_plane, [RimpostCfg, PluckerRimpostCfg, RansacRimpostCfg, GreedyconcatRimpostCfg, FeatureRimpostCfg])


def ray_with(setting, value):
    """The ray-cast obstacle with one setting (of its ray pattern, after "ray_pattern."), generated on a plane."""
    cfg = RayRimpostCfg()
    owner = cfg.ray_pattern if setting.startswith("ray_pattern.") else cfg
    setattr(owner, setting.removeprefix("ray_pattern."), value)
    rimpost.RayRimpost(cfg).generate(flat_plane())


# Every setting of the edge obstacles that holds one real number, and one that holds one integer, by what reads it.
EVERY_OBSTACLE = (rimpost_flat, plucker_flat, ransac_flat, greedy_flat, feature_flat, ray_with)
REAL_SETTINGS = [
    *[(run, "cylinder_radius") for run in EVERY_OBSTACLE],
    *[(run, "angle_threshold") for run in (rimpost_flat, plucker_flat, ransac_flat, greedy_flat)],
    (greedy_flat, "adjacent_angle_threshold"),
    (feature_flat, "feature_angle"),
    *[(run, "point_distance_threshold") for run in (greedy_flat, ransac_flat, ray_with, fit_with)],
    *[(run, "min_points") for run in (greedy_flat, ransac_flat, ray_with, fit_with)],
    *[(run, "cluster_eps") for run in (ransac_flat, ray_with)],
    *[(ray_with, setting) for setting in ("max_ray_depth", "cutoff_z_height", "ray_pattern.resolution")],
]
INTEGER_SETTINGS = [*[(run, "num_grid_cells") for run in EVERY_OBSTACLE],
                    *[(run, "max_iter") for run in (ransac_flat, ray_with, fit_with)]]
# No single number, whatever NumPy or torch would make of it: an array or a tensor of rank 1 or more, of one element
# too, and a tensor without values.
NO_SINGLE_REAL = [torch.tensor([1.0, 2.0]), np.array([1.0]), torch.tensor([1.0]), torch.tensor([[1.0]]),
                  torch.tensor(1.0, device="meta")]
NO_SINGLE_INTEGER = [torch.tensor([3, 4]), np.array([3]), torch.tensor([3]), torch.tensor([[3]]),
                     torch.tensor(3, device="meta")]


POSITIVE = "a positive finite number"
ANGLE = "an angle of 0 degrees or more whose value in radians is finite"
F32 = "a positive length that float32 holds, from 1.401298464324817e-45 to 3.4028234663852886e+38"
CELLS = "an integer from 1 to 9223372036854775807"
DIRECTION = "three finite numbers, not all 0"
AXES = "at least one row of three finite numbers, no row all 0"
ANGLES = "one finite angle in radians per row of ray_rotate_axes"
CANNY = "two finite numbers of 0 or more"


def rays(count):
    return (f"a spacing that lays at most 1000000000 rays over the scanned square of 2.0 m "
            f"(this one lays {count} x {count})")


@pytest.mark.parametrize(
    "run, setting, value, message",
    [
        (fit_with, "max_iter", 5.0, "max_iter must be an integer, got 5.0."),
        (fit_with, "min_points", "5", "min_points must be a real number, got '5'."),
        (fit_with, "point_distance_threshold", None, "point_distance_threshold must be a real number, got None."),
        (greedy_with, "adjacent_angle_threshold", "30", "adjacent_angle_threshold must be a real number, got '30'."),
        (greedy_with, "min_points", None, "min_points must be a real number, got None."),
        (ransac_with, "max_iter", 5.0, "max_iter must be an integer, got 5.0."),
        # A truth value converts to 0 or 1, whatever its kind, and is never meant as a number.
        (fit_with, "max_iter", True, "max_iter must be an integer, got True."),
        (fit_with, "max_iter", np.True_, "max_iter must be an integer, got np.True_."),
        (fit_with, "max_iter", torch.tensor(True), "max_iter must be an integer, got tensor(True)."),
        (fit_with, "min_points", np.True_, "min_points must be a real number, got np.True_."),
        (fit_with, "point_distance_threshold", torch.tensor(True),
         "point_distance_threshold must be a real number, got tensor(True)."),
        (greedy_with, "min_points", torch.tensor([True]), "min_points must be a real number, got tensor([True])."),
        (greedy_with, "adjacent_angle_threshold", np.array(True),
         "adjacent_angle_threshold must be a real number, got array(True)."),
        (ransac_with, "min_points", True, "min_points must be a real number, got True."),
        # The settings of every edge obstacle, refused on a terrain where they would not yet be used.
        (rimpost_flat, "cylinder_radius", True, "cylinder_radius must be a real number, got True."),
        (greedy_flat, "cylinder_radius", np.True_, "cylinder_radius must be a real number, got np.True_."),
        (feature_flat, "cylinder_radius", torch.tensor(True),
         "cylinder_radius must be a real number, got tensor(True)."),
        (plucker_flat, "cylinder_radius", "1", "cylinder_radius must be a real number, got '1'."),
        (ransac_flat, "cylinder_radius", None, "cylinder_radius must be a real number, got None."),
        (rimpost_flat, "num_grid_cells", True, "num_grid_cells must be an integer, got True."),
        (plucker_flat, "num_grid_cells", torch.tensor(True), "num_grid_cells must be an integer, got tensor(True)."),
        (greedy_flat, "num_grid_cells", np.True_, "num_grid_cells must be an integer, got np.True_."),
        (feature_flat, "num_grid_cells", 64.0, "num_grid_cells must be an integer, got 64.0."),
        (rimpost_flat, "angle_threshold", True, "angle_threshold must be a real number, got True."),
        (greedy_flat, "adjacent_angle_threshold", np.True_,
         "adjacent_angle_threshold must be a real number, got np.True_."),
        (greedy_flat, "min_points", None, "min_points must be a real number, got None."),
        (ransac_flat, "max_iter", None, "max_iter must be an integer, got None."),
        (ransac_flat, "cluster_eps", True, "cluster_eps must be a real number, got True."),
        (ransac_with, "cluster_eps", "0.08", "cluster_eps must be a real number, got '0.08'."),
        (feature_flat, "feature_angle", True, "feature_angle must be a real number, got True."),
        (ray_with, "cylinder_radius", True, "cylinder_radius must be a real number, got True."),
        (ray_with, "num_grid_cells", np.True_, "num_grid_cells must be an integer, got np.True_."),
        (ray_with, "max_iter", True, "max_iter must be an integer, got True."),
        (ray_with, "point_distance_threshold", None, "point_distance_threshold must be a real number, got None."),
        (ray_with, "min_points", torch.tensor(True), "min_points must be a real number, got tensor(True)."),
        (ray_with, "cluster_eps", np.True_, "cluster_eps must be a real number, got np.True_."),
        (ray_with, "ray_pattern.resolution", True, "ray_pattern.resolution must be a real number, got True."),
        (ray_with, "ray_pattern.direction", (0, 0, True),
         f"ray_pattern.direction must be {DIRECTION}, got (0, 0, True)."),
        (ray_with, "ray_offset_pos", [0.0, 0.0, "1"],
         "ray_offset_pos must be three finite numbers, got [0.0, 0.0, '1']."),
        (ray_with, "ray_offset_pos", None, "ray_offset_pos must be three finite numbers, got None."),
        (ray_with, "ray_rotate_axes", [[1, 1, 0], [True, 1, 0]],
         f"ray_rotate_axes must be {AXES}, got [[1, 1, 0], [True, 1, 0]]."),
        (ray_with, "ray_rotate_axes", "xyz", f"ray_rotate_axes must be {AXES}, got 'xyz'."),
        (ray_with, "ray_rotate_angle", None, f"ray_rotate_angle must be {ANGLES}, got None."),
        (ray_with, "ray_rotate_angle", torch.tensor(0.5), f"ray_rotate_angle must be {ANGLES}, got tensor(0.5000)."),
        (ray_with, "max_ray_depth", True, "max_ray_depth must be a real number, got True."),
        (ray_with, "depth_canny_thresholds", [True, 300], f"depth_canny_thresholds must be {CANNY}, got [True, 300]."),
        (ray_with, "normal_canny_thresholds", "80", f"normal_canny_thresholds must be {CANNY}, got '80'."),
        (ray_with, "cutoff_z_height", None, "cutoff_z_height must be a real number, got None."),
        *[(run, setting, value, f"{setting} must be a real number, got {value!r}.")
          for run, setting in REAL_SETTINGS for value in NO_SINGLE_REAL],
        *[(run, setting, value, f"{setting} must be an integer, got {value!r}.")
          for run, setting in INTEGER_SETTINGS for value in NO_SINGLE_INTEGER],
        # The entries of a setting that holds several numbers, by the same rule.
        (ray_with, "ray_offset_pos", [0.0, 0.0, torch.tensor([1.0])],
         "ray_offset_pos must be three finite numbers, got [0.0, 0.0, tensor([1.])]."),
        (ray_with, "ray_pattern.direction", torch.tensor([[0.0], [0.0], [-1.0]]),
         f"ray_pattern.direction must be {DIRECTION}, got tensor([[ 0.],\n        [ 0.],\n        [-1.]])."),
    ],
)
def test_settings_that_mean_nothing_are_type_errors_naming_them(run, setting, value, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        run(setting, value)


@pytest.mark.parametrize(
    "run, setting, value, message",
    [
        (fit_with, "max_iter", -1, "max_iter must be a positive integer, got -1."),
        (fit_with, "max_iter", -(10**20), "max_iter must be a positive integer, got -100000000000000000000."),
        # Too long for the interpreter to write out.
        pytest.param(fit_with, "max_iter", -(10**5000),
                     "max_iter must be a positive integer, got a negative integer of 5001 digits.",
                     id="max_iter-too-long"),
        (fit_with, "max_iter", 0, "max_iter must be a positive integer, got 0."),
        (fit_with, "max_iter", np.int64(0), "max_iter must be a positive integer, got np.int64(0)."),
        (fit_with, "point_distance_threshold", math.nan, f"point_distance_threshold must be {POSITIVE}, got nan."),
        (fit_with, "point_distance_threshold", 0.0, f"point_distance_threshold must be {POSITIVE}, got 0.0."),
        (fit_with, "point_distance_threshold", -0.0, f"point_distance_threshold must be {POSITIVE}, got -0.0."),
        (fit_with, "point_distance_threshold", -1, f"point_distance_threshold must be {POSITIVE}, got -1."),
        (fit_with, "point_distance_threshold", -math.inf,
         f"point_distance_threshold must be {POSITIVE}, got -inf."),
        (fit_with, "min_points", math.nan, "min_points must be a finite number, got nan."),
        (ransac_with, "max_iter", -1, "max_iter must be a positive integer, got -1."),
        (ransac_with, "max_iter", 0, "max_iter must be a positive integer, got 0."),
        (ransac_with, "point_distance_threshold", math.nan,
         f"point_distance_threshold must be {POSITIVE}, got nan."),
        (ransac_with, "point_distance_threshold", 0, f"point_distance_threshold must be {POSITIVE}, got 0."),
        (ransac_with, "point_distance_threshold", -0.5,
         f"point_distance_threshold must be {POSITIVE}, got -0.5."),
        (ransac_with, "point_distance_threshold", -math.inf,
         f"point_distance_threshold must be {POSITIVE}, got -inf."),
        (ransac_with, "min_points", math.nan, "min_points must be a finite number, got nan."),
        (greedy_with, "point_distance_threshold", math.nan,
         f"point_distance_threshold must be {POSITIVE}, got nan."),
        (greedy_with, "point_distance_threshold", 0, f"point_distance_threshold must be {POSITIVE}, got 0."),
        (greedy_with, "point_distance_threshold", -0.0,
         f"point_distance_threshold must be {POSITIVE}, got -0.0."),
        (greedy_with, "point_distance_threshold", -0.06,
         f"point_distance_threshold must be {POSITIVE}, got -0.06."),
        (greedy_with, "min_points", math.nan, "min_points must be a finite number, got nan."),
        (greedy_with, "min_points", np.float32("nan"), "min_points must be a finite number, got np.float32(nan)."),
        (greedy_with, "adjacent_angle_threshold", math.nan,
         f"adjacent_angle_threshold must be {ANGLE}, got nan."),
        (greedy_with, "adjacent_angle_threshold", math.inf,
         f"adjacent_angle_threshold must be {ANGLE}, got inf."),
        (greedy_with, "adjacent_angle_threshold", -math.inf,
         f"adjacent_angle_threshold must be {ANGLE}, got -inf."),
        (greedy_with, "adjacent_angle_threshold", 10**400,
         f"adjacent_angle_threshold must be {ANGLE}, got {10**400}."),
        # Finite in degrees, infinite once converted.
        (greedy_with, "adjacent_angle_threshold", 1e308, f"adjacent_angle_threshold must be {ANGLE}, got 1e+308."),
        (greedy_with, "adjacent_angle_threshold", -1e308,
         f"adjacent_angle_threshold must be {ANGLE}, got -1e+308."),
        # A distance every point lies below, and one no double holds.
        (fit_with, "point_distance_threshold", math.inf, f"point_distance_threshold must be {POSITIVE}, got inf."),
        (fit_with, "point_distance_threshold", 10**400,
         f"point_distance_threshold must be {POSITIVE}, got {10**400}."),
        (greedy_with, "point_distance_threshold", math.inf,
         f"point_distance_threshold must be {POSITIVE}, got inf."),
        (greedy_with, "point_distance_threshold", 10**400,
         f"point_distance_threshold must be {POSITIVE}, got {10**400}."),
        (fit_with, "min_points", math.inf, "min_points must be a finite number, got inf."),
        (greedy_with, "min_points", -math.inf, "min_points must be a finite number, got -inf."),
        # A turn below 0 degrees: no angle between two directions is.
        (greedy_with, "adjacent_angle_threshold", -30,
         f"adjacent_angle_threshold must be {ANGLE}, got -30."),
        # The neighbourhood of the clustering: none, or every point.
        (ransac_with, "cluster_eps", math.nan, f"cluster_eps must be {POSITIVE}, got nan."),
        (ransac_with, "cluster_eps", 0, f"cluster_eps must be {POSITIVE}, got 0."),
        (ransac_with, "cluster_eps", -0.08, f"cluster_eps must be {POSITIVE}, got -0.08."),
        (ransac_with, "cluster_eps", math.inf, f"cluster_eps must be {POSITIVE}, got inf."),
        (ransac_with, "cluster_eps", 10**400, f"cluster_eps must be {POSITIVE}, got {10**400}."),
        # A radius no query point lies within (0 in float32, in which the points are asked), or without a bound.
        (rimpost_flat, "cylinder_radius", 0, f"cylinder_radius must be {F32}, got 0."),
        (rimpost_flat, "cylinder_radius", -0.0, f"cylinder_radius must be {F32}, got -0.0."),
        (plucker_flat, "cylinder_radius", -1, f"cylinder_radius must be {F32}, got -1."),
        (rimpost_flat, "cylinder_radius", 1e-300, f"cylinder_radius must be {F32}, got 1e-300."),
        (feature_flat, "cylinder_radius", 1e39, f"cylinder_radius must be {F32}, got 1e+39."),
        # Below float32's least denormal, though it rounds to it.
        (greedy_flat, "cylinder_radius", 1e-45, f"cylinder_radius must be {F32}, got 1e-45."),
        (ransac_flat, "cylinder_radius", math.nan, f"cylinder_radius must be {F32}, got nan."),
        (ransac_flat, "cylinder_radius", math.inf, f"cylinder_radius must be {F32}, got inf."),
        (greedy_flat, "cylinder_radius", 10**400, f"cylinder_radius must be {F32}, got {10**400}."),
        (rimpost_flat, "num_grid_cells", 0, f"num_grid_cells must be {CELLS}, got 0."),
        (feature_flat, "num_grid_cells", -1, f"num_grid_cells must be {CELLS}, got -1."),
        (plucker_flat, "num_grid_cells", 2**63, f"num_grid_cells must be {CELLS}, got {2**63}."),
        (greedy_flat, "num_grid_cells", 10**400, f"num_grid_cells must be {CELLS}, got {10**400}."),
        # A sharp-edge threshold below 0 makes every edge sharp, flat ones included.
        (rimpost_flat, "angle_threshold", -1, f"angle_threshold must be {ANGLE}, got -1."),
        (plucker_flat, "angle_threshold", math.nan, f"angle_threshold must be {ANGLE}, got nan."),
        (feature_flat, "feature_angle", -15, f"feature_angle must be {ANGLE}, got -15."),
        (feature_flat, "feature_angle", math.nan, f"feature_angle must be {ANGLE}, got nan."),
        # A hook's settings on a terrain where the hook never runs.
        (greedy_flat, "adjacent_angle_threshold", -30,
         f"adjacent_angle_threshold must be {ANGLE}, got -30."),
        (greedy_flat, "point_distance_threshold", 0, f"point_distance_threshold must be {POSITIVE}, got 0."),
        (greedy_flat, "min_points", math.nan, "min_points must be a finite number, got nan."),
        (ransac_flat, "max_iter", 0, "max_iter must be a positive integer, got 0."),
        (ransac_flat, "min_points", math.nan, "min_points must be a finite number, got nan."),
        (ransac_flat, "point_distance_threshold", math.inf,
         f"point_distance_threshold must be {POSITIVE}, got inf."),
        (ransac_flat, "cluster_eps", 0, f"cluster_eps must be {POSITIVE}, got 0."),
        # Every setting of the ray-cast obstacle, before the scan.
        (ray_with, "cylinder_radius", 0, f"cylinder_radius must be {F32}, got 0."),
        (ray_with, "num_grid_cells", 0, f"num_grid_cells must be {CELLS}, got 0."),
        (ray_with, "max_iter", 0, "max_iter must be a positive integer, got 0."),
        (ray_with, "point_distance_threshold", -0.005,
         f"point_distance_threshold must be {POSITIVE}, got -0.005."),
        (ray_with, "min_points", math.nan, "min_points must be a finite number, got nan."),
        (ray_with, "cluster_eps", math.inf, f"cluster_eps must be {POSITIVE}, got inf."),
        (ray_with, "ray_pattern.resolution", 0.0, f"ray_pattern.resolution must be {POSITIVE}, got 0.0."),
        (ray_with, "ray_pattern.resolution", math.nan, f"ray_pattern.resolution must be {POSITIVE}, got nan."),
        (ray_with, "ray_pattern.resolution", math.inf, f"ray_pattern.resolution must be {POSITIVE}, got inf."),
        # Rays past the scan's limit over the plane's 2 m square (its 3 m less the 1 m offset), refused before the
        # pattern asks for them: it would overflow or ask for more memory than there is.
        (ray_with, "ray_pattern.resolution", 1e-300,
         f"ray_pattern.resolution must be {rays('2.000000001e+300')}, got 1e-300."),
        (ray_with, "ray_pattern.resolution", 1e-30,
         f"ray_pattern.resolution must be {rays('2.0000000009999998e+30')}, got 1e-30."),
        (ray_with, "ray_pattern.resolution", 1e-9, f"ray_pattern.resolution must be {rays('2000000002')}, got 1e-09."),
        (ray_with, "ray_pattern.resolution", 5e-324, f"ray_pattern.resolution must be {rays('inf')}, got 5e-324."),
        # 31623 x 31623 rays, the fewest past the limit.
        (ray_with, "ray_pattern.resolution", 2.0 / 31622.5,
         f"ray_pattern.resolution must be {rays('31623')}, got {2.0 / 31622.5!r}."),
        (ray_with, "ray_pattern.direction", (0.0, 0.0, 0.0),
         f"ray_pattern.direction must be {DIRECTION}, got (0.0, 0.0, 0.0)."),
        (ray_with, "ray_pattern.direction", (0.0, 0.0, math.nan),
         f"ray_pattern.direction must be {DIRECTION}, got (0.0, 0.0, nan)."),
        (ray_with, "ray_pattern.direction", (0.0, -1.0),
         f"ray_pattern.direction must be {DIRECTION}, got (0.0, -1.0)."),
        (ray_with, "ray_offset_pos", [0.0, 0.0, math.inf],
         "ray_offset_pos must be three finite numbers, got [0.0, 0.0, inf]."),
        (ray_with, "ray_offset_pos", [0.0, 1.0], "ray_offset_pos must be three finite numbers, got [0.0, 1.0]."),
        (ray_with, "ray_rotate_axes", [], f"ray_rotate_axes must be {AXES}, got []."),
        (ray_with, "ray_rotate_axes", [[1.0, 1.0, 0.0], [0.0, 0.0, 0.0]],
         f"ray_rotate_axes must be {AXES}, got [[1.0, 1.0, 0.0], [0.0, 0.0, 0.0]]."),
        (ray_with, "ray_rotate_axes", [[1.0, 1.0]], f"ray_rotate_axes must be {AXES}, got [[1.0, 1.0]]."),
        (ray_with, "ray_rotate_angle", [0.5] * 3, f"ray_rotate_angle must be {ANGLES}, got [0.5, 0.5, 0.5]."),
        (ray_with, "ray_rotate_angle", [0.5, 0.5, 0.5, math.nan],
         f"ray_rotate_angle must be {ANGLES}, got [0.5, 0.5, 0.5, nan]."),
        (ray_with, "max_ray_depth", 0, f"max_ray_depth must be {POSITIVE}, got 0."),
        (ray_with, "max_ray_depth", math.inf, f"max_ray_depth must be {POSITIVE}, got inf."),
        (ray_with, "depth_canny_thresholds", [-1, 300], f"depth_canny_thresholds must be {CANNY}, got [-1, 300]."),
        (ray_with, "normal_canny_thresholds", [80, math.nan],
         f"normal_canny_thresholds must be {CANNY}, got [80, nan]."),
        (ray_with, "normal_canny_thresholds", [80], f"normal_canny_thresholds must be {CANNY}, got [80]."),
        (ray_with, "cutoff_z_height", math.nan, "cutoff_z_height must be a finite number, got nan."),
        (ray_with, "cutoff_z_height", -math.inf, "cutoff_z_height must be a finite number, got -inf."),
    ],
)
def test_settings_that_fit_nothing_are_value_errors_naming_them(run, setting, value, message):
    # Each would fit nothing, silently: no draw, no inlier, no turn that passes.
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        run(setting, value)


def test_fit_segments_for_group_matches_the_plain_version():
    rng = np.random.default_rng(2)
    for dtype in (np.float64, np.float32):
        for trial in range(10):
            grp = rng.normal(size=(int(rng.integers(3, 60)), 3)).astype(dtype)
            cfg = {"max_iter": 40, "point_distance_threshold": 0.4, "min_points": 3}
            np.random.seed(trial)
            ours = rimpost._fit_segments_for_group(grp, cfg)
            np.random.seed(trial)
            plain = reference.fit_segments(grp, cfg)
            assert len(ours) == len(plain)
            for (a, b), (c, d) in zip(ours, plain):
                assert a.dtype == dtype
                np.testing.assert_allclose(a, c, rtol=1e-5, atol=1e-5)
                np.testing.assert_allclose(b, d, rtol=1e-5, atol=1e-5)


def test_fit_segments_for_group_pickles_by_reference():
    import pickle

    assert pickle.loads(pickle.dumps(rimpost._fit_segments_for_group)) is rimpost._fit_segments_for_group


def ransac(edges, **fields):
    cfg = RansacRimpostCfg(**fields)
    return cfg.class_type(cfg).process_edges(edges)


def two_runs():
    """Two separate straight runs of 4 chained edges each: 5 end points each, 0.05 apart."""
    return (polyline(*[(0.05 * i, 0.0, 0.0) for i in range(5)]), polyline(*[(5.0, 0.05 * i, 1.0) for i in range(5)]))


def test_ransac_fits_each_cluster_in_worker_processes(monkeypatch):
    import sklearn.cluster

    clustered = []

    class Recording(sklearn.cluster.DBSCAN):
        def fit_predict(self, X, *args, **kwargs):
            clustered.append((self.get_params(), np.array(X)))
            return super().fit_predict(X, *args, **kwargs)

    monkeypatch.setattr(sklearn.cluster, "DBSCAN", Recording)
    edges = np.concatenate(two_runs())
    edges[[1, 6]] = edges[[1, 6]][:, [3, 4, 5, 0, 1, 2]]  # rows in either direction, in any order
    edges = edges[[5, 0, 7, 2, 1, 6, 3, 4]]
    out = ransac(edges, cluster_eps=0.06)
    assert out.dtype == np.float32 and out.shape == (2, 6)
    got = {tuple(np.round(r, 5)) for r in (np.sort(out[:, [0, 3]], axis=1).tolist())}
    assert (0.0, 0.2) in got and (5.0, 5.0) in got
    # The end points shared by chained edges are clustered once: k chained edges give k + 1 points, in
    # lexicographic order; the clustering is the configuration's radius, two samples, the Euclidean metric.
    ((params, points),) = clustered
    assert points.shape == (10, 3) and np.array_equal(points, np.unique(edges.reshape(-1, 3), axis=0))
    assert (params["eps"], params["min_samples"], params["metric"], params["n_jobs"]) == (0.06, 2, "euclidean", None)


@pytest.mark.parametrize(
    "target, bad, run",
    [
        ("random.randrange", lambda n: n, lambda: greedy(polyline(*FOUR_ON_A_LINE.tolist()), min_points=2)),
        ("numpy.random.choice", lambda n, size, replace: np.array([0, n]), lambda: fit_with("max_iter", 5)),
    ],
    ids=["greedy-seed", "ransac-pair"],
)
def test_a_draw_outside_the_choices_is_refused(monkeypatch, target, bad, run):
    # The drawn indices read the vertex table and the point set unchecked.
    monkeypatch.setattr(target, bad)
    with pytest.raises(IndexError, match=r" gave .* for \d+ "):
        run()


def test_the_fitting_pool_leaves_the_programs_fork_server_alone():
    import multiprocessing
    import multiprocessing.forkserver as forkserver

    shared = forkserver._forkserver
    saved, server = list(shared._preload_modules), shared._forkserver_pid
    multiprocessing.get_context("forkserver").set_forkserver_preload(["__main__", "json"])
    try:
        assert ransac(np.concatenate(two_runs())).shape == (2, 6)
        assert shared._preload_modules == ["__main__", "json"] and shared._forkserver_pid == server
    finally:
        shared.set_forkserver_preload(saved)


def test_a_killed_worker_fails_the_fit_at_once(monkeypatch, tmp_path):
    from concurrent.futures.process import BrokenProcessPool

    from . import pool_probe

    monkeypatch.setattr(os, "cpu_count", lambda: 4)  # two workers, one job each
    cfg = RansacRimpostCfg(max_iter=pool_probe.KillNewestWorker(tmp_path))
    with pytest.raises(BrokenProcessPool, match="^A fitting worker process was killed by signal 9 "):
        cfg.class_type(cfg).process_edges(np.concatenate(two_runs()))
    # The older worker would hold its job for minutes; the call ended long before.
    met = max(float(arrival.read_text()) for arrival in tmp_path.iterdir())
    assert time.time() - met < pool_probe.HOLD_SECONDS / 2


GUARDLESS_SCRIPT = """
import numpy as np
from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import RansacRimpostCfg

cfg = RansacRimpostCfg()
run = np.array([[0.05 * i, 0, 0, 0.05 * (i + 1), 0, 0] for i in range(4)])
print(cfg.class_type(cfg).process_edges(run).shape)
"""


def test_a_script_without_a_main_guard_is_told_to_add_one(tmp_path):
    # Every worker runs the script again as it starts, and the script builds the obstacle at its top level.
    script = tmp_path / "guardless.py"
    script.write_text(GUARDLESS_SCRIPT)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 1 and done.stdout == ""
    last = done.stderr.strip().splitlines()[-1]
    assert last == (
        "concurrent.futures.process.BrokenProcessPool: A fitting worker process failed while it started (its own "
        f"error is printed above). Every worker runs the main module '{script}' again as it starts, so a script "
        'that builds ray-cast or RANSAC obstacles must keep its top-level code under `if __name__ == "__main__":`.'
    )


GUARDED_SCRIPT = 'if __name__ == "__main__":\n' + textwrap.indent(GUARDLESS_SCRIPT, "    ")


@pytest.mark.parametrize(
    "how, script",
    [("stdin", GUARDED_SCRIPT), ("stdin", GUARDLESS_SCRIPT), ("-c", GUARDLESS_SCRIPT)],
    ids=["stdin-guarded", "stdin-guardless", "c-guardless"],
)
def test_a_main_module_without_a_file_is_not_run_again_in_the_workers(tmp_path, how, script):
    # As the interpreter's own pools do: only a main module read from a file is run again as a worker starts.
    if how == "stdin":
        done = subprocess.run([sys.executable, "-"], input=script, cwd=tmp_path, capture_output=True, text=True,
                              timeout=600)
    else:
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                              timeout=600)
    assert (done.returncode, done.stdout) == (0, "(1, 6)\n"), done.stderr


ROOT = Path(__file__).resolve().parents[4]


def run_alone(args, **kwargs) -> subprocess.CompletedProcess:
    """subprocess.run in a process group of its own, killed whole when the run ends: nothing it forked (a hung
    child, a fork server) outlives it."""
    with subprocess.Popen(args, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                          **kwargs) as process:
        try:
            out, err = process.communicate(timeout=600)
        finally:
            kill_group(process)
    return subprocess.CompletedProcess(args, process.returncode, out, err)

TWO_RUNS_SCRIPT = """
import os, sys
import numpy as np
from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import RansacRimpostCfg

os.cpu_count = lambda: 4  # two workers

def fit(**fields):
    cfg = RansacRimpostCfg(**fields)
    runs = [[5.0 * k + 0.05 * i, 0, 0, 5.0 * k + 0.05 * (i + 1), 0, 0] for k in range(2) for i in range(4)]
    return cfg.class_type(cfg).process_edges(np.array(runs)).shape
"""

def process_tree(root: int) -> dict[int, tuple[int, int, str]]:
    """The running descendants of process `root`: pid -> (parent pid, start time, command line). The start time tells
    a process from a later one with the same number."""
    found = {pid: (parent, start, command) for pid, (parent, _, start, command) in running_processes().items()}
    tree, parents = {}, {root}
    while parents:
        children = {pid: entry for pid, entry in found.items() if entry[0] in parents}
        tree.update(children)
        parents = set(children)
    return tree


def still_running(processes: dict[int, tuple[int, int, str]]) -> list[int]:
    """The processes of `processes` (as process_tree gives them) that still run (a zombie has ended)."""
    running = []
    for pid, (_, start, _) in processes.items():
        try:
            fields = Path("/proc", str(pid), "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[19]) == start:
            running.append(pid)
    return running


def end_all(processes: dict[int, tuple[int, int, str]]) -> None:
    for pid in still_running(processes):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def fitting_program(script: str, *args, **kwargs) -> subprocess.Popen:
    """A fitting program in a process group of its own: what the test has not ended by the end, killing the group
    (kill_group) does (the program's pool is in its group)."""
    return subprocess.Popen([sys.executable, "-c", script, *args], cwd=ROOT, text=True, start_new_session=True,
                            **kwargs)


def workers_holding(meeting: Path) -> list[str]:
    return [name for name in os.listdir(meeting) if name.isdigit()]


HELD_SCRIPT = TWO_RUNS_SCRIPT + """
import signal
from tests.terrains.phantomwall.rimpost import pool_probe

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the test runner ignores it
fit(max_iter=pool_probe.HoldInWorker(sys.argv[1]))
"""


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL", "SIGINT"])
def test_no_pool_process_outlives_its_program(tmp_path, how):
    # The program ends while both workers hold their job for minutes: its fork server, the workers and the
    # resource tracker end with it, however it ends.
    meeting = tmp_path / "meeting"
    meeting.mkdir()
    with open(tmp_path / "stderr", "w+") as stderr:
        process = fitting_program(HELD_SCRIPT, str(meeting), stdout=subprocess.DEVNULL, stderr=stderr)
        pool = {}
        try:
            if not poll(lambda: len(workers_holding(meeting)) == 2 or process.poll() is not None, 300):
                pytest.fail("The workers took no job.")
            pool = process_tree(process.pid)
            # The server, its two workers and the resource tracker.
            modules = sorted(command.split(" import ")[0].rsplit(" ", 1)[-1] for _, _, command in pool.values())
            assert modules == ["multiprocessing.forkserver"] * 3 + ["multiprocessing.resource_tracker"], pool
            os.kill(process.pid, getattr(signal, how))
            process.wait(timeout=60)
            poll(lambda: not still_running(pool), 60)
            left = {pid: pool[pid] for pid in still_running(pool)}
        finally:
            kill_group(process)
            end_all(pool)
        stderr.seek(0)
        assert left == {}, stderr.read()


INTERRUPTED_SCRIPT = TWO_RUNS_SCRIPT + """
import signal
from pathlib import Path
import concurrent.futures.process
from tests.terrains.phantomwall.rimpost import pool_probe

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the test runner ignores it
probe, meeting = sys.argv[1:]

# Marks the moment the caller leaves the pool with an error (a job's), to wait for the running jobs.
leave = concurrent.futures.process.ProcessPoolExecutor.__exit__

def leaving(self, kind, error, trace):
    if error is not None:
        Path(meeting, "leaving").touch()
    return leave(self, kind, error, trace)

concurrent.futures.process.ProcessPoolExecutor.__exit__ = leaving
try:
    fit(max_iter=getattr(pool_probe, probe)(meeting))
except KeyboardInterrupt as interrupt:
    alive = []
    for name in filter(str.isdigit, os.listdir(meeting)):
        try:
            os.kill(int(name), 0)
            alive.append(int(name))
        except ProcessLookupError:
            pass
    print(f"interrupted while handling {interrupt.__context__!r}; workers alive: {alive}")
"""


@pytest.mark.parametrize(
    "probe, ready, handling",
    [
        # while the jobs run
        ("HoldInWorker", lambda names: sum(map(str.isdigit, names)) == 2, None),
        # while the pool waits for the running job after another job's error
        ("FailOneHoldOthers", lambda names: "leaving" in names and any(map(str.isdigit, names)),
         ValueError("This fitting job fails.")),
    ],
    ids=["HoldInWorker", "FailOneHoldOthers"],
)
def test_an_interrupt_stops_the_fitting_workers_at_once(tmp_path, probe, ready, handling):
    from . import pool_probe

    # The interrupt goes to the fitting process alone, not to its process group (the workers go on).
    process = fitting_program(INTERRUPTED_SCRIPT, probe, str(tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        if not poll(lambda: ready(os.listdir(tmp_path)) or process.poll() is not None, 300):
            kill_group(process)
            pytest.fail("The workers took no job: " + process.communicate()[1])
        os.kill(process.pid, signal.SIGINT)
        # The jobs would hold for minutes: the interrupt ends the call long before.
        out, err = process.communicate(timeout=pool_probe.HOLD_SECONDS / 4)
    finally:
        if process.poll() is None:
            kill_group(process)
    assert (process.returncode, out) == (0, f"interrupted while handling {handling!r}; workers alive: []\n"), err


STARTING_SCRIPT = TWO_RUNS_SCRIPT + """
import signal, time
from pathlib import Path
import multiprocessing.util
from tests.terrains.phantomwall.rimpost import pool_probe

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the test runner ignores it
meeting, moment = sys.argv[1:]
if moment == "request":
    # The first launch stops after the server has the request, before the worker has its data, until the test has
    # sent the interrupt.
    finalize = multiprocessing.util.Finalize

    def stopping(obj, callback, *args, **kwargs):
        if callback is multiprocessing.util.close_fds and not Path(meeting, "sent").exists():
            print("requested", flush=True)
            while not Path(meeting, "sent").exists():
                time.sleep(0.01)
        return finalize(obj, callback, *args, **kwargs)

    multiprocessing.util.Finalize = stopping
print("fitting", flush=True)
try:
    fit(max_iter=pool_probe.HoldInWorker(meeting))
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The server forks its workers in the order they were asked for: once this fit is done, every worker the interrupted
# call asked for has been forked.
print("again", fit(), flush=True)
sys.stdin.read()
"""


def workers_of(program: int) -> dict[int, tuple[int, int, str]]:
    """The processes forked by the program's fork server, as process_tree gives them."""
    tree = process_tree(program)
    servers = {pid for pid, (ppid, _, command) in tree.items() if ppid == program and "forkserver" in command}
    return {pid: entry for pid, entry in tree.items() if entry[0] in servers}


def lines_of(stream) -> queue.Queue:
    """The lines of `stream` as they come ("" at its end), read by a thread of their own, so that every wait for one
    is bounded (get(timeout=...))."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put("")

    threading.Thread(target=read, daemon=True).start()
    return lines


@pytest.mark.parametrize("moment", ["server", "request", "worker"])
def test_an_interrupt_while_a_worker_starts_leaves_no_worker(tmp_path, moment):
    # "server": the fork server has just started, so the first launch waits for it to load the module; "request": the
    # server has the first launch's request and the worker not yet its data; "worker": the first worker has just been
    # forked and starts.
    def arrived():
        if moment == "request":
            return True
        tree = workers_of(process.pid) if moment == "worker" else process_tree(process.pid)
        return any("forkserver" in command for _, _, command in tree.values()) or process.poll() is not None

    with open(tmp_path / "stderr", "w+") as stderr:
        meeting = tmp_path / "meeting"
        meeting.mkdir()
        process = fitting_program(STARTING_SCRIPT, str(meeting), moment, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=stderr)
        lines = lines_of(process.stdout)
        seen = {}
        try:
            assert lines.get(timeout=300) == "fitting\n"
            if moment == "request":
                assert lines.get(timeout=300) == "requested\n"
            if not poll(arrived, 300, step=0.02):
                pytest.fail(f"No {moment} started.")
            os.kill(process.pid, signal.SIGINT)
            (meeting / "sent").touch()
            assert [lines.get(timeout=300) for _ in range(2)] == ["interrupted\n", "again (2, 6)\n"]
            # No worker is left (the server and the resource tracker stay until the program ends).
            poll(lambda: not workers_of(process.pid), 60)
            seen = workers_of(process.pid)
            assert seen == {}
            process.stdin.close()
            assert (process.wait(timeout=120), lines.get(timeout=60)) == (0, "")
        finally:
            kill_group(process)
            end_all(seen)
        stderr.seek(0)
        assert "Traceback" not in stderr.read()


THREADS_SCRIPT = TWO_RUNS_SCRIPT + """
import random, signal, threading, time

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the test runner ignores it
shape, seed = sys.argv[1], int(sys.argv[2])
daemons = {"exit": [True], "interrupt": [True, False]}[shape]
fitted = [threading.Event() for _ in daemons]

def fit_on(k):
    while True:
        try:
            fit()
        except Exception:
            if not daemons[k]:  # the program waits for this thread: it ends at the first error
                raise
        fitted[k].set()

for k, daemon in enumerate(daemons):
    threading.Thread(target=fit_on, args=(k,), daemon=daemon).start()
for event in fitted:
    event.wait()
print("fitting", flush=True)
while shape == "interrupt":  # until the interrupt (which a thread waiting on a lock may never notice)
    time.sleep(0.01)
time.sleep(random.Random(seed).uniform(0.0, 0.2))  # anywhere in a fit
"""

# Programs run at once for each shape: where the threads are when they are cut off is a race.
THREAD_PROGRAMS = 3


@pytest.mark.parametrize(
    "shape, status",
    [
        # The main thread returns while a daemon thread fits: the interpreter's exit ends the thread in the middle of
        # the fit (it ends a daemon thread that takes its lock again; one inside the package is parked there).
        ("exit", 0),
        # Ctrl-C, a SIGINT to the whole process group as a terminal sends it, while a daemon and a non-daemon thread
        # fit: the main thread's KeyboardInterrupt ends the program.
        ("interrupt", -signal.SIGINT),
    ],
)
def test_a_program_whose_other_threads_fit_ends_at_once_and_leaves_no_pool_process(tmp_path, shape, status):
    draw = random.Random(shape)
    outcomes = {}
    with contextlib.ExitStack() as programs:
        started = []
        for seed in range(THREAD_PROGRAMS):
            stderr = programs.enter_context(open(tmp_path / f"stderr-{seed}", "w+"))
            process = fitting_program(THREADS_SCRIPT, shape, str(seed), stdout=subprocess.PIPE, stderr=stderr)
            programs.callback(kill_group, process)
            started.append((process, stderr))
        for seed, (process, stderr) in enumerate(started):
            if lines_of(process.stdout).get(timeout=300) != "fitting\n":
                pytest.fail("The threads fitted nothing: " + stderr.read())
            if shape == "interrupt":
                time.sleep(draw.uniform(0.0, 0.2))  # anywhere in a fit
                os.killpg(process.pid, signal.SIGINT)
            try:
                ended = process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                ended = "hung"
            # The fork server, the workers and the resource tracker end moments after the program.
            poll(lambda: not group_members(process.pid), 30)
            left = sorted(command.split(" import ")[0].rsplit(" ", 1)[-1]
                          for _, command in group_members(process.pid).values())
            stderr.seek(0)
            outcomes[seed] = (ended, left, stderr.read()[-2000:])
    assert {seed: outcome[:2] for seed, outcome in outcomes.items()} == {
        seed: (status, []) for seed in range(THREAD_PROGRAMS)
    }, outcomes


# In a forked child: fit, print the result, and exit with the fit's outcome.
CHILD_FITS = """
    try:
        print("child", fit(), flush=True)
    except BaseException:
        traceback.print_exc()
        sys.exit(1)
    sys.exit(0)
"""

ORPHAN_SCRIPT = TWO_RUNS_SCRIPT + """
import traceback

print("parent", fit(), flush=True)
read, write = os.pipe()
if os.fork() == 0:
    os.close(write)
    os.read(read, 1)  # until the parent has exited""" + CHILD_FITS

FORKED_SCRIPT = TWO_RUNS_SCRIPT + """
import traceback

print("parent", fit(), flush=True)
child = os.fork()
if child == 0:""" + CHILD_FITS + """print("child exit code", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
print("parent", fit())
"""


@pytest.mark.parametrize(
    "script, output",
    [
        (FORKED_SCRIPT, "parent (2, 6)\nchild (2, 6)\nchild exit code 0\nparent (2, 6)\n"),
        # The parent removes its multiprocessing temp folder as it exits.
        (ORPHAN_SCRIPT, "parent (2, 6)\nchild (2, 6)\n"),
    ],
    ids=["parent-waits", "parent-exits-first"],
)
def test_a_forked_process_fits_with_a_fork_server_of_its_own(script, output):
    # One OpenMP thread: the clustering's OpenMP thread pool does not survive a fork.
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    # The output ends once the child's pool has ended too.
    done = run_alone([sys.executable, "-c", script], env=env)
    assert done.stdout == output, done.stderr
    assert "Traceback" not in done.stderr, done.stderr


# Each case changes one part of multiprocessing that the pool relies on (an attribute deleted, or replaced by a
# name of the script), before the pool is first made.
CHANGED_PARTS = {
    "server-method": (
        "multiprocessing.forkserver.ForkServer", "connect_to_new_process", None,
        "multiprocessing.forkserver.ForkServer has no attribute 'connect_to_new_process'",
    ),
    "launch-reads-the-shared-server": (
        "multiprocessing.popen_forkserver.Popen", "_launch", "launch_from_the_shared_server",
        "multiprocessing.popen_forkserver.Popen._launch reads forkserver._forkserver",
    ),
    "launch-not-a-function": (
        "multiprocessing.popen_forkserver.Popen", "_launch", "print",
        "multiprocessing.popen_forkserver.Popen._launch is not a Python function",
    ),
    "process-class": (
        "multiprocessing.context", "ForkServerProcess", None,
        "multiprocessing.context has no attribute 'ForkServerProcess'",
    ),
    "read-signed": (
        "multiprocessing.forkserver", "read_signed", None,
        "multiprocessing.forkserver has no attribute 'read_signed'",
    ),
    "descriptor-duplicate": (
        "multiprocessing.reduction", "DupFd", None,
        "multiprocessing.reduction has no attribute 'DupFd'",
    ),
    "process-config": (
        "multiprocessing.current_process()", "_config", None,
        "multiprocessing.current_process() has no attribute '_config'",
    ),
    "process-config-not-a-dict": (
        "multiprocessing.current_process()", "_config", "[]",
        "multiprocessing.current_process()._config is no dict",
    ),
}

CHANGED_PARTS_SCRIPT = TWO_RUNS_SCRIPT + """
import json, multiprocessing.context, multiprocessing.forkserver, multiprocessing.popen_forkserver

def launch_from_the_shared_server(self, process_obj):
    forkserver._forkserver.ensure_running()

results = {}
for case, (target, name, replacement) in json.loads(sys.argv[1]).items():
    target = eval(target)
    saved = getattr(target, name)
    if replacement is None:
        delattr(target, name)
    else:
        setattr(target, name, eval(replacement))
    try:
        results[case] = ["fitted", fit()]
    except Exception as error:
        results[case] = [type(error).__name__, str(error)]
    setattr(target, name, saved)
results["unchanged"] = ["fitted", fit()]
print(json.dumps(results))
"""


@functools.cache
def fits_with_changed_parts() -> dict:
    changes = {case: change[:3] for case, change in CHANGED_PARTS.items()}
    done = run_alone([sys.executable, "-c", CHANGED_PARTS_SCRIPT, json.dumps(changes)])
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("case", list(CHANGED_PARTS))
def test_a_changed_multiprocessing_is_one_clear_error_naming_the_interpreter(case):
    import platform

    interpreter = f"{platform.python_implementation()} {platform.python_version()}"
    assert fits_with_changed_parts()[case] == [
        "RuntimeError",
        "The fitting pool relies on private parts of the standard library's multiprocessing as CPython 3.11 has "
        f"them, and this interpreter ({interpreter}) differs: {CHANGED_PARTS[case][3]}.",
    ]
    # Each change undone, the pool fits again: the check runs until the pool is first made.
    assert fits_with_changed_parts()["unchanged"] == ["fitted", [2, 6]]


@pytest.mark.parametrize(
    "edges, fields",
    [
        (rows([0, 0, 0, 1, 0, 0]), {}),  # both ends are noise
        # Collinear but scattered end points are noise, never fitted together.
        (rows([0, 0, 0, 1, 0, 0], [3, 0, 0, 4, 0, 0], [6, 0, 0, 7, 0, 0]), {"min_points": 2}),
        (polyline(*[(0.05 * i, 0.0, 0.0) for i in range(4)]), {}),  # a cluster of 4 points
    ],
)
def test_ransac_yields_no_segment(edges, fields):
    out = ransac(edges, **fields)
    assert out.dtype == np.float32 and out.shape == (0, 6)


def test_ransac_worker_count(monkeypatch):
    import concurrent.futures
    import os

    seen = []

    def recording(**kwargs):  # the pool is only sized here; threads keep the test quick
        seen.append(kwargs["max_workers"])
        return concurrent.futures.ThreadPoolExecutor(max_workers=1)

    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", recording)
    run = polyline(*[(0.05 * i, 0.0, 0.0) for i in range(5)])
    for count, workers in [(None, 1), (1, 1), (3, 1), (4, 2), (16, 14)]:
        monkeypatch.setattr(os, "cpu_count", lambda count=count: count)
        assert ransac(run).shape == (1, 6)
        assert seen[-1] == workers
