"""Warp meshes and ray casts, the ray patterns and the ray-caster camera against scenes computed by hand."""

import math
import types

import pytest
import torch

from isaaclab.scene import InteractiveScene
from isaaclab.sensors import RayCasterCamera, RayCasterCameraCfg
from isaaclab.sensors.patterns import GridPatternCfg, PinholeCameraPatternCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils.warp import convert_to_warp_mesh, raycast_mesh

INF = float("inf")


def box_mesh(lo, hi):
    """Points and triangles of an axis-aligned box (outward winding)."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    pts = torch.tensor([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                        [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], dtype=torch.float32)
    tris = torch.tensor([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                         [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return pts, tris


def plane_mesh(half=50.0, z=0.0):
    pts = torch.tensor([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]])
    return pts, torch.tensor([[0, 1, 2], [0, 2, 3]])


def step_mesh():
    """Ground at z = 0 everywhere, and a step: the box x in [1, 3], |y| <= 2, 0 <= z <= 0.5."""
    g_pts, g_tris = plane_mesh()
    s_pts, s_tris = box_mesh((1.0, -2.0, 0.0), (3.0, 2.0, 0.5))
    return torch.cat((g_pts, s_pts)), torch.cat((g_tris, s_tris + len(g_pts)))


@pytest.fixture
def meshes():
    """Meshes registered for the camera by prim path, emptied afterwards."""
    RayCasterCamera.meshes.clear()
    yield RayCasterCamera.meshes
    RayCasterCamera.meshes.clear()


def test_raycast_hits_distances_normals_and_misses():
    mesh = convert_to_warp_mesh(*box_mesh((-1.0, -1.0, -1.0), (1.0, 1.0, 0.0)), device="cpu")
    starts = torch.tensor([[[0.0, 0.0, 2.0], [0.5, 0.25, 3.0]], [[5.0, 0.0, 0.0], [0.0, 0.0, 2.0]]])
    dirs = torch.tensor([[[0.0, 0.0, -4.0], [0.0, 0.0, -1.0]], [[-1.0, 0.0, 0.0], [1.0, 0.0, 0.0]]])
    hits, dist, normals, faces = raycast_mesh(starts, dirs, mesh, max_dist=10.0, return_distance=True,
                                              return_normal=True, return_face_id=True)
    assert hits.shape == (2, 2, 3) and dist.shape == (2, 2) and normals.shape == (2, 2, 3)
    # a direction of any length measures Euclidean distance
    assert torch.allclose(hits[0], torch.tensor([[0.0, 0.0, 0.0], [0.5, 0.25, 0.0]]))
    assert torch.allclose(dist[0], torch.tensor([2.0, 3.0]))
    assert torch.allclose(normals[0], torch.tensor([[0.0, 0.0, 1.0]] * 2))
    assert torch.allclose(hits[1, 0], torch.tensor([1.0, 0.0, 0.0])) and float(dist[1, 0]) == 4.0
    assert torch.allclose(normals[1, 0], torch.tensor([1.0, 0.0, 0.0]))
    # the ray passing above the box misses: non-finite everything, face -1
    assert bool(torch.isinf(hits[1, 1]).all()) and math.isinf(dist[1, 1]) and bool(torch.isinf(normals[1, 1]).all())
    assert int(faces[1, 1]) == -1 and bool((faces[0] >= 0).all())
    # beyond max_dist is a miss, and nothing optional comes back unasked
    hits, dist, normals, faces = raycast_mesh(starts, dirs, mesh, max_dist=2.5)
    assert dist is None and normals is None and faces is None
    assert bool(torch.isinf(hits[0, 1]).all()) and torch.allclose(hits[0, 0], torch.zeros(3))


@pytest.mark.parametrize("call, error", [
    (lambda m: raycast_mesh(torch.zeros(3, 3), torch.zeros(2, 3), m), ValueError),
    (lambda m: raycast_mesh(torch.zeros(3, 2), torch.zeros(3, 2), m), ValueError),
    (lambda m: raycast_mesh(torch.zeros(1, 3), torch.zeros(1, 3), m, max_dist=0.0), ValueError),
    (lambda m: raycast_mesh(torch.zeros(1, 3), torch.zeros(1, 3), "mesh"), TypeError),
    (lambda m: convert_to_warp_mesh(torch.zeros(3, 3), torch.tensor([[0, 1, 3]]), "cpu"), IndexError),
    (lambda m: convert_to_warp_mesh(torch.zeros(3, 3), torch.tensor([[0.0, 1.0, 2.0]]), "cpu"), TypeError),
    (lambda m: convert_to_warp_mesh(torch.zeros(3, 3), torch.zeros(0, 3, dtype=torch.long), "cpu"), ValueError),
    (lambda m: convert_to_warp_mesh(torch.zeros(3, 2), torch.tensor([[0, 1, 2]]), "cpu"), ValueError),
])
def test_bad_ray_cast_inputs_are_refused(call, error):
    mesh = convert_to_warp_mesh(*plane_mesh(), device="cpu")
    with pytest.raises(error):
        call(mesh)


@pytest.mark.parametrize("device", ["cpu:0", torch.device("cpu", 0), torch.device("cpu")])
def test_a_processor_named_as_torch_names_it_holds_the_mesh(device):
    """Torch puts a tensor for "cpu:0" on "cpu"; so does a mesh go to Warp's "cpu"."""
    mesh = convert_to_warp_mesh(*plane_mesh(), device=device)
    assert str(mesh.device) == "cpu"
    hits = raycast_mesh(torch.tensor([[0.0, 0.0, 1.0]]), torch.tensor([[0.0, 0.0, -1.0]]), mesh)[0]
    assert hits.device == torch.device("cpu") and bool(torch.isfinite(hits).all())


