"""Snapshot capture and restore of a whole environment, against the raw tensor work they carry.

The environment: the tiny portable task compiled by the adapter (reward groups, the randomly
delayed action, a portable event, a class-based reward, two monitors), created by its
environment factory with its lifecycle service and snapshot provider, reset and stepped a few
times. Ours: the provider's `capture` and `restore` of that environment. Raw: the same tensors
(every tensor of the captured tree) cloned, for capture, or copied in place (`copy_`) into
buffers of their shapes, for restore; the floor any snapshot of that state must pay.

Run: tools/bench snapshot [--envs 64 4096] [--rounds 31] [--calls 10] [--threads N]

Platform: what the stand-in simulator itself does for the same capture or restore (the property
getters, the scene's state read, its reset to the state, the views' target and wrench writes, the
forward update); the last column is our share beyond it, against raw.

Each round times the three sides back to back (their order alternating from round to round) and gives
one ratio of each kind; the bench prints the medians over the rounds with their spread (interquartile
range and min-max), so a drift of a shared machine's speed moves the sides of a round alike.

With --side ours|raw|platform one side alone runs --calls captures and restores at one --envs count,
for timing the whole process; --side none builds the environment and runs neither (the start-up to
subtract).

     tools/bench snapshot --side ours|raw|platform|none --envs 4096 [--calls 200] [--operation restore]
"""
from __future__ import annotations

import contextlib
import io

import torch


from bench.sides import Figure, command_line, read_args, time_sides
from orvo_engine_isaacsim import plugin
from orvo_engine_isaacsim.adapter import IsaacSimAdapter
from tests.fixtures.tiny_task import tiny_task


def build(num_envs: int):
    from isaaclab.managers import SceneEntityCfg

    monitors = {"reward_sum": {"kind": "RewardSumMonitorTerm"},
                "actuator": {"kind": "ActuatorMonitorTerm", "params": {"asset_cfg": SceneEntityCfg("robot")}}}
    spec = tiny_task(profile={"payoffdesk": "multi"}, action_params={"delay_range": (1, 3)}, monitors=monitors,
                     portable_event=True, class_reward=True, episode_length_s=0.2)
    with contextlib.redirect_stdout(io.StringIO()):  # the managers' summaries and the monitors' warnings
        env = IsaacSimAdapter().compile(spec, num_envs=num_envs, device="cpu").env_factory()
        env.reset()
        g = torch.Generator().manual_seed(0)
        for _ in range(6):  # past a reset: every per-episode value exists
            env.step(torch.rand(num_envs, env.action_manager.total_action_dim, generator=g) * 2 - 1)
    return env


def tensors_of(node) -> list[torch.Tensor]:
    if isinstance(node, torch.Tensor):
        return [node]
    if isinstance(node, dict):
        return [t for value in node.values() for t in tensors_of(value)]
    if isinstance(node, (list, tuple)):
        return [t for value in node for t in tensors_of(value)]
    return []


def sides(env) -> tuple[dict, dict, int]:
    provider = env.lifecycle.provider
    tree = provider.capture()
    saved = tensors_of(tree)
    live = [t.clone() for t in saved]
    pairs = list(zip(live, saved))

    def raw_capture():
        return [t.clone() for t in live]

    def raw_restore():
        for target, value in pairs:
            target.copy_(value)

    # The platform's own share: the stand-in's reads and writes that a capture or restore of this state
    # asks of the simulator (property getters, the scene's state, its reset, the views' writes), alone.
    views = [view for kind in provider._native_property_views().values() for view in kind.values()]
    getters = [getattr(view, "get_" + prop) for view, props in
               zip(views, [p for kind in tree["native_properties"].values() for p in kind.values()]) for prop in props]
    scene = env.scene
    moved = {kind: {name: dict(entry) for name, entry in group.items()} for kind, group in tree["scene"].items()}

    def platform_capture():
        for getter in getters:
            getter()
        scene.get_state(is_relative=False)

    def platform_restore():
        platform_capture()  # the restore reads the properties and the live scene state once each
        scene.reset_to(moved, is_relative=False)
        provider._write_restored_articulation_targets()
        env.sim.forward()

    capture = {"ours": provider.capture, "raw": raw_capture, "platform": platform_capture}
    restore = {"ours": lambda: provider.restore(tree), "raw": raw_restore, "platform": platform_restore}
    return capture, restore, sum(t.numel() * t.element_size() for t in saved), len(saved)


def main() -> None:
    parser = command_line(__doc__, ("ours", "raw", "platform"), rounds=31, calls=(10, 200))
    parser.add_argument("--envs", type=int, nargs="+", default=[64, 4096])
    parser.add_argument("--operation", choices=("both", "capture", "restore"), default="both",
                        help="with --side: time captures, restores or both (default)")
    args = read_args(parser)
    plugin.register()
    if args.side != "both":
        if len(args.envs) != 1:
            parser.error("--side takes one --envs count")
        capture, restore, _, _ = sides(build(args.envs[0]))
        calls = args.calls
        if args.operation != "restore":
            time_sides(capture, side=args.side, calls=calls, rounds=1, label=f"capture {args.envs[0]} envs")
        if args.operation != "capture":
            time_sides(restore, side=args.side, calls=calls, rounds=1, label=f"restore {args.envs[0]} envs")
        return
    calls = args.calls
    print(f"torch threads: {torch.get_num_threads()}; medians of {args.rounds} paired rounds x {calls} calls, "
          "per-round ratios, [interquartile] (min-max)")
    print(f"{'envs':>6} {'tensors':>8} {'MiB':>7} {'operation':>10} {'raw us':>9} {'ours us':>9} "
          f"{'platform us':>12}  ours/raw; (ours-platform)/raw")
    for num_envs in args.envs:
        env = build(num_envs)
        capture, restore, size, count = sides(env)
        for name, fns in (("capture", capture), ("restore", restore)):
            timings = time_sides(fns, side="both", calls=calls, rounds=args.rounds, label=name, quiet=True)
            beyond = Figure([(o - p) / r for o, r, p in zip(*(timings.rounds[side]
                                                              for side in ("ours", "raw", "platform")))])
            print(f"{num_envs:>6} {count:>8} {size / 2**20:>7.2f} {name:>10} {timings['raw'] * 1e6:>9.1f} "
                  f"{timings['ours'] * 1e6:>9.1f} {timings['platform'] * 1e6:>12.1f}  "
                  f"{timings.ratio('ours', 'raw').text(digits=3)}x; {beyond.text(digits=3)}x")
        env.close()


if __name__ == "__main__":
    main()
