"""Ray-cast edge-cylinder obstacle: the scan, the edge images and edge hits, clustering and the cylinder build."""
from __future__ import annotations

import concurrent.futures
import math
import os
import types

import cv2
import numpy as np
import pytest
import torch
import trimesh

from orvo_engine_isaacsim.terrains.phantomwall import rimpost, rimpost_cfg
from tests.fixtures.terrain_meshes import stair_terrain

from .conftest import segment_set

RayRimpost = rimpost.RayRimpost
RES = 0.02  # coarse rays keep the scans small


def ray_cfg(**fields):
    cfg = rimpost_cfg.RayRimpostCfg(**fields)
    cfg.ray_pattern.resolution = RES
    return cfg


def lines(capsys) -> list[str]:
    return capsys.readouterr().out.splitlines()


def surface(height, half=2.0, cells=40, hole=None) -> trimesh.Trimesh:
    """A square height field over [-half, half]^2: `height(x, y)` at the grid vertices, two triangles a cell;
    `hole` = (first, last) cell index range left out in both directions."""
    ticks = np.linspace(-half, half, cells + 1)
    xs, ys = np.meshgrid(ticks, ticks, indexing="ij")
    vertices = np.stack((xs, ys, height(xs, ys)), axis=-1).reshape(-1, 3)
    faces = []
    for i in range(cells):
        for j in range(cells):
            if hole and hole[0] <= i <= hole[1] and hole[0] <= j <= hole[1]:
                continue
            a, b, c, d = i * (cells + 1) + j, i * (cells + 1) + j + 1, (i + 1) * (cells + 1) + j, (i + 1) * (cells + 1) + j + 1
            faces += [(a, c, d), (a, d, b)]
    return trimesh.Trimesh(vertices, np.array(faces), process=False)


def box_terrain(shift=(0.0, 0.0, 0.0)) -> trimesh.Trimesh:
    """A 4 m x 4 m slab with its top at z = 0 and a 1 m x 1 m x 0.3 m block standing in its middle."""
    ground = trimesh.creation.box(extents=(4.0, 4.0, 0.2)).apply_translation((0.0, 0.0, -0.1))
    block = trimesh.creation.box(extents=(1.0, 1.0, 0.3)).apply_translation((0.0, 0.0, 0.15))
    return trimesh.util.concatenate([ground, block]).apply_translation(shift)


class Spy:
    """Records what the first pool hands process_camera_edges and what it returns."""

    def __init__(self, monkeypatch):
        self.calls, self.results = [], {}
        real = rimpost.process_camera_edges

        def spy(i, depth_image, normal_image, cfg):
            self.calls.append((i, depth_image, normal_image, cfg))
            self.results[i] = real(i, depth_image, normal_image, cfg)
            return self.results[i]

        monkeypatch.setattr(rimpost, "process_camera_edges", spy)

    @property
    def depth(self):
        return self.calls[-1][1]

    @property
    def normals(self):
        return self.calls[-1][2]


@pytest.fixture
def spy(monkeypatch):
    return Spy(monkeypatch)


def scan_only(mesh, **fields):
    """Runs generate with every edge point cut away, so that no fitting runs: the scan and the edge stage alone."""
    obstacle = RayRimpost(ray_cfg(cutoff_z_height=1e9, **fields))
    obstacle.generate(mesh)
    return obstacle


# -- scan ----------------------------------------------------------------------------------------------


def test_grid_size_is_written_into_the_obstacles_own_configuration(spy, capsys):
    obstacle = scan_only(surface(lambda x, y: 0.0 * x, half=2.0))
    assert obstacle.cfg.ray_pattern.size == [3.0, 3.0]
    assert spy.depth.shape == (4, 151, 151, 1) and spy.normals.shape == (4, 151, 151, 3)
    obstacle.generate(surface(lambda x, y: 0.0 * x, half=1.5))
    assert obstacle.cfg.ray_pattern.size == [2.0, 2.0]
    assert rimpost_cfg.RayRimpostCfg().ray_pattern.size == [6, 6]
    assert lines(capsys) == ["[WARNING] No sharp edges detected."] * 2