def test_a_device_this_machine_lacks_fails_with_warps_own_error():
    if torch.cuda.is_available():
        pytest.skip("this machine has a CUDA device")
    with pytest.raises(RuntimeError, match="cuda"):
        convert_to_warp_mesh(*plane_mesh(), device="cuda")


@pytest.mark.parametrize("size, resolution, counts", [((7.0, 7.0), 0.01, (701, 701)), ((2.01, 2.01), 0.01, (202, 202)),
                                                      ((1.0, 0.5), 0.25, (5, 3)), ((0.0, 0.0), 0.1, (1, 1))])
def test_grid_pattern_counts_layout_and_direction(size, resolution, counts):
    cfg = GridPatternCfg(resolution=resolution, size=size, direction=(0.0, 0.6, -0.8))
    starts, dirs = cfg.func(cfg, "cpu")
    nx, ny = counts
    assert starts.shape == dirs.shape == (nx * ny, 3)
    grid = starts.reshape(nx, ny, 3)
    # ray i*N_y + j starts at (x_i, y_j, 0) with x from -size/2 in steps of the resolution
    assert torch.allclose(grid[:, 0, 0], torch.arange(nx) * resolution - size[0] / 2, atol=1e-5)
    assert torch.allclose(grid[0, :, 1], torch.arange(ny) * resolution - size[1] / 2, atol=1e-5)
    assert bool((starts[:, 2] == 0).all()) and bool((dirs == torch.tensor([0.0, 0.6, -0.8])).all())


@pytest.mark.parametrize("fields", [dict(resolution=0.0, size=(1.0, 1.0)), dict(resolution=0.1, size=(-1.0, 1.0)),
                                    dict(resolution=0.1, size=(1.0,))])
def test_grid_pattern_refuses_bad_settings(fields):
    cfg = GridPatternCfg(**fields)
    with pytest.raises(ValueError):
        cfg.func(cfg, "cpu")


def camera_scene(mesh, *, sim=None, num_envs=2, width=8, height=6, data_types=("distance_to_image_plane", "distance_to_camera"),
                 offset_pos=(0.0, 0.0, 2.0), offset_rot=(1.0, 0.0, 0.0, 0.0), convention="world", robot=None, **extra):
    if sim is None:
        SimulationContext(SimulationCfg(dt=0.01))
    if mesh is not None:
        RayCasterCamera.meshes["/World/ground"] = convert_to_warp_mesh(*mesh, device="cpu")
    cam = RayCasterCameraCfg(prim_path=extra.pop("prim_path", "{ENV_REGEX_NS}/camera"),
                             offset=RayCasterCameraCfg.OffsetCfg(pos=offset_pos, rot=offset_rot, convention=convention),
                             data_types=list(data_types),
                             pattern_cfg=PinholeCameraPatternCfg(width=width, height=height, focal_length=1.0,
                                                                 horizontal_aperture=2.0), **extra)
    cfg = types.SimpleNamespace(num_envs=num_envs, env_spacing=10.0, camera=cam)
    if robot is not None:
        cfg.robot = robot
    return InteractiveScene(cfg)


# looking straight down: in the x-forward, z-up camera frame, +90 degrees about y
DOWN = (math.cos(math.pi / 4), 0.0, math.sin(math.pi / 4), 0.0)


