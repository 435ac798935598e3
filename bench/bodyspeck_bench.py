"""One update of the volume-points sensor against the raw tensor work it does.

4096 environments x 10 bodies x 100 points (a 5 x 5 x 4 grid) on the stand-in robot, against 1 and 3
obstacles of 1000 cylinders each (the framework's cylinder grid, laid over the environments' area). The
raw side reads the same rigid-body view and does the same sequence of torch operations inline in Python
(quaternion reorder, point transform, point velocities, one grid query per obstacle and the deepest-offset
merge) into its own buffers. Both sides alternate in rounds in one process; --side ours|raw runs one
side alone for --calls updates (for timing the whole process), --side none does the set-up only.

Run: tools/bench bodyspeck [--envs 4096] [--obstacles 1 3] [--rounds 5] [--calls 5] [--threads 1]
     tools/bench bodyspeck --side ours|raw|none [--obstacles 3] [--calls 20]
"""
from __future__ import annotations

import types

import torch


from bench.sides import command_line, read_args, time_sides


def make_sensor(num_envs: int):
    from isaaclab.assets import simple_robot_cfg
    from isaaclab.scene import InteractiveScene
    from isaaclab.sim import SimulationCfg, SimulationContext

    from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg import BodyspeckCfg
    from orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg import Grid3dDotsowerCfg

    SimulationContext(SimulationCfg(dt=0.005, device="cpu"))
    robot = simple_robot_cfg(9)  # 10 bodies
    grid = Grid3dDotsowerCfg(x_num=5, y_num=5, z_num=4, x_min=-0.1, x_max=0.1, y_min=-0.1, y_max=0.1,
                             z_min=-0.1, z_max=0.1)
    cfg = types.SimpleNamespace(num_envs=num_envs, env_spacing=1.0, robot=robot,
                                points=BodyspeckCfg(prim_path="{ENV_REGEX_NS}/Robot/.*", dotsower=grid))
    scene = InteractiveScene(cfg)
    return scene, scene["points"]


def obstacles(scene, count: int, seed: int = 0):
    from orvo_engine.geometry.cylinder import CylinderSpatialGrid

    gen = torch.Generator().manual_seed(seed)
    lo = scene.env_origins.min(dim=0).values - 1.0
    hi = scene.env_origins.max(dim=0).values + 1.0
    walls = {}
    for k in range(count):
        a = lo + (hi - lo) * torch.rand(1000, 3, generator=gen)
        b = a + torch.randn(1000, 3, generator=gen) * torch.tensor([1.0, 1.0, 0.1])
        a[:, 2] = b[:, 2] = 0.5
        rows = torch.cat((a, b, torch.full((1000, 1), 0.2)), dim=1)
        grid = CylinderSpatialGrid(cylinders=rows, num_grid_cells=262144, device="cpu")
        walls[f"w{k}"] = types.SimpleNamespace(cylinders=grid, get_points_penetration_offset=grid.get_points_penetration_offset)
    return walls


def raw_update(sensor, walls):
    """The tensor work of one update of every environment, inline, into private buffers."""
    from isaaclab.utils import math as math_utils

    view = sensor.body_physx_view
    pattern = sensor._bodyspeck_pattern
    num_bodies = sensor.num_bodies
    data = sensor._data
    buffers = {name: torch.zeros_like(getattr(data, name)) for name in
               ("pos_w", "quat_w", "vel_w", "ang_vel_w", "points_pos_w", "points_vel_w", "penetration_offset")}
    queries = [wall.get_points_penetration_offset for wall in walls.values()]

    def step():
        poses = view.get_transforms().view(-1, num_bodies, 7)
        vels = view.get_velocities().view(-1, num_bodies, 6)
        pos, quat = buffers["pos_w"], buffers["quat_w"]
        pos.copy_(poses[..., :3])
        quat.copy_(math_utils.convert_quat(poses[..., 3:7], to="wxyz"))
        buffers["vel_w"].copy_(vels[..., :3])
        buffers["ang_vel_w"].copy_(vels[..., 3:])
        s, b = pos.shape[:2]
        points = math_utils.transform_points(pattern.unsqueeze(0).expand(s * b, -1, -1), pos.reshape(-1, 3),
                                             quat.reshape(-1, 4)).reshape(s, b, -1, 3)
        buffers["points_pos_w"].copy_(points)
        lin = buffers["vel_w"].unsqueeze(2).expand_as(points).clone()
        lin.add_(torch.linalg.cross(buffers["ang_vel_w"].unsqueeze(2), points - pos.unsqueeze(2), dim=-1))
        buffers["points_vel_w"].copy_(lin)
        offsets = buffers["penetration_offset"]
        offsets.zero_()
        depths = torch.zeros_like(offsets[..., 0])
        flat = points.reshape(-1, 3)
        for query in queries:
            offset = query(flat).reshape(points.shape)
            depth = torch.norm(offset, dim=-1)
            mask = depth > depths
            depths.copy_(torch.where(mask, depth, depths))
            offsets.copy_(torch.where(mask.unsqueeze(-1), offset, offsets))

    return step


def main() -> None:
    parser = command_line(__doc__, ("ours", "raw"), rounds=5, calls=(5, 5))
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--obstacles", type=int, nargs="+", default=[1, 3])
    args = read_args(parser)

    scene, sensor = make_sensor(args.envs)
    all_envs = list(range(args.envs))
    for count in args.obstacles:
        walls = obstacles(scene, count)
        sensor.register_phantomwalls(walls)
        sides = {"ours": lambda: sensor._update_buffers_impl(all_envs), "raw": raw_update(sensor, walls)}
        best = time_sides(sides, side=args.side, calls=args.calls, rounds=args.rounds,
                          label=f"{count} obstacle(s)")
        if best is not None:
            print(f"{args.envs} envs x {sensor.num_bodies} bodies x {sensor._data.point_num_each_body} points, "
                  f"{count} obstacle(s) of 1000 cylinders: ours {best['ours'] * 1e3:.1f} ms, "
                  f"raw {best['raw'] * 1e3:.1f} ms, ours / raw = {best.ratio('ours', 'raw'):.3f}")


if __name__ == "__main__":
    main()
