"""The volume-points sensor over a stand-in articulation: discovery, points, penetration, registration,
life cycle and debug drawing."""
import math
import types

import numpy as np
import pytest
import torch

from isaaclab.assets import simple_robot_cfg
from isaaclab.scene import InteractiveScene
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils import math as math_utils
from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck import Bodyspeck
from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg import BODYSPECK_VISUALIZER_CFG, BodyspeckCfg
from orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg import Grid3dDotsowerCfg
from tests.fixtures.imports import load_report

GRID = dict(x_num=2, y_num=1, z_num=1, x_min=-0.1, x_max=0.1, y_min=0.0, y_max=0.0, z_min=0.0, z_max=0.0)


def make_scene(prim_path="{ENV_REGEX_NS}/Robot/.*", num_envs=2, **fields):
    sim = SimulationContext(SimulationCfg(dt=0.01))
    robot = simple_robot_cfg(2, body_parents=[None, "base", "link_1"], body_joints=[None, "joint_0", "joint_1"],
                             body_offsets=[(0, 0, 0), (0, 0, 0.5), (0.4, 0, 0)], joint_axes=(0.0, 1.0, 0.0))
    fields.setdefault("dotsower", Grid3dDotsowerCfg(**GRID))
    cfg = types.SimpleNamespace(num_envs=num_envs, env_spacing=2.0, robot=robot,
                                points=BodyspeckCfg(prim_path=prim_path, **fields))
    scene = InteractiveScene(cfg)
    return sim, scene, scene["robot"], scene["points"]


class FakeObstacle:
    """Answers every query with fixed offsets per point (a rule of the point positions)."""

    def __init__(self, rule, rows=1):
        self.rule, self.calls = rule, 0
        self.edges_pyt = torch.zeros(rows, 6)

    def get_points_penetration_offset(self, points):
        self.calls += 1
        return self.rule(points)


# --- construction and configuration ----------------------------------------------------------------------------


def test_configuration_defaults_and_markers():
    cfg = BodyspeckCfg()
    assert cfg.class_type is Bodyspeck and cfg.filter_prim_paths_expr == [] and cfg.body_order is None
    assert cfg.visualizer_cfg == BODYSPECK_VISUALIZER_CFG
    assert BodyspeckCfg().filter_prim_paths_expr is not cfg.filter_prim_paths_expr
    assert BODYSPECK_VISUALIZER_CFG.prim_path == "/Visuals/bodyspeck"
    assert list(BODYSPECK_VISUALIZER_CFG.markers) == ["sphere", "sphere_penetrated"]
    colours = [m.visual_material.diffuse_color for m in BODYSPECK_VISUALIZER_CFG.markers.values()]
    assert colours == [(0.0, 1.0, 0.0), (1.0, 0.0, 0.0)]
    assert {m.radius for m in BODYSPECK_VISUALIZER_CFG.markers.values()} == {0.01}


def test_the_sensor_module_never_loads_its_configuration():
    report = load_report("orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck", blocked=())
    assert report["error"] is None
    assert "orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg" not in report["modules"]
    assert "orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data" in report["extension_modules"]
    report = load_report("orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg", blocked=())
    assert {"orvo_engine_isaacsim.sensors.bodyspeck." + n for n in ("bodyspeck", "bodyspeck_data", "dotsower",
                                                                    "dotsower_cfg")} <= set(report["extension_modules"])


def test_a_fresh_sensor_has_no_bodies_and_no_obstacles():
    sensor = Bodyspeck(BodyspeckCfg(prim_path="/World/Robot/.*", dotsower=Grid3dDotsowerCfg()))
    assert sensor._phantomwalls == {} and sensor.phantomwalls_registered is False
    assert sensor.registered_cylinder_count == 0 and sensor.has_debug_vis_implementation is True
    for name in ("num_bodies", "body_physx_view", "body_names"):
        with pytest.raises(AttributeError):
            getattr(sensor, name)