def test_camera_above_a_flat_plane_sees_depths_computed_by_hand(meshes):
    scene = camera_scene(plane_mesh(), width=8, height=6, offset_rot=DOWN)
    cam = scene["camera"]
    data = cam.data
    plane, camera = data.output["distance_to_image_plane"], data.output["distance_to_camera"]
    assert plane.shape == camera.shape == (2, 6, 8, 1)
    f = 4.0
    u = torch.arange(8) + 0.5 - 4.0
    v = torch.arange(6) + 0.5 - 3.0
    expected = 2.0 * torch.sqrt(1.0 + (u[None, :] / f) ** 2 + (v[:, None] / f) ** 2)
    assert torch.allclose(plane[..., 0], torch.full((2, 6, 8), 2.0), atol=1e-5)
    assert torch.allclose(camera[..., 0], expected.expand(2, 6, 8), atol=1e-5)
    assert torch.allclose(data.pos_w - scene.env_origins, torch.tensor([0.0, 0.0, 2.0]).expand(2, 3))
    assert torch.allclose(data.intrinsic_matrices[0], torch.tensor([[4.0, 0, 4.0], [0, 4.0, 3.0], [0, 0, 1.0]]))


def test_camera_sees_a_step_and_misses_as_infinity(meshes):
    # the camera at height 2 above x = 1.0 looks along +x, tilted 45 degrees down (pitch about y)
    tilt = (math.cos(math.pi / 8), 0.0, math.sin(math.pi / 8), 0.0)
    scene = camera_scene(step_mesh(), num_envs=1, width=3, height=3, offset_pos=(0.0, 0.0, 2.0), offset_rot=tilt)
    origin = scene.env_origins[0]
    depth = scene["camera"].data.output
    plane, camera = depth["distance_to_image_plane"][0, ..., 0], depth["distance_to_camera"][0, ..., 0]
    f = 1.5
    c, s = math.cos(math.pi / 4), math.sin(math.pi / 4)
    for row in range(3):
        for col in range(3):
            right, down = (col + 0.5 - 1.5) / f, (row + 0.5 - 1.5) / f
            # camera-frame direction (forward, left, up) = (1, -right, -down), turned 45 degrees down about y
            d = torch.tensor([c * 1.0 + s * (-down), -right, -s * 1.0 + c * (-down)], dtype=torch.float64)
            p = torch.tensor([float(origin[0]), float(origin[1]), 2.0], dtype=torch.float64)
            hits = []
            t_ground = -p[2] / d[2] if d[2] < 0 else INF
            hits.append(t_ground)
            if d[2] < 0:  # the step's top face z = 0.5 and its front face x = 1 (relative to the origin)
                t_top = (0.5 - p[2]) / d[2]
                x, y = p[0] + t_top * d[0] - origin[0], p[1] + t_top * d[1]
                if 1.0 <= x <= 3.0 and abs(y - origin[1]) <= 2.0:
                    hits.append(t_top)
            if d[0] > 0:
                t_front = (origin[0] + 1.0 - p[0]) / d[0]
                z, y = p[2] + t_front * d[2], p[1] + t_front * d[1]
                if 0.0 <= z <= 0.5 and abs(y - origin[1]) <= 2.0:
                    hits.append(t_front)
            t = min(hits)
            assert float(camera[row, col]) == pytest.approx(float(t * d.norm()), abs=1e-4)
            assert float(plane[row, col]) == pytest.approx(float(t * d.norm()) / math.sqrt(1 + right**2 + down**2), abs=1e-4)
    # looking up at the sky: every ray misses
    scene = camera_scene(step_mesh(), num_envs=1, width=3, height=3, offset_rot=(c, 0.0, -s, 0.0))
    out = scene["camera"].data.output
    assert bool(torch.isinf(out["distance_to_image_plane"]).all()) and bool(torch.isinf(out["distance_to_camera"]).all())


@pytest.mark.parametrize("behaviour, expected", [("none", INF), ("max", 3.0), ("zero", 0.0)])
def test_depth_clipping(meshes, behaviour, expected):
    scene = camera_scene(plane_mesh(), num_envs=1, width=2, height=2, offset_rot=DOWN, offset_pos=(0.0, 0.0, 5.0),
                         max_distance=3.0, depth_clipping_behavior=behaviour)
    out = scene["camera"].data.output["distance_to_camera"]
    assert bool((out == expected).all())


@pytest.mark.parametrize("convention, rot", [("world", DOWN), ("ros", (0.0, 1.0, 0.0, 0.0)),
                                             ("opengl", (1.0, 0.0, 0.0, 0.0))])
def test_offset_conventions_name_the_same_downward_camera(meshes, convention, rot):
    # the mount's z axis points up: a "ros" camera looks along its own +z (turned half about x to look
    # down), an "opengl" camera along its own -z (down as it is)
    scene = camera_scene(plane_mesh(), num_envs=1, width=4, height=2, offset_rot=rot, convention=convention)
    data = scene["camera"].data
    assert torch.allclose(data.output["distance_to_image_plane"], torch.full((1, 2, 4, 1), 2.0), atol=1e-5)