@pytest.mark.parametrize("size, resolution, pixels", [
    (2.01, 0.01, 202), (1.0, 0.02, 51), (0.0, 0.02, 1),
    # A 0-d array or tensor stands for its number.
    (1.0, np.array(0.02), 51), (1.0, torch.tensor(0.02, dtype=torch.float64), 51),
])
def test_image_side_counts_a_whole_multiple_fully(spy, size, resolution, pixels):
    obstacle = RayRimpost(rimpost_cfg.RayRimpostCfg(cutoff_z_height=1e9))
    obstacle.cfg.ray_pattern.resolution = resolution
    # the surface lies just below the ray starts, so that even a grid of one ray hits it
    obstacle.generate(surface(lambda x, y: 0.9 + 0.0 * x, half=(size + 1.0) / 2.0, cells=2))
    assert obstacle.cfg.ray_pattern.size == [pytest.approx(size)] * 2
    assert spy.depth.shape == (4, pixels, pixels, 1) and spy.normals.shape == (4, pixels, pixels, 3)


def test_depth_is_the_distance_along_the_tilted_ray_and_capped(spy):
    # A plane 0.3 m up is seen whole by every camera: 0.7 m below the ray starts, 0.7 * sqrt(2) along a 45 degree ray.
    scan_only(surface(lambda x, y: 0.3 + 0.0 * x))
    depth, normals = spy.depth, spy.normals
    assert depth.dtype == torch.float32  # nothing was filled
    assert torch.allclose(depth, torch.full_like(depth, 0.7 * math.sqrt(2.0)), atol=1e-5)
    assert torch.allclose(normals.abs(), torch.tensor([0.0, 0.0, 1.0]).expand_as(normals), atol=1e-5)
    scan_only(surface(lambda x, y: 0.3 + 0.0 * x), max_ray_depth=0.5)
    assert torch.all(spy.depth == 0.5)


def test_rays_of_their_own_directions_are_rotated_one_by_one(spy, monkeypatch):
    # A pattern whose rays do not all share one direction takes the general path: every ray rotated by its
    # camera's quaternion; a direction 1e-7 off vertical reads as the shared one would.
    scan_only(surface(lambda x, y: 0.1 * y))
    shared = spy.depth.clone()
    cfg = ray_cfg(cutoff_z_height=1e9)
    grid = cfg.ray_pattern.func

    def own_directions(pattern_cfg, device):
        starts, directions = grid(pattern_cfg, device)
        directions[0, 0] = 1e-7
        return starts, directions

    cfg.ray_pattern.func = own_directions
    RayRimpost(cfg).generate(surface(lambda x, y: 0.1 * y))
    assert torch.allclose(spy.depth, shared, atol=1e-5)


def test_holes_are_filled_along_the_flat_index(spy):
    # A sloped plane: the distance is linear along every image row, so a hole filled along the row reads as the
    # plane would have read there.
    slope = lambda x, y: 0.1 * y  # noqa: E731
    scan_only(surface(slope, cells=40))
    whole = spy.depth.clone()
    scan_only(surface(slope, cells=40, hole=(18, 21)))
    holed, normals = spy.depth, spy.normals
    assert holed.dtype == torch.float64  # the filling ran (the interpolation computes in double precision)
    missed = ~torch.isfinite(normals).all(-1)  # the normals of the missed rays are not filled
    assert missed[:, 12:138, 12:138].flatten(1).any(1).all()  # every camera sees the hole, inside its border
    assert torch.allclose(holed, whole.double(), atol=1e-4)