# --- discovery and initialisation ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "leaf, names",
    [(".*", ["base", "link_1", "link_2"]), ("link_1", ["link_1"]), (".*_2", ["link_2"]),
     ("link_1|base", ["base", "link_1"])],
)
def test_the_leaf_expression_selects_whole_names(leaf, names):
    _, _, _, sensor = make_scene("{ENV_REGEX_NS}/Robot/" + leaf)
    assert sensor.body_names == names and sensor.num_bodies == len(names)
    data = sensor.data
    assert data.points_pos_w.shape == (2, len(names), 2, 3) and data.point_num_each_body == 2


@pytest.mark.parametrize("keys, preserve_order, found", [
    ("link_.*", False, ([1, 2], ["link_1", "link_2"])),
    (["link_2", "base"], False, ([0, 2], ["base", "link_2"])),  # in the sensor's body order
    (["link_2", "base"], True, ([2, 0], ["link_2", "base"])),   # in the order asked
])
def test_find_bodies_resolves_names_against_the_sensors_bodies(keys, preserve_order, found):
    _, _, _, sensor = make_scene()
    assert sensor.body_names == ["base", "link_1", "link_2"]
    assert sensor.find_bodies(keys, preserve_order=preserve_order) == found
    assert sensor.find_bodies(keys, preserve_order) == found


@pytest.mark.parametrize("leaf", ["link", "ink_1", "link_1x", "bas|link"])
def test_no_matching_body_fails_with_the_configured_path(leaf):
    with pytest.raises(RuntimeError) as err:
        make_scene("{ENV_REGEX_NS}/Robot/" + leaf)
    # the scene resolves the namespace in the configuration, as the platform does
    assert str(err.value) == f"Sensor at path '/World/envs/env_.*/Robot/{leaf}' could not find any bodies."


def test_failed_initialisations_leave_the_sensor_as_it_was(monkeypatch):
    sim, scene, _, sensor = make_scene()
    obstacle = FakeObstacle(torch.zeros_like)
    sensor.register_phantomwalls({"a": obstacle})
    before = (sensor._body_physx_view, sensor._num_bodies, sensor._data, sensor._bodyspeck_pattern)

    sensor.cfg.body_order = ("link_2", "base", "link_1")
    with pytest.raises(RuntimeError) as err:
        sensor._initialize_impl()
    assert str(err.value) == ("volume-points body order ['base', 'link_1', 'link_2'] != declared "
                              "['link_2', 'base', 'link_1']. The two engines would place the same local grid on "
                              "different bodies.")
    # A view whose count is not environments x discovered bodies (7 over 2 environments).
    sensor.cfg.body_order = None
    real = sensor._physics_sim_view.create_rigid_body_view
    monkeypatch.setattr(type(sensor._physics_sim_view), "create_rigid_body_view",
                        lambda self, glob: types.SimpleNamespace(count=7, prim_paths=real(glob).prim_paths))
    with pytest.raises(RuntimeError) as err:
        sensor._initialize_impl()
    assert str(err.value) == ("Failed to initialize volume points sensor for specified bodies.\n\tInput prim path"
                              "    : /World/envs/env_.*/Robot/.*\n\tResolved prim paths: /World/envs/env_.*/Robot/"
                              "(base|link_1|link_2)")
    assert (sensor._body_physx_view, sensor._num_bodies, sensor._data, sensor._bodyspeck_pattern) == before
    assert sensor._phantomwalls == {"a": obstacle} and sensor.registered_cylinder_count == 1


def test_a_configuration_without_point_generator_is_refused_before_anything_changes():
    sensor = Bodyspeck(BodyspeckCfg(prim_path="/World/Robot/.*"))
    with pytest.raises(RuntimeError, match="no point generator"):
        sensor._initialize_impl()
    assert sensor._num_envs is None and not hasattr(sensor, "_body_physx_view")


def test_body_order_as_a_tuple_passes():
    _, _, _, sensor = make_scene(body_order=("base", "link_1", "link_2"))
    assert sensor.num_bodies == 3


# --- point update ----------------------------------------------------------------------------------------------


