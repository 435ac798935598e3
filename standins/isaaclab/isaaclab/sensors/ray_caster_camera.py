"""The ray-caster camera: depth images from pinhole rays cast against triangle meshes with Warp.

Choices of this stand-in where the platform leaves the behaviour open:
  * mount: the camera follows the simulated body at its prim path (found through the physics simulation
    view, one body per environment); when no simulated body has that path the camera stays at its
    environment's origin. Its pose is the mount's pose followed by ``offset`` (``offset.rot`` read in the
    ``offset.convention`` camera frame: "world" x forward/z up, "ros" z forward/y down, "opengl" -z
    forward/y up);
  * meshes: every path of ``mesh_prim_paths`` names a Warp mesh registered in ``RayCasterCamera.meshes``
    (prim path to mesh) or, failing that, the mesh prims at and below that path on the current USD stage,
    in world coordinates; a path with neither fails initialisation. A ray keeps its nearest hit over all
    meshes;
  * outputs (N, H, W, 1): "distance_to_camera" is the distance from the camera to the hit,
    "distance_to_image_plane" its component along the optical axis; a ray that hits nothing within
    ``max_distance`` reads +inf, unless ``depth_clipping_behavior`` is "max" (every value above
    ``max_distance`` reads ``max_distance``) or "zero" (it reads 0);
  * intrinsics from the pinhole pattern: f_x = W * focal_length / horizontal_aperture, f_y likewise with the
    vertical aperture (H / W times the horizontal one when not given), principal point at the image centre
    shifted by the aperture offsets (millimetres, converted like the focal length).
"""

from __future__ import annotations

import torch
import warp as wp

from isaaclab.utils import MISSING, configclass
from isaaclab.utils import math as math_utils
from isaaclab.utils.warp import convert_to_warp_mesh

from .patterns import PinholeCameraPatternCfg
from .sensor_base import SensorBase, SensorBaseCfg

__all__ = ["RayCasterCamera", "RayCasterCameraCfg", "RayCasterCameraData"]

DATA_TYPES = ("distance_to_image_plane", "distance_to_camera")
CLIPPING = ("none", "max", "zero")

# A of each convention: v_world = A v_convention, where "world" is the x-forward, z-up camera frame
_CONVENTION_AXES = {
    "world": ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
    "ros": ((0.0, 0.0, 1.0), (-1.0, 0.0, 0.0), (0.0, -1.0, 0.0)),
    "opengl": ((0.0, 0.0, -1.0), (-1.0, 0.0, 0.0), (0.0, 1.0, 0.0)),
}


def _quat_from_matrix(m: torch.Tensor) -> torch.Tensor:
    """w, x, y, z of a proper rotation matrix (float64 for the few constant conversions made here)."""
    trace = m[0, 0] + m[1, 1] + m[2, 2]
    candidates = torch.stack((1 + trace, 1 + m[0, 0] - m[1, 1] - m[2, 2],
                              1 - m[0, 0] + m[1, 1] - m[2, 2], 1 - m[0, 0] - m[1, 1] + m[2, 2]))
    k = int(torch.argmax(candidates))
    r = torch.sqrt(candidates[k]) * 2.0  # 4 * |q_k|
    if k == 0:
        q = (r / 4, (m[2, 1] - m[1, 2]) / r, (m[0, 2] - m[2, 0]) / r, (m[1, 0] - m[0, 1]) / r)
    elif k == 1:
        q = ((m[2, 1] - m[1, 2]) / r, r / 4, (m[0, 1] + m[1, 0]) / r, (m[0, 2] + m[2, 0]) / r)
    elif k == 2:
        q = ((m[0, 2] - m[2, 0]) / r, (m[0, 1] + m[1, 0]) / r, r / 4, (m[1, 2] + m[2, 1]) / r)
    else:
        q = ((m[1, 0] - m[0, 1]) / r, (m[0, 2] + m[2, 0]) / r, (m[1, 2] + m[2, 1]) / r, r / 4)
    return torch.stack(q)


