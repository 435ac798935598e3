"""Centre-of-mass reads through the cached articulation view against the view's own fetch and a
plain-Python cache with the same behaviour.

A stand-in articulation of --envs instances x --bodies bodies. "read": one get_coms between writes
(ours: a copy of the cached tensor; raw: the physics fetch and its copy; python: the same cache
written in Python). "write+read": one set_coms of every row then one get_coms (every write empties
the cache, so the read after it fetches). With --side ours|raw|python one side alone makes --calls
reads; --side none does the set-up only (the start-up to subtract).

Run: tools/bench massmemo [--envs 4096] [--bodies 13] [--rounds 30] [--calls 200] [--threads 1]
     tools/bench massmemo --side ours|raw|python|none [--calls 20000]
"""
from __future__ import annotations


import torch


from bench.sides import command_line, read_args, time_sides


class PythonCache:
    """The same cache in plain Python: fetch once between writes, hand out copies."""

    def __init__(self, read, data):
        self._read, self._data, self._cached = read, data, None

    def invalidate(self):
        self._cached = None
        for name in ("_body_com_pose_b", "_root_link_vel_w", "_body_link_vel_w"):
            getattr(self._data, name).timestamp = -1.0

    def get_coms(self):
        if self._cached is None:
            self._cached = self._read().clone()
        return self._cached.clone()

    def set_coms(self, setter, *args, **kwargs):
        try:
            return setter(*args, **kwargs)
        finally:
            self.invalidate()


def make_robot(num_envs: int, num_bodies: int):
    from isaaclab.assets import simple_robot_cfg
    from isaaclab.scene import InteractiveScene, InteractiveSceneCfg
    from isaaclab.sim import SimulationCfg, SimulationContext

    from orvo_engine_isaacsim.massmemo import CachedComArticulation

    SimulationContext(SimulationCfg(device="cpu"))
    cfg = InteractiveSceneCfg(num_envs=num_envs, env_spacing=2.0)
    cfg.robot = simple_robot_cfg(num_bodies - 1).replace(class_type=CachedComArticulation)
    return InteractiveScene(cfg)["robot"]


def sides(robot) -> tuple[dict, dict]:
    view, memo = robot.root_physx_view, robot._massmemo
    fetch, raw_set = memo._read, view.set_coms.__wrapped__
    python = PythonCache(fetch, robot.data)
    coms = fetch()
    rows = torch.arange(coms.shape[0], dtype=torch.int32)
    read = {"ours": view.get_coms, "raw": lambda: fetch().clone(), "python": python.get_coms}

    def ours_cycle():
        view.set_coms(coms, rows)
        return view.get_coms()

    def raw_cycle():
        raw_set(coms, rows)
        return fetch().clone()

    def python_cycle():
        python.set_coms(raw_set, coms, rows)
        return python.get_coms()

    return read, {"ours": ours_cycle, "raw": raw_cycle, "python": python_cycle}


def main() -> None:
    parser = command_line(__doc__, ("ours", "raw", "python"), rounds=30, calls=(200, 20000))
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--bodies", type=int, default=13)
    args = read_args(parser)
    robot = make_robot(args.envs, args.bodies)
    read, cycle = sides(robot)
    print(f"{args.envs} envs x {args.bodies} bodies, torch {torch.__version__}, {torch.get_num_threads()} threads")
    if args.side != "both":
        time_sides(read, side=args.side, calls=args.calls, rounds=1, label="read")
        return
    for label, table in (("read", read), ("write+read", cycle)):
        best = time_sides(table, side="both", calls=args.calls, rounds=args.rounds, label=label)
        print(f"{label:>10}: ours {best['ours'] * 1e6:7.1f} us   raw {best['raw'] * 1e6:7.1f} us   "
              f"python {best['python'] * 1e6:7.1f} us   ours/raw {best.ratio('ours', 'raw'):.3f}x   "
              f"ours/python {best.ratio('ours', 'python'):.3f}x")


if __name__ == "__main__":
    main()