def test_points_follow_the_bodies_with_rigid_body_velocities():
    _, _, robot, sensor = make_scene("{ENV_REGEX_NS}/Robot/base", num_envs=2)
    yaw = math_utils.quat_from_angle_axis(torch.tensor([math.pi / 2]), torch.tensor([[0.0, 0.0, 1.0]]))[0]
    root = torch.cat((torch.tensor([1.0, 2.0, 3.0]), yaw, torch.tensor([0.5, 0.0, 0.0, 0.0, 0.0, 1.0]))).repeat(2, 1)
    robot.write_root_state_to_sim(root)
    data = sensor.data
    assert torch.allclose(data.quat_w[0, 0], yaw, atol=1e-6)
    # pattern (-0.1, 0, 0) and (0.1, 0, 0): turned +90 degrees about z they lie along y
    expected = torch.tensor([[1.0, 1.9, 3.0], [1.0, 2.1, 3.0]])
    assert torch.allclose(data.points_pos_w[0, 0], expected, atol=1e-6)
    # v + w x (p - x) with w = (0, 0, 1): lever (0, -+0.1, 0) gives (+-0.1, 0, 0)
    assert torch.allclose(data.points_vel_w[0, 0], torch.tensor([[0.6, 0.0, 0.0], [0.4, 0.0, 0.0]]), atol=1e-6)


def test_an_update_of_some_environments_leaves_the_others():
    _, _, robot, sensor = make_scene(num_envs=4)
    sensor.data  # every row once
    before = sensor._data.points_pos_w.clone()
    robot.write_joint_state_to_sim(torch.full((4, 2), 0.4), torch.zeros(4, 2))
    sensor._update_buffers_impl(torch.tensor([0, 2]))
    after = sensor._data.points_pos_w
    assert not torch.equal(after[0], before[0]) and not torch.equal(after[2], before[2])
    assert torch.equal(after[1], before[1]) and torch.equal(after[3], before[3])
    sensor._update_buffers_impl([3, 2, 1, 0])  # any sequence of every environment's length: all rows
    assert torch.equal(sensor._data.points_pos_w[1], sensor._data.points_pos_w[0] - sensor._data.pos_w[0, :, None]
                       + sensor._data.pos_w[1, :, None])


# Ids that would pick other rows than meant (a float truncated, bools taken as a mask of every environment, a
# negative id wrapped to the last one), each refused with one error naming the argument; two environments.
BAD_IDS = [([0.5], TypeError), ([True, False], TypeError), ([-1], IndexError), ([2], IndexError),
           (torch.tensor([0], device="meta"), ValueError)]
ENTRY_POINTS = ["reset", "_update_buffers_impl", "_refresh_bodyspeck", "_refresh_penetration_offset"]


def sensor_state(sensor):
    record = sensor._data
    return [t.clone() for t in (record.pos_w, record.points_pos_w, record.penetration_offset, sensor._timestamp,
                                sensor._is_outdated)]


@pytest.mark.parametrize("ids, error", BAD_IDS, ids=["float", "bools", "negative", "large", "other-device"])
def test_bad_environment_ids_are_refused_and_change_nothing(ids, error):
    _, _, robot, sensor = make_scene()
    sensor.register_phantomwalls({"a": FakeObstacle(constant((0.1, 0, 0)))})
    sensor.update(0.5)
    sensor.data
    robot.write_joint_state_to_sim(torch.full((2, 2), 0.4), torch.zeros(2, 2))  # an update would move the points
    before = sensor_state(sensor)
    for name in ENTRY_POINTS:
        with pytest.raises(error, match="env_ids"):
            getattr(sensor, name)(ids)
    assert all(map(torch.equal, sensor_state(sensor), before))


@pytest.mark.parametrize("ids", [[], (), torch.tensor([], dtype=torch.long)], ids=["list", "tuple", "tensor"])
def test_no_environments_change_nothing(ids):
    _, _, robot, sensor = make_scene()
    sensor.register_phantomwalls({"a": FakeObstacle(constant((0.1, 0, 0)))})
    sensor.update(0.5)
    sensor.data
    robot.write_joint_state_to_sim(torch.full((2, 2), 0.4), torch.zeros(2, 2))
    before = sensor_state(sensor)
    for name in ENTRY_POINTS:
        assert getattr(sensor, name)(ids) is None
    assert all(map(torch.equal, sensor_state(sensor), before))