@pytest.fixture
def cast(monkeypatch):
    """The ray cast's arguments, and a hook that may change its results."""
    import isaaclab.utils.warp as warp_utils

    real = warp_utils.raycast_mesh
    record = types.SimpleNamespace(directions=None, depth=None, change=None)

    def recording(starts, directions, **kwargs):
        record.directions = directions.clone()
        results = real(starts, directions, **kwargs)
        if record.change is not None:
            results = record.change(*results)
        record.depth = results[1]
        return results

    monkeypatch.setattr(warp_utils, "raycast_mesh", recording)
    return record


def test_default_cameras_look_down_their_own_diagonals(cast):
    scan_only(surface(lambda x, y: 0.0 * x, half=1.0, cells=4))
    down = -math.sqrt(0.5)
    expected = torch.tensor([(-0.5, 0.5, down), (-0.5, -0.5, down), (0.5, 0.5, down), (0.5, -0.5, down)])
    assert cast.directions.shape == (4, 51 * 51, 3)
    assert torch.allclose(cast.directions, expected[:, None, :].expand_as(cast.directions), atol=1e-6)


def test_holes_at_a_camera_boundary_are_filled_across_it(spy, cast):
    # The last rays of camera 0 and the first of camera 1 miss: over the flat camera-major index they lie on the
    # straight line between camera 0's last hit and camera 1's first hit.
    def missing_at_the_seam(hits, depth, normals, faces):
        hits, depth = hits.clone(), depth.clone()
        for tensor in (hits, depth):
            tensor[0, -30:] = math.inf
            tensor[1, :20] = math.inf
        return hits, depth, normals, faces

    cast.change = missing_at_the_seam
    scan_only(surface(lambda x, y: 0.1 * y))
    flat = cast.depth.reshape(-1).double().numpy()
    index = np.arange(flat.size)
    expected = np.minimum(np.interp(index, index[np.isfinite(flat)], flat[np.isfinite(flat)]), 8.0)
    rays = cast.depth.shape[1]
    before, after = flat[rays - 31], flat[rays + 20]
    assert abs(after - before) > 1e-3  # the two cameras see the slope at different distances
    seam = expected[rays - 30:rays + 20]
    assert np.all(np.diff(seam) * np.sign(after - before) > 0)  # strictly between, in order
    assert spy.depth.dtype == torch.float64
    np.testing.assert_allclose(spy.depth.reshape(-1).numpy(), expected, rtol=0, atol=1e-9)


def test_a_grid_over_a_mesh_away_from_the_origin_and_above_the_start_height(spy):
    scan_only(surface(lambda x, y: 0.3 + 0.0 * x))
    near = spy.depth.clone()
    scan_only(surface(lambda x, y: 0.3 + 0.0 * x).apply_translation((40.0, -25.0, 0.0)))
    assert torch.allclose(spy.depth, near, atol=1e-4)
    # a mesh reaching above the start height is scanned from above its top, by the same offset
    scan_only(surface(lambda x, y: 5.0 + 0.0 * x))
    assert torch.allclose(spy.depth, torch.full_like(spy.depth, math.sqrt(2.0)), atol=1e-5)


def test_smaller_extent_below_the_vertical_offset_is_a_value_error():
    obstacle = RayRimpost(ray_cfg())
    with pytest.raises(ValueError) as error:
        obstacle.generate(surface(lambda x, y: 0.0 * x, half=0.4))
    assert str(error.value) == "The mesh's smaller horizontal extent (0.8 m) is less than the vertical ray offset (1.0 m)."
    assert not hasattr(obstacle, "edges_pyt")


def test_a_mesh_without_a_finite_extent_has_no_pixel_count():
    # a vertex at infinity on both horizontal axes: no resolution gives its grid a number of rays
    mesh = trimesh.Trimesh([[0.0, 0.0, 0.0], [math.inf, 0.0, 0.0], [0.0, math.inf, 0.0]], [[0, 1, 2]], process=False)
    obstacle = RayRimpost(ray_cfg())
    with pytest.raises(ValueError) as error:
        obstacle.generate(mesh)
    assert str(error.value) == "The ray grid of size [inf, inf] at resolution 0.02 has no usable pixel count."
    assert not hasattr(obstacle, "edges_pyt")