def _offset_quat_world(rot, convention: str) -> torch.Tensor:
    """The offset rotation of a camera frame given in ``convention``, as the rotation of its "world" frame."""
    if convention not in _CONVENTION_AXES:
        raise ValueError(f"Unknown camera convention {convention!r}; expected one of {sorted(_CONVENTION_AXES)}.")
    q = torch.tensor([float(c) for c in rot], dtype=torch.float64)
    if q.shape != (4,) or not bool(torch.isfinite(q).all()) or float(torch.linalg.norm(q)) == 0.0:
        raise ValueError(f"The camera offset rotation must be a non-zero quaternion (w, x, y, z), got {rot!r}.")
    q = q / torch.linalg.norm(q)
    a = torch.tensor(_CONVENTION_AXES[convention], dtype=torch.float64)
    # v_mount = R(q) v_convention = R(q) A^T v_world
    return math_utils.quat_mul(q[None], _quat_from_matrix(a.T)[None])[0]


@wp.kernel(enable_backward=False)
def _cast_camera_rays(mesh: wp.uint64, cameras: wp.array(dtype=wp.int64), quats: wp.array(dtype=wp.vec4),
                      positions: wp.array(dtype=wp.vec3), ray_starts: wp.array2d(dtype=wp.vec3),
                      ray_directions: wp.array2d(dtype=wp.vec3), max_dist: float,
                      distances: wp.array2d(dtype=float)):
    """Distance along ray r of the k-th listed camera to its nearest hit (+inf for none): the camera's rays
    turned by the rotation of its unit quaternion (w, x, y, z) and started from its position. The matrix
    entries and the turned rays are rounded exactly as ``matrix_from_quat`` and the batched product of the
    rays with its transpose (sums over k = 0, 1, 2 in that order), and the cast is ``raycast_mesh``'s."""
    k, r = wp.tid()
    c = cameras[k]
    q = quats[k]
    w, x, y, z = q[0], q[1], q[2], q[3]
    m00 = 1.0 - 2.0 * (y * y + z * z)
    m01 = 2.0 * (x * y - z * w)
    m02 = 2.0 * (x * z + y * w)
    m10 = 2.0 * (x * y + z * w)
    m11 = 1.0 - 2.0 * (x * x + z * z)
    m12 = 2.0 * (y * z - x * w)
    m20 = 2.0 * (x * z - y * w)
    m21 = 2.0 * (y * z + x * w)
    m22 = 1.0 - 2.0 * (x * x + y * y)
    s = ray_starts[c, r]
    p = positions[k]
    start = wp.vec3(p[0] + ((s[0] * m00 + s[1] * m01) + s[2] * m02),
                    p[1] + ((s[0] * m10 + s[1] * m11) + s[2] * m12),
                    p[2] + ((s[0] * m20 + s[1] * m21) + s[2] * m22))
    v = ray_directions[c, r]
    d = wp.vec3((v[0] * m00 + v[1] * m01) + v[2] * m02,
                (v[0] * m10 + v[1] * m11) + v[2] * m12,
                (v[0] * m20 + v[1] * m21) + v[2] * m22)
    distances[k, r] = wp.inf
    length = wp.length(d)
    if length == 0.0:
        return
    d = d / length
    query = wp.mesh_query_ray(mesh, start, d, max_dist)
    if query.result:
        distances[k, r] = query.t