def test_reset_restarts_clocks_only_and_keeps_obstacles_pattern_and_record():
    _, _, _, sensor = make_scene(num_envs=3)
    obstacle = FakeObstacle(constant((0.1, 0, 0)), rows=2)
    sensor.register_phantomwalls({"a": obstacle})
    sensor.update(0.5)
    record, pattern = sensor.data, sensor._bodyspeck_pattern
    values = [t.clone() for t in (record.points_pos_w, record.penetration_offset, pattern)]
    sensor.reset([1])
    assert sensor._timestamp.tolist() == [0.5, 0.0, 0.5] and sensor._is_outdated.tolist() == [False, True, False]
    sensor.reset()  # every environment
    assert sensor._timestamp.tolist() == [0.0, 0.0, 0.0] and bool(sensor._is_outdated.all())
    assert sensor._data is record and sensor._bodyspeck_pattern is pattern
    assert all(map(torch.equal, (record.points_pos_w, record.penetration_offset, pattern), values))
    assert sensor._phantomwalls == {"a": obstacle} and sensor.phantomwalls_registered is True
    assert sensor.registered_cylinder_count == 2


# --- obstacles and penetration ---------------------------------------------------------------------------------


def constant(offset):
    return lambda points: torch.tensor(offset, dtype=points.dtype).expand(points.shape[0], 3).clone()


@pytest.mark.parametrize(
    "first, second, kept",
    [((0.1, 0, 0), (0, 0.2, 0), (0, 0.2, 0)), ((0.1, 0, 0), (0, 0.1, 0), (0.1, 0, 0)), ((0, 0, 0), (0, 0, 0), (0, 0, 0)),
     ((float("nan"), 0, 0), (0, 0.1, 0), (0, 0.1, 0))],
)
def test_the_deepest_offset_wins_and_ties_stay_with_the_first(first, second, kept):
    _, _, _, sensor = make_scene()
    sensor.register_phantomwalls({"a": FakeObstacle(constant(first)), "b": FakeObstacle(constant(second))})
    for env_ids in (torch.tensor([1]), [0, 1]):
        sensor._update_buffers_impl(env_ids)
        offsets = sensor._data.penetration_offset
        assert torch.allclose(offsets[1], torch.tensor(kept, dtype=offsets.dtype).expand_as(offsets[1]))


def test_without_obstacles_offsets_are_zero_and_nothing_is_asked():
    _, _, _, sensor = make_scene()
    sensor._data.penetration_offset.fill_(1.0)
    sensor._update_buffers_impl([0, 1])
    assert not sensor._data.penetration_offset.any()


def brute_force_offsets(points, cylinders):
    """Per point, the shortest move out of the deepest capsule it lies in (the first on equal depths): with c
    the closest point of the segment, (p - c) / |p - c| * (r - |p - c|); zero outside every capsule."""
    p = np.asarray(points, dtype=np.float64)[:, None, :]
    rows = np.asarray(cylinders, dtype=np.float64)
    start, segment, radius = rows[None, :, :3], rows[None, :, 3:6] - rows[None, :, :3], rows[None, :, 6]
    t = np.clip(((p - start) * segment).sum(-1) / (segment * segment).sum(-1), 0.0, 1.0)
    away = p - (start + t[..., None] * segment)
    distance = np.linalg.norm(away, axis=-1)
    depth = np.where(distance < radius, radius - distance, -np.inf)
    deepest = depth.argmax(1)  # the first of equal maxima
    pick = np.arange(len(p))
    d = distance[pick, deepest][:, None]
    inside = np.isfinite(depth[pick, deepest])[:, None]
    return np.where(inside, away[pick, deepest] / d * (radius[0, deepest][:, None] - d), 0.0)