def test_no_ray_hits_gives_an_obstacle_without_cylinders(capsys):
    cfg = ray_cfg()
    cfg.ray_pattern.direction = (0.0, 0.0, 1.0)  # every ray looks up, away from the terrain
    obstacle = RayRimpost(cfg)
    obstacle.generate(box_terrain())
    assert lines(capsys) == ["[WARNING] No sharp edges detected."]
    assert obstacle.points_list.shape == (0, 3) and obstacle.points_list.dtype == torch.float32
    assert obstacle.edges_pyt.shape == (0, 6) and obstacle.cylinders is None
    points = torch.rand(5, 3)
    assert torch.equal(obstacle.get_points_penetration_offset(points), torch.zeros(5, 3))


# -- edge images ---------------------------------------------------------------------------------------


def reference_edges(i, depth_image, normal_image, cfg):
    """The edge images as plain NumPy and OpenCV calls."""
    depth_i = np.ascontiguousarray(depth_image[i, :, :, 0].numpy())
    depth_norm = cv2.normalize(depth_i, None, 0, 255, cv2.NORM_MINMAX)
    de = cv2.Canny(depth_norm.astype(np.uint8), *cfg.depth_canny_thresholds)
    vis = np.clip((normal_image[i].numpy() + 1.0) * 0.5 * 255.0, 0, 255).astype(np.uint8)
    bgr = cv2.cvtColor(vis, cv2.COLOR_RGB2BGR)
    mask = cv2.inRange(bgr, (250, 250, 250), (255, 255, 255))
    gray = cv2.cvtColor(cv2.inpaint(bgr, mask, 3, cv2.INPAINT_TELEA), cv2.COLOR_BGR2GRAY)
    return de, cv2.Canny(gray, *cfg.normal_canny_thresholds)


def image_stacks(dtype, seed=0):
    """Two cameras of 48 x 40 pixels: a depth step and a ramp, normals of three facets, some missed rays."""
    rng = np.random.default_rng(seed)
    depth = np.ones((2, 48, 40, 1)) * 2.0
    depth[0, :, 20:] = 3.0
    depth[1] += np.linspace(0.0, 1.0, 40)[None, :, None] + rng.normal(0, 0.01, (48, 40, 1))
    normals = np.zeros((2, 48, 40, 3))
    normals[..., 2] = 1.0
    normals[:, 16:32, :, :] = (0.6, 0.0, 0.8)
    normals[:, 32:, :, :] = (0.0, -0.6, 0.8)
    normals[:, 5:9, 5:9] = np.inf  # missed rays
    normals[1, 40:44, 30:34] = (0.9608, 0.9608, 0.9608)  # all three channels at 250: masked too
    return torch.tensor(depth, dtype=dtype), torch.tensor(normals, dtype=dtype)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_edge_images_follow_the_opencv_steps(dtype):
    cfg = ray_cfg()
    depth, normals = image_stacks(dtype)
    for i in range(2):
        de, ne = rimpost.process_camera_edges(i, depth, normals, cfg)
        ref_de, ref_ne = reference_edges(i, depth, normals, cfg)
        assert de.dtype == np.uint8 and de.shape == (48, 40) and ne.shape == (48, 40)
        assert np.array_equal(de, ref_de) and np.array_equal(ne, ref_ne)
        assert ne.any() and (de.any() or i == 1)  # camera 0 has a depth step, camera 1 a gentle ramp
    constant = torch.full((1, 8, 8, 1), 3.0, dtype=dtype)
    de, _ = rimpost.process_camera_edges(i=0, depth_image=constant, normal_image=normals[:1, :8, :8], cfg=cfg)
    assert not de.any()