def _stage_mesh(path: str):
    """(points, triangles) of the mesh prims at and below ``path`` on the current stage, in world
    coordinates, or None when there is no stage or no mesh there."""
    try:
        from isaaclab.sim import get_current_stage
    except ImportError:
        return None
    import numpy as np
    from pxr import Usd, UsdGeom

    stage = get_current_stage()
    if stage is None:
        return None
    root = stage.GetPrimAtPath(path)
    if not root or not root.IsValid():
        return None
    cache = UsdGeom.XformCache()
    points, triangles, base = [], [], 0
    for prim in Usd.PrimRange(root):
        if not prim.IsA(UsdGeom.Mesh):
            continue
        mesh = UsdGeom.Mesh(prim)
        pts = np.asarray(mesh.GetPointsAttr().Get() or [], dtype=np.float64).reshape(-1, 3)
        counts = list(mesh.GetFaceVertexCountsAttr().Get() or [])
        indices = list(mesh.GetFaceVertexIndicesAttr().Get() or [])
        if len(pts) == 0 or not counts:
            continue
        m = np.asarray(cache.GetLocalToWorldTransform(prim), dtype=np.float64)  # row-vector convention
        world = np.hstack((pts, np.ones((len(pts), 1)))) @ m
        counts, indices = np.asarray(counts), np.asarray(indices, dtype=np.int64)
        if bool((counts == 3).all()):
            triangles.append(indices.reshape(-1, 3) + base)
        else:
            fans, start = [], 0
            for count in counts.tolist():  # fan triangulation of every polygon
                face = indices[start:start + count]
                start += count
                fans.extend((face[0], face[k], face[k + 1]) for k in range(1, count - 1))
            triangles.append(np.asarray(fans, dtype=np.int64).reshape(-1, 3) + base)
        points.append(world[:, :3])
        base += len(pts)
    triangles = np.concatenate(triangles) if triangles else np.zeros((0, 3), dtype=np.int64)
    if len(triangles) == 0:
        return None
    return np.concatenate(points), triangles.astype(np.int32)


class RayCasterCameraData:
    """Camera outputs: ``pos_w`` (N, 3) and ``quat_w_world`` (N, 4, w-x-y-z, "world" convention) of every
    camera, ``intrinsic_matrices`` (N, 3, 3), ``image_shape`` (H, W), ``output`` (name to (N, H, W, 1)
    tensor) and ``info`` (one mapping per camera)."""

    def __init__(self):
        self.pos_w = None
        self.quat_w_world = None
        self.intrinsic_matrices = None
        self.image_shape = None
        self.output = {}
        self.info = []