def test_penetration_into_real_cylinders_matches_a_brute_force_oracle():
    CylinderSpatialGrid = pytest.importorskip("orvo_engine.geometry.cylinder").CylinderSpatialGrid

    _, _, robot, sensor = make_scene(dotsower=Grid3dDotsowerCfg(x_num=5, y_num=5, z_num=5, x_min=-0.3, x_max=0.3,
                                                                y_min=-0.3, y_max=0.3, z_min=-0.3, z_max=0.3))
    robot.write_joint_state_to_sim(torch.tensor([[0.3, -0.5], [-0.2, 0.4]]), torch.zeros(2, 2))
    # a capsule through the links of both environments, one across the first one's hand that overlaps it, and a
    # short one at the second one's base
    cylinders = torch.tensor([[-2.0, 0.1, 0.9, 2.0, -0.1, 0.8, 0.25], [1.2, -1.0, 0.6, 1.2, 1.0, 0.7, 0.3],
                              [-1.1, 0.0, 0.4, -0.9, 0.0, 0.45, 0.2]])
    grid = CylinderSpatialGrid(cylinders=cylinders, num_grid_cells=4096, device="cpu")
    obstacle = types.SimpleNamespace(cylinders=grid, get_points_penetration_offset=grid.get_points_penetration_offset)
    sensor.register_phantomwalls({"edges": obstacle})
    assert sensor.registered_cylinder_count == 3
    data = sensor.data
    expected = brute_force_offsets(data.points_pos_w.reshape(-1, 3).numpy(), cylinders.numpy())
    inside = np.linalg.norm(expected, axis=1) > 0
    assert 100 < inside.sum() < len(expected) - 100  # many points in, many out
    np.testing.assert_allclose(data.penetration_offset.reshape(-1, 3).numpy(), expected, atol=1e-5)


@pytest.mark.parametrize(
    "obstacles, count",
    [
        ({"a": types.SimpleNamespace(edges_pyt=torch.zeros(4, 6)), "b": types.SimpleNamespace(edges_pyt=torch.zeros(0, 6))}, 4),
        ({"a": types.SimpleNamespace(cylinders=types.SimpleNamespace(num_cylinders=3)),
          "b": types.SimpleNamespace(edges_pyt=torch.zeros(5, 6))}, 8),
        # counts are taken as the interpreter's int() takes them
        ({"a": types.SimpleNamespace(cylinders=types.SimpleNamespace(num_cylinders=3.0))}, 3),
        # exactly, however large (no machine integer in between)
        ({"a": types.SimpleNamespace(cylinders=types.SimpleNamespace(num_cylinders=2**64)),
          "b": types.SimpleNamespace(cylinders=types.SimpleNamespace(num_cylinders=2**64))}, 2**65),
    ],
)
def test_registration_counts_cylinders(obstacles, count):
    _, _, _, sensor = make_scene()
    given = dict(obstacles)
    sensor.register_phantomwalls(given)
    assert sensor.registered_cylinder_count == count and sensor.phantomwalls_registered is True
    given.clear()
    assert list(sensor._phantomwalls) == list(obstacles)


@pytest.mark.parametrize(
    "obstacles, message",
    [
        ({}, "volume-points sensor was given an empty virtual-obstacle dict. penetration_offset would stay zero."),
        (None, "volume-points sensor was given an empty virtual-obstacle dict. penetration_offset would stay zero."),
        ({"a": types.SimpleNamespace(edges_pyt=torch.zeros(0, 6), cylinders=types.SimpleNamespace(num_cylinders=7)),
          "b": types.SimpleNamespace()},
         "volume-points sensor registered obstacle sets but 0 cylinders. generate() found no edges; the penalty "
         "would log a clean 0.0 forever."),
    ],
)
def test_a_refused_registration_keeps_the_earlier_one(obstacles, message):
    _, _, _, sensor = make_scene()
    earlier = {"kept": FakeObstacle(torch.zeros_like, rows=3)}
    sensor.register_phantomwalls(earlier)
    with pytest.raises(RuntimeError) as err:
        sensor.register_phantomwalls(obstacles)
    assert str(err.value) == message
    assert sensor._phantomwalls == earlier and sensor.registered_cylinder_count == 3
    assert sensor.phantomwalls_registered is True