@pytest.mark.parametrize("i, error, message", [
    (10**20, IndexError, "^cannot fit 'int' into an index-sized integer$"),
    (1.0, TypeError, r"^process_camera_edges\(\) argument 'i' must be int, not float$"),
])
def test_a_camera_index_that_is_no_index(i, error, message):
    depth, normals = image_stacks(torch.float32)
    with pytest.raises(error, match=message):
        rimpost.process_camera_edges(i, depth, normals, ray_cfg())


def test_a_normal_that_is_not_a_number_is_inpainted_like_a_missed_ray():
    cfg = ray_cfg()
    depth, normals = image_stacks(torch.float32)
    missed = normals.clone()
    missed[0, 20:26, 10:16] = math.inf
    not_a_number = normals.clone()
    not_a_number[0, 20:26, 10:16] = math.nan
    assert np.array_equal(rimpost.process_camera_edges(0, depth, not_a_number, cfg)[1],
                          rimpost.process_camera_edges(0, depth, missed, cfg)[1])


@pytest.mark.parametrize("cutoff", [-1.0, 1e9])
def test_edge_points_are_the_hits_marked_by_exactly_one_edge_image(monkeypatch, capsys, cutoff):
    # Made-up edge images over a flat terrain at z = 0: depth marks columns 10..19, normals columns 15..24.
    def edges(i, depth_image, normal_image, cfg):
        n = depth_image.shape[1]
        de, ne = np.zeros((n, n), np.uint8), np.zeros((n, n), np.uint8)
        de[:, 10:20], ne[:, 15:25] = 255, 255
        return de, ne

    monkeypatch.setattr(rimpost, "process_camera_edges", edges)
    clustered, pools = [], []
    monkeypatch.setattr("sklearn.cluster.DBSCAN", recording_dbscan(clustered, label=-1))
    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", lambda *a, **k: pools.append(k))
    obstacle = RayRimpost(ray_cfg(cutoff_z_height=cutoff))
    obstacle.generate(surface(lambda x, y: 0.0 * x))
    assert lines(capsys) == ["[WARNING] No sharp edges detected."]
    assert pools == [] and obstacle.edges_pyt.shape == (0, 6) and obstacle.cylinders is None
    if cutoff > 0:  # every point below the cut-off: nothing to cluster
        assert clustered == [] and obstacle.points_list.shape == (0, 3)
        return

    # Every camera's ray from (x_i, y_j, 1) runs 45 degrees down its diagonal and lands sqrt(1/2) m away
    # along x and y; rays landing beyond the 4 m x 4 m terrain miss and give no point.
    grid = np.arange(151) * RES - 1.5
    columns = np.r_[10:15, 20:25]
    expected = []
    for dx, dy in [(-1, 1), (-1, -1), (1, 1), (1, -1)]:
        hx, hy = np.meshgrid(grid + dx * math.sqrt(0.5), grid[columns] + dy * math.sqrt(0.5), indexing="ij")
        hit = (np.abs(hx) <= 2.0) & (np.abs(hy) <= 2.0)
        expected.append(np.stack((hx[hit], hy[hit], np.zeros(hit.sum())), axis=-1))
    expected = np.concatenate(expected)
    points = obstacle.points_list
    assert points.dtype == torch.float32 and points.shape == expected.shape
    assert np.allclose(points.numpy(), expected, atol=1e-4)
    # DBSCAN saw them all and called every one noise: noise is not fitted, so no pool and no cylinder
    (seen,) = clustered
    assert np.array_equal(seen, points.numpy())


# -- pools ---------------------------------------------------------------------------------------------


def recording_dbscan(record, label):
    """A clustering that records its points and labels them all `label`."""

    class Fake:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

        def fit_predict(self, points):
            record.append(np.array(points))
            return np.full(len(points), label)

    return Fake