def test_camera_refuses_bad_configurations(meshes):
    pattern = PinholeCameraPatternCfg(width=2, height=2)
    for fields, error in ((dict(data_types=["normals"]), ValueError), (dict(depth_clipping_behavior="far"), ValueError),
                          (dict(pattern_cfg=GridPatternCfg(resolution=0.1, size=(1.0, 1.0))), TypeError),
                          (dict(max_distance=0.0), ValueError)):
        cfg = RayCasterCameraCfg(prim_path="/World/camera", **{"pattern_cfg": pattern, **fields})
        with pytest.raises(error):
            RayCasterCamera(cfg)
    # a mesh path with no mesh fails initialisation and names the path
    with pytest.raises(RuntimeError, match="/World/rocks"):
        camera_scene(plane_mesh(), mesh_prim_paths=["/World/ground", "/World/rocks"])


def test_camera_casts_against_mesh_prims_of_the_stage_in_world_coordinates(meshes):
    from pxr import Gf, UsdGeom

    sim = SimulationContext(SimulationCfg(dt=0.01))
    stage = sim.stage
    UsdGeom.Xform.Define(stage, "/World/ground")
    # a unit quad (one polygon of four corners) lifted by 0.5 and scaled 100 times by its parent
    parent = UsdGeom.Xform.Define(stage, "/World/ground/terrain")
    parent.AddTranslateOp().Set(Gf.Vec3d(0.0, 0.0, 0.5))
    parent.AddScaleOp().Set(Gf.Vec3f(100.0, 100.0, 1.0))
    quad = UsdGeom.Mesh.Define(stage, "/World/ground/terrain/quad")
    quad.CreatePointsAttr([(-1, -1, 0), (1, -1, 0), (1, 1, 0), (-1, 1, 0)])
    quad.CreateFaceVertexCountsAttr([4])
    quad.CreateFaceVertexIndicesAttr([0, 1, 2, 3])
    scene = camera_scene(None, sim=sim, width=4, height=2, offset_rot=DOWN, mesh_prim_paths=["/World/ground"])
    assert torch.allclose(scene["camera"].data.output["distance_to_image_plane"], torch.full((2, 2, 4, 1), 1.5))


def test_a_camera_mounted_on_a_link_moves_with_its_joints(meshes):
    from isaaclab.assets import simple_robot_cfg

    robot = simple_robot_cfg(2, body_parents=[None, "base", "link_1"], body_joints=[None, "joint_0", "joint_1"],
                             body_offsets=[(0, 0, 0), (0, 0, 0.5), (0.4, 0, 0)], joint_axes=(0.0, 1.0, 0.0))
    scene = camera_scene(plane_mesh(), width=4, height=2, offset_pos=(0.0, 0.0, -0.1), offset_rot=DOWN,
                         prim_path="{ENV_REGEX_NS}/Robot/link_2", robot=robot)
    arm, cam = scene["robot"], scene["camera"]
    for q0, q1 in ((0.0, 0.0), (0.3, -0.3), (-0.5, 0.5)):
        arm.write_joint_state_to_sim(torch.tensor([[q0, q1]] * 2), torch.zeros(2, 2))
        cam.update(0.01, force_recompute=True)
        link = arm.data.body_pos_w[:, 2]
        # q1 = -q0 keeps link_2 level: the camera hangs 0.1 below it and looks straight down
        assert torch.allclose(cam.data.pos_w, link - torch.tensor([0.0, 0.0, 0.1]), atol=1e-6)
        assert float(link[0, 2]) == pytest.approx(1.0 - 0.4 * math.sin(q0), abs=1e-6)
        depth = cam.data.output["distance_to_image_plane"]
        assert torch.allclose(depth, (link[:, 2] - 0.1)[:, None, None, None].expand(2, 2, 4, 1), atol=1e-5)


@pytest.mark.parametrize("env_ids, frames", [(None, [0, 0, 0]), ([1], [2, 0, 2]), (torch.tensor([0, 2]), [0, 2, 0]),
                                             (slice(1, 3), [2, 0, 0])])
def test_reset_restarts_the_frame_count_of_the_given_cameras(meshes, env_ids, frames):
    cam = camera_scene(plane_mesh(), num_envs=3, width=2, height=2, offset_rot=DOWN)["camera"]
    for _ in range(2):
        cam.update(0.01, force_recompute=True)
    cam.reset(env_ids)
    assert cam.frame.tolist() == frames