class Undecidable(dict):
    """A mapping whose truth test fails."""

    def __bool__(self):
        raise ValueError("no truth value")


def test_a_count_that_is_no_integer_fails_with_the_interpreters_error():
    _, _, _, sensor = make_scene()
    with pytest.raises(ValueError, match="invalid literal for int"):
        sensor.register_phantomwalls({"a": types.SimpleNamespace(cylinders=types.SimpleNamespace(num_cylinders="x"))})
    assert sensor._phantomwalls == {} and sensor.phantomwalls_registered is False


def test_a_failing_truth_test_reaches_the_caller_and_changes_nothing():
    _, _, _, sensor = make_scene()
    earlier = {"kept": FakeObstacle(torch.zeros_like, rows=3)}
    sensor.register_phantomwalls(earlier)
    with pytest.raises(ValueError, match="no truth value"):
        sensor.register_phantomwalls(Undecidable(a=FakeObstacle(torch.zeros_like)))
    assert sensor._phantomwalls == earlier and sensor.registered_cylinder_count == 3
    with pytest.raises(ValueError, match="no truth value"):
        sensor._set_debug_vis_impl(Undecidable())
    assert not hasattr(sensor, "points_visualizer")


# --- life cycle and drawing ------------------------------------------------------------------------------------


def test_stop_and_play_again():
    sim, _, _, sensor = make_scene()
    sensor.set_debug_vis(True)
    sensor.register_phantomwalls({"a": FakeObstacle(torch.zeros_like)})
    first = sensor.data
    sim.stop()
    assert sensor.body_physx_view is None and sensor.num_bodies == 3 and not hasattr(sensor, "points_visualizer")
    kept = sensor._data.points_pos_w.clone()
    sensor._update_buffers_impl([0, 1])  # no view: the record keeps its values
    assert torch.equal(sensor._data.points_pos_w, kept)
    sensor._debug_vis_callback(None)  # markers dropped: draws nothing, fails nothing
    sim.play()
    assert sensor.data is not first and sensor._phantomwalls == {} and sensor.registered_cylinder_count == 0
    assert sensor.phantomwalls_registered is False


def test_a_pattern_without_points_updates_and_draws_nothing():
    # The grid refuses a count of 0; another generator may still give no point.
    _, _, _, sensor = make_scene(dotsower=Grid3dDotsowerCfg(func=lambda cfg: torch.zeros(0, 3)))
    sensor.register_phantomwalls({"a": FakeObstacle(torch.zeros_like)})
    data = sensor.data
    assert data.point_num_each_body == 0 and data.points_pos_w.shape == (2, 3, 0, 3)
    assert data.pos_w.abs().sum() > 0  # the bodies are still followed
    sensor.set_debug_vis(True)
    sensor._debug_vis_callback(None)
    assert sensor.points_visualizer.draw_count == 0


def test_debug_drawing_marks_penetrated_points():
    _, _, _, sensor = make_scene()
    sensor.set_debug_vis(False)
    assert not hasattr(sensor, "points_visualizer")  # hiding builds nothing
    sensor.set_debug_vis(True)
    markers = sensor.points_visualizer
    sensor.set_debug_vis(True)
    assert sensor.points_visualizer is markers and markers.is_visible()
    n = 2 * 3 * 2
    sensor.data
    sensor._debug_vis_callback(None)
    assert markers.translations.shape == (n + 1, 3) and markers.translations[-1].tolist() == [0.0, 0.0, 0.0]
    assert markers.marker_indices.tolist() == [0] * n + [1]
    # one penetrated point: exactly n markers, index 1 there only
    sensor._data.penetration_offset[1, 2, 1] = torch.tensor([0.0, 0.0, 0.01])
    sensor._debug_vis_callback(None)
    indices = markers.marker_indices.tolist()
    assert len(indices) == n and indices.count(1) == 1 and indices[-1] == 1
    sensor.set_debug_vis(False)
    assert not markers.is_visible()