class RayCasterCamera(SensorBase):
    """A pinhole depth camera per environment that casts its pixel rays against triangle meshes."""

    meshes: dict = {}  # prim path -> Warp mesh, shared by the ray casters (registered meshes take precedence)

    def __init__(self, cfg: "RayCasterCameraCfg"):
        unknown = [t for t in cfg.data_types if t not in DATA_TYPES]
        if unknown or not cfg.data_types:
            raise ValueError(f"RayCasterCamera produces {list(DATA_TYPES)}; got data types {list(cfg.data_types)}.")
        if cfg.depth_clipping_behavior not in CLIPPING:
            raise ValueError(f"Unknown depth clipping behaviour {cfg.depth_clipping_behavior!r}; "
                             f"expected one of {list(CLIPPING)}.")
        if not isinstance(cfg.pattern_cfg, PinholeCameraPatternCfg):
            raise TypeError(f"RayCasterCamera needs a PinholeCameraPatternCfg, got {type(cfg.pattern_cfg).__name__}.")
        if not float(cfg.max_distance) > 0.0:
            raise ValueError(f"RayCasterCamera needs a positive max_distance, got {cfg.max_distance!r}.")
        super().__init__(cfg)
        self._data = RayCasterCameraData()

    def __str__(self) -> str:
        if not self._is_initialized:
            return f"Ray-caster camera @ '{self.cfg.prim_path}' (not initialised)"
        return (f"Ray-caster camera @ '{self.cfg.prim_path}':\n"
                f"\tview type            : {'body' if self._mount_view is not None else 'fixed'}\n"
                f"\tupdate period (s)    : {self.cfg.update_period}\n"
                f"\tnumber of meshes     : {len(self._meshes)}\n"
                f"\tnumber of sensors    : {self._num_envs}\n"
                f"\tnumber of rays/sensor: {self.num_rays}\n"
                f"\ttotal number of rays : {self.num_rays * self._num_envs}\n"
                f"\timage shape          : {self.image_shape}")

    # -- properties -------------------------------------------------------------------------------------------
    @property
    def data(self) -> RayCasterCameraData:
        self._update_outdated_buffers()
        return self._data

    @property
    def image_shape(self) -> tuple:
        return (int(self.cfg.pattern_cfg.height), int(self.cfg.pattern_cfg.width))

    @property
    def frame(self) -> torch.Tensor:
        return self._frame

    # -- initialisation -----------------------------------------------------------------------------------------
    def _initialize_impl(self) -> None:
        super()._initialize_impl()
        cfg, n, dev = self.cfg, self._num_envs, self._device
        self._meshes = [self._find_mesh(str(path)) for path in cfg.mesh_prim_paths]
        if not self._meshes:
            raise RuntimeError(f"RayCasterCamera at '{cfg.prim_path}' names no mesh to cast against.")
        self._mount_view = self._find_mount()
        self._offset_pos = torch.tensor([float(c) for c in cfg.offset.pos], device=dev).repeat(n, 1)
        self._offset_quat = _offset_quat_world(cfg.offset.rot, cfg.offset.convention).to(dev, torch.float32).repeat(n, 1)
        self._data.intrinsic_matrices = self._intrinsics().to(dev).repeat(n, 1, 1)
        self._data.image_shape = self.image_shape
        self.ray_starts, self.ray_directions = cfg.pattern_cfg.func(cfg.pattern_cfg, self._data.intrinsic_matrices, dev)
        self.num_rays = self.ray_directions.shape[1]
        self._frame = torch.zeros(n, dtype=torch.long, device=dev)
        self._data.pos_w = torch.zeros(n, 3, device=dev)
        self._data.quat_w_world = torch.zeros(n, 4, device=dev)
        h, w = self.image_shape
        self._data.output = {name: torch.zeros(n, h, w, 1, device=dev) for name in cfg.data_types}
        self._data.info = [{name: None for name in cfg.data_types} for _ in range(n)]

    def _find_mesh(self, path: str):
        if path in RayCasterCamera.meshes:
            return RayCasterCamera.meshes[path]
        found = _stage_mesh(path)
        if found is None:
            raise RuntimeError(f"RayCasterCamera at '{self.cfg.prim_path}': no mesh at the prim path '{path}'.")
        return convert_to_warp_mesh(found[0], found[1], device=self._device)

    def _find_mount(self):
        from isaacsim.core.simulation_manager import SimulationManager

        sim_view = SimulationManager.get_physics_sim_view()
        if sim_view is None:
            return None
        pattern = str(self.cfg.prim_path).replace("{ENV_REGEX_NS}", "/World/envs/env_*").replace(".*", "*")
        view = sim_view.create_rigid_body_view(pattern)
        if view.count == 0:
            return None
        if view.count != self._num_envs:
            raise RuntimeError(f"RayCasterCamera at '{self.cfg.prim_path}' must be mounted on one body per "
                               f"environment; the path matches {view.count} bodies for {self._num_envs} environments.")
        return view

    def _intrinsics(self) -> torch.Tensor:
        p = self.cfg.pattern_cfg
        h, w = self.image_shape
        focal, h_ap = float(p.focal_length), float(p.horizontal_aperture)
        v_ap = h_ap * h / w if p.vertical_aperture is None else float(p.vertical_aperture)
        if not (focal > 0.0 and h_ap > 0.0 and v_ap > 0.0):
            raise ValueError(f"The pinhole pattern needs a positive focal length and apertures, got {focal}, {h_ap}, {v_ap}.")
        fx, fy = w * focal / h_ap, h * focal / v_ap
        cx = w / 2.0 + float(p.horizontal_aperture_offset) * w / h_ap
        cy = h / 2.0 + float(p.vertical_aperture_offset) * h / v_ap
        return torch.tensor([[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]], dtype=torch.float32)

    # -- life cycle -----------------------------------------------------------------------------------------------
    def reset(self, env_ids=None) -> None:
        super().reset(env_ids)
        if env_ids is None or isinstance(env_ids, slice):
            self._frame[slice(None) if env_ids is None else env_ids] = 0
        else:
            self._frame[torch.as_tensor(env_ids, dtype=torch.long, device=self._device)] = 0

    def _update_poses(self, env_ids) -> None:
        if self._mount_view is None:
            origins = torch.zeros(self._num_envs, 3, device=self._device) if self._env_origins is None \
                else self._env_origins.to(self._device)
            pos, quat = origins[env_ids], torch.tensor([1.0, 0.0, 0.0, 0.0], device=self._device).expand(len(env_ids), 4)
        else:
            poses = self._mount_view.get_transforms().to(self._device)[env_ids]
            pos, quat = poses[:, 0:3], math_utils.convert_quat(poses[:, 3:7], to="wxyz")
        self._data.pos_w[env_ids] = pos + math_utils.quat_apply(quat, self._offset_pos[env_ids])
        self._data.quat_w_world[env_ids] = math_utils.quat_mul(quat, self._offset_quat[env_ids])

    def _update_buffers_impl(self, env_ids) -> None:
        env_ids = torch.as_tensor(env_ids, dtype=torch.long, device=self._device).reshape(-1)
        if env_ids.numel() == self._num_envs and bool((env_ids == self._ALL_INDICES).all()):
            env_ids = self._ALL_INDICES  # every camera: rows are written as whole views below
            rows = slice(None)
        else:
            rows = env_ids
        self._frame[rows] += 1
        self._update_poses(env_ids)
        depth = None
        for mesh in self._meshes:  # the nearest hit over all meshes
            distance = self._cast(mesh, env_ids, rows)
            depth = distance if depth is None else torch.minimum(depth, distance)
        h, w = self.image_shape
        max_distance = float(self.cfg.max_distance)
        for name in self.cfg.data_types:
            values = depth if name == "distance_to_camera" else depth * self.ray_directions[rows, :, 0]
            if self.cfg.depth_clipping_behavior == "max":
                values = values.clamp_max(max_distance)
            elif self.cfg.depth_clipping_behavior == "zero":
                values = values.masked_fill(values > max_distance, 0.0)
            self._data.output[name][rows] = values.reshape(-1, h, w, 1)

    def _cast(self, mesh, env_ids: torch.Tensor, rows) -> torch.Tensor:
        """Distances (cameras of ``env_ids``, rays) to the nearest hit on ``mesh``: one kernel turns every
        ray by its camera's rotation (one matrix per camera, the rays given in the camera frame) and casts
        it, on the mesh's device."""
        dev = wp.device_to_torch(mesh.device)
        quats = math_utils.normalize(self._data.quat_w_world[rows]).to(dev).contiguous()
        positions = self._data.pos_w[rows].to(dev).contiguous()
        starts = self.ray_starts.to(dev, torch.float32).contiguous()
        directions = self.ray_directions.to(dev, torch.float32).contiguous()
        cameras = env_ids.to(dev)
        distances = torch.empty(len(cameras), directions.shape[1], device=dev)
        if distances.numel():
            wp.launch(_cast_camera_rays, dim=tuple(distances.shape), device=mesh.device,
                      inputs=[mesh.id, wp.from_torch(cameras, dtype=wp.int64), wp.from_torch(quats, dtype=wp.vec4),
                              wp.from_torch(positions, dtype=wp.vec3), wp.from_torch(starts, dtype=wp.vec3),
                              wp.from_torch(directions, dtype=wp.vec3), float(self.cfg.max_distance)],
                      outputs=[wp.from_torch(distances)])
        return distances.to(self._device)


@configclass
class RayCasterCameraCfg(SensorBaseCfg):
    """Settings of the ray-caster camera."""

    @configclass
    class OffsetCfg:
        """Pose of the camera relative to its mount; ``rot`` (w, x, y, z) in the frame of ``convention``."""

        pos: tuple = (0.0, 0.0, 0.0)
        rot: tuple = (1.0, 0.0, 0.0, 0.0)
        convention: str = "ros"

    class_type: type = RayCasterCamera
    offset: OffsetCfg = OffsetCfg()
    mesh_prim_paths: list = ["/World/ground"]
    max_distance: float = 1e6
    data_types: list = ["distance_to_image_plane"]
    depth_clipping_behavior: str = "none"
    pattern_cfg: PinholeCameraPatternCfg = MISSING