@pytest.mark.parametrize("processors, first, second", [(16, 15, 4), (1, 1, 1), (None, 1, 1), (3, 2, 2)])
def test_thread_pool_sizes(monkeypatch, processors, first, second):
    sizes = []

    class Recording(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, max_workers=None, **kwargs):
            sizes.append(max_workers)
            super().__init__(max_workers=max_workers, **kwargs)

    monkeypatch.setattr(os, "cpu_count", lambda: processors)
    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Recording)
    scan_only(surface(lambda x, y: 0.0 * x, half=1.0, cells=4))
    assert sizes == [first, second]


def test_results_land_in_camera_order_whatever_order_the_jobs_finish(monkeypatch, spy):
    import time

    real = rimpost.process_camera_edges

    def slow_first(i, depth_image, normal_image, cfg):
        time.sleep(0.05 * (4 - i))  # camera 0 finishes last
        return real(i, depth_image, normal_image, cfg)

    groups = []
    monkeypatch.setattr("sklearn.cluster.DBSCAN", recording_dbscan(groups, label=-1))
    obstacle = RayRimpost(ray_cfg(cutoff_z_height=0.1))
    obstacle.generate(box_terrain())
    in_order = obstacle.points_list.clone()
    monkeypatch.setattr(rimpost, "process_camera_edges", slow_first)
    obstacle.generate(box_terrain())
    assert torch.equal(obstacle.points_list, in_order)


