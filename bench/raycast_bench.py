"""One ray cast of the ray-caster camera against the Warp mesh query alone.

1024 cameras of 48 x 64 pixels (3.1 M rays) looking down at a terrain of 2 x 128 x 128 triangles. Ours is
one refresh of every camera (poses, ray turning, the cast and both depth outputs); raw is the Warp ray query
kernel alone, launched on arrays already made for the same rays. With --side ours|raw one side alone makes
--calls calls, for timing the whole process; --side none does the same set-up and no calls.

Run: tools/bench raycast [--envs 1024] [--height 48] [--width 64] [--rounds 5] [--calls 3] [--threads N]
     tools/bench raycast --side ours|raw|none [--calls 10] [--threads N]
"""
from __future__ import annotations

import math
import types

import torch


import warp as wp

from bench.sides import command_line, read_args, time_sides
from isaaclab.scene import InteractiveScene
from isaaclab.sensors import RayCasterCamera, RayCasterCameraCfg
from isaaclab.sensors.patterns import PinholeCameraPatternCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils.warp import _raycast_kernel, convert_to_warp_mesh


def terrain(cells: int = 128, size: float = 400.0):
    """A gently waved height field of cells x cells squares, two triangles each."""
    ticks = torch.linspace(-size / 2, size / 2, cells + 1)
    x, y = torch.meshgrid(ticks, ticks, indexing="ij")
    z = 0.2 * torch.sin(x) * torch.cos(y)
    points = torch.stack((x, y, z), dim=-1).reshape(-1, 3)
    idx = torch.arange((cells + 1) ** 2).reshape(cells + 1, cells + 1)
    a, b, c, d = idx[:-1, :-1], idx[1:, :-1], idx[1:, 1:], idx[:-1, 1:]
    tris = torch.cat((torch.stack((a, b, c), -1).reshape(-1, 3), torch.stack((a, c, d), -1).reshape(-1, 3)))
    return points, tris


def warp_query(camera, mesh):
    """The raw ray query of a refreshed camera: its rays, already on Warp arrays, through the query kernel
    alone. Returns the launch, the number of rays and the distances it writes (a torch view)."""
    from isaaclab.utils.math import quat_apply

    quat = camera.data.quat_w_world[:, None, :].expand(-1, camera.num_rays, -1)
    starts = (camera.data.pos_w[:, None, :].expand(-1, camera.num_rays, -1)).reshape(-1, 3).contiguous()
    dirs = quat_apply(quat, camera.ray_directions).reshape(-1, 3).contiguous()
    n = starts.shape[0]
    w_starts, w_dirs = wp.from_torch(starts, dtype=wp.vec3), wp.from_torch(dirs, dtype=wp.vec3)
    outs = [wp.empty(n, dtype=t, device="cpu") for t in (wp.vec3, float, wp.vec3, wp.int32)]

    def launch():
        wp.launch(_raycast_kernel, dim=n, inputs=[mesh.id, w_starts, w_dirs, 1e6], outputs=outs, device="cpu")

    return launch, n, wp.to_torch(outs[1])


def main() -> None:
    parser = command_line(__doc__, ("ours", "raw"), rounds=5, calls=(3, 10))
    parser.add_argument("--envs", type=int, default=1024)
    parser.add_argument("--height", type=int, default=48)
    parser.add_argument("--width", type=int, default=64)
    args = read_args(parser)
    calls = args.calls

    SimulationContext(SimulationCfg(dt=0.01))
    RayCasterCamera.meshes["/World/ground"] = convert_to_warp_mesh(*terrain(), device="cpu")
    down = (math.cos(math.pi / 4), 0.0, math.sin(math.pi / 4), 0.0)
    cam = RayCasterCameraCfg(prim_path="{ENV_REGEX_NS}/camera", data_types=["distance_to_image_plane", "distance_to_camera"],
                             offset=RayCasterCameraCfg.OffsetCfg(pos=(0.0, 0.0, 2.0), rot=down, convention="world"),
                             pattern_cfg=PinholeCameraPatternCfg(width=args.width, height=args.height))
    scene = InteractiveScene(types.SimpleNamespace(num_envs=args.envs, env_spacing=2.0, camera=cam))
    camera = scene["camera"]
    all_envs = camera._ALL_INDICES

    camera._update_buffers_impl(all_envs)
    raw, n, _ = warp_query(camera, RayCasterCamera.meshes["/World/ground"])

    def ours():
        camera._update_buffers_impl(all_envs)

    best = time_sides({"ours": ours, "raw": raw}, side=args.side, calls=calls, rounds=args.rounds,
                      label=f"camera ray cast, {args.envs} x {args.height}x{args.width} rays")
    if best is not None:
        print(f"  ({n} rays, {torch.get_num_threads()} torch thread(s); raw: the Warp query kernel alone)")


if __name__ == "__main__":
    main()