class InProcessPool:
    """A process pool stand-in that runs each job at submission and records how it was made and fed."""

    made, jobs = [], []

    def __init__(self, max_workers=None, mp_context=None):
        InProcessPool.made.append((max_workers, mp_context.get_start_method()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def submit(self, fn, *args):
        InProcessPool.jobs.append((fn, args))
        future = concurrent.futures.Future()
        try:
            future.set_result(fn(*args))
        except Exception as error:  # noqa: BLE001 - handed back as a worker's error is
            future.set_exception(error)
        return future


def test_clusters_are_fitted_one_job_each_in_worker_processes(monkeypatch, capsys, grid_calls):
    monkeypatch.setattr(os, "cpu_count", lambda: 16)
    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", InProcessPool)
    InProcessPool.made, InProcessPool.jobs = [], []

    class ThreeLabels:  # rows 0, 3, 6, ... noise; then clusters 1 and 0 alternating
        def __init__(self, **kwargs):
            assert kwargs == {"eps": 0.08, "min_samples": 2, "metric": "euclidean", "n_jobs": 8}

        def fit_predict(self, points):
            return np.array([(-1, 1, 0)[k % 3] for k in range(len(points))])

    monkeypatch.setattr("sklearn.cluster.DBSCAN", ThreeLabels)
    obstacle = RayRimpost(ray_cfg(cutoff_z_height=0.1, min_points=5))
    np.random.seed(0)
    obstacle.generate(box_terrain())
    points = obstacle.points_list.numpy()
    assert InProcessPool.made == [(15, "forkserver")]
    (fit0, (grp0, cfg0)), (fit1, (grp1, cfg1)) = InProcessPool.jobs
    assert fit0 is rimpost._fit_segments_for_group and fit1 is fit0
    assert np.array_equal(grp0, points[2::3]) and np.array_equal(grp1, points[1::3])
    assert cfg0 == {"max_iter": 500, "point_distance_threshold": 0.005, "min_points": 5} and list(cfg0) == [
        "max_iter", "point_distance_threshold", "min_points"]
    edges = obstacle.edges_pyt
    assert lines(capsys) == [f"Detected {edges.shape[0]} edges after processing."]
    (call,) = grid_calls
    assert call["cylinders"].dtype == np.float32 and call["device"] is obstacle.device
    assert np.array_equal(call["cylinders"], np.hstack((edges.numpy(), np.full((len(edges), 1), 0.2, np.float32))))

    # The seeded fitting: the same global random state gives the same segments (their blocks follow the
    # order in which the jobs finish, which is not fixed).
    np.random.seed(0)
    obstacle.generate(box_terrain())
    assert segment_set(obstacle.edges_pyt) == segment_set(edges)

    # A failing job: its error reaches the caller, and points, edge rows and grid all stay as they were.
    def failing(grp, cfg_dict):
        raise ValueError("the worker fell over")

    before = (obstacle.points_list, obstacle.edges_pyt, obstacle.cylinders)
    monkeypatch.setattr(rimpost, "_fit_segments_for_group", failing)
    with pytest.raises(ValueError, match="the worker fell over"):
        obstacle.generate(box_terrain())
    after = (obstacle.points_list, obstacle.edges_pyt, obstacle.cylinders)
    assert all(a is b for a, b in zip(after, before))


def near_lines(rows, lines_, tol) -> bool:
    """Whether both end points of every row lie within `tol` of one of the given infinite lines (point, direction)."""
    ends = np.asarray(rows, dtype=np.float64).reshape(-1, 2, 3)
    for seg in ends:
        if not any(all(np.linalg.norm(np.cross(p - a, d / np.linalg.norm(d))) < tol for p in seg) for a, d in lines_):
            print("far from every edge:", seg)
            return False
    return True


@pytest.fixture
def two_workers(monkeypatch):
    monkeypatch.setattr(os, "cpu_count", lambda: 3)


def test_box_terrain_gives_the_blocks_edges(two_workers, capsys):
    obstacle = RayRimpost(ray_cfg())
    obstacle.generate(box_terrain(shift=(30.0, -20.0, 0.0)))  # away from the origin: the grid follows the mesh
    edges = obstacle.edges_pyt.numpy()
    assert lines(capsys) == [f"Detected {len(edges)} edges after processing."]
    corners = [(30.5, -19.5), (29.5, -19.5), (29.5, -20.5), (30.5, -20.5)]
    top = [(np.array((*a, 0.3)), np.subtract(b, a).tolist() + [0.0]) for a, b in zip(corners, corners[1:] + corners[:1])]
    upright = [(np.array((*a, 0.0)), [0.0, 0.0, 1.0]) for a in corners]
    assert near_lines(edges, top + upright, tol=2 * RES)
    for a, d in top:  # every top edge is laid with cylinders along most of its 1 m
        d = np.array(d)
        along = [abs(np.dot(r[3:] - r[:3], d)) for r in edges.astype(float) if near_lines([r], [(a, d)], 2 * RES)]
        assert sum(along) > 0.6
    assert obstacle.points_list.shape[0] > 0 and (obstacle.points_list[:, 2] >= 0.1).all()


def test_staircase_gives_segments_across_the_stairs_on_its_surface(two_workers, capsys):
    # Tilted cameras see a step's edge and, beyond it, where the step's shadow falls on the tread below: both
    # are depth edges, so segments lie on the stair edges and on shadow lines, all on the surface along y.
    mesh, step_edges = stair_terrain(steps=3, rise=0.25)
    obstacle = RayRimpost(ray_cfg())
    obstacle.generate(mesh)
    edges = obstacle.edges_pyt.numpy().astype(np.float64)
    assert lines(capsys) == [f"Detected {len(edges)} edges after processing."]
    assert len(edges) >= 2
    ends = edges.reshape(-1, 3)
    risers = np.linspace(-1.0, 1.0, 3)
    for x, _, z in ends:  # on a tread, at most a ray or two off the riser that bounds it
        assert min(abs(z - 0.25 * np.sum(risers <= x + dx)) for dx in (-2 * RES, 0.0, 2 * RES)) < 2 * RES
    direction = edges[:, 3:] - edges[:, :3]
    assert np.all(np.abs(direction[:, [0, 2]]) < 2 * RES) and np.all(np.abs(direction[:, 1]) > 0.2)
    # the inner corner at the foot of the middle riser is found end to end
    along = [abs(r[4] - r[1]) for r in edges if near_lines([r], [step_edges[2]], 2 * RES)]
    assert sum(along) > 3.0
