"""The main job: compile a small portable task for the "isaacsim" engine, create 64 environments on
the CPU, wrap them for training and step them with random actions.

Prints the reward channels, the episode reward and monitor logs, and the steps per second. With
--terrain rough the arm stands on a generated rough terrain of stairs and box grids with virtual
obstacles along its edges (the default plane keeps the run quick).

    python examples/main.py [--num_envs 64] [--steps 300] [--terrain plane|rough]
"""
from __future__ import annotations

import argparse
import time
from pathlib import Path

import torch
from orvo_api.data import set_data_root
from orvo_api.spec.mdp import EntityRef
from orvo_engine.actuators import ACTUATOR_MODELS
from orvo_engine.plugins import adapter_class

from arm_task import ARM_ASSET, arm_task, register_arm_asset, rough_terrain
from orvo_engine_isaacsim import jointdock, plugin

MONITORS = {
    "reward_sum": {"kind": "RewardSumMonitorTerm"},
    "actuator": {"kind": "ActuatorMonitorTerm", "params": {"asset_cfg": EntityRef("robot")}},
    # Sampling of the task's motion reference (references that ran out at resets), and the tracking
    # errors against it.
    "sampling": {"kind": "MotionReferenceMonitorTerm", "params": {"asset_cfg": EntityRef("motion_reference")}},
    **{name: {"kind": kind, "params": {"motion_reference_cfg": EntityRef("motion_reference")}}
       for name, kind in (("base_pos", "ShadowingPositionMonitorTerm"), ("joint_pos", "ShadowingJointPosMonitorTerm"),
                          ("joint_vel", "ShadowingJointVelMonitorTerm"), ("link_pos", "ShadowingLinkPosMonitorTerm"))},
}
# The example clips live beside this script.
DATA_ROOT = Path(__file__).resolve().parent / "data"


def _fmt(value) -> str:
    return f"{float(value):+.4f}"


def snapshot_round_trip(env, vec_env, steps: int) -> bool:
    """Capture the environment, step it, restore the capture and step again with the same actions:
    observations, rewards and dones must come out bit-identical."""
    actions = [torch.rand(vec_env.num_envs, vec_env.num_actions, device=vec_env.device) * 2 - 1
               for _ in range(steps)]
    tree = env.lifecycle.capture()

    def run():
        # Kept as copies, as a runner's storage would: a restore writes the environment's
        # buffers in place.
        return [tuple(t.clone() for t in vec_env.step(a)[:3]) for a in actions]

    first = run()
    env.lifecycle.restore(tree)
    second = run()
    return all(torch.equal(x, y) for a, b in zip(first, second) for x, y in zip(a, b))


def main() -> None:
    # What the framework does: load the plugins, find the adapter, boot through it.
    plugin.register()
    jointdock.register(ACTUATOR_MODELS)
    adapter = adapter_class("isaacsim")()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--num_envs", type=int, default=64)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--terrain", choices=("plane", "rough"), default="plane")
    adapter.add_cli_args(parser)
    args = parser.parse_args()
    adapter.bootstrap(args)

    set_data_root(DATA_ROOT)
    register_arm_asset()
    spec = arm_task(robot=adapter.robot_spec(ARM_ASSET), monitors=MONITORS,
                    terrain=rough_terrain() if args.terrain == "rough" else None)
    compiled = adapter.compile(spec, num_envs=args.num_envs, device=args.device)
    env = compiled.env_factory()
    vec_env = adapter.wrap_for_rl(env)
    terrain = env.scene.terrain
    lower, upper = terrain.meshes["terrain"].bounds
    print(f"Terrain {spec.scene.terrain.kind!r}: {upper[0] - lower[0]:.1f} m x {upper[1] - lower[1]:.1f} m, "
          f"{len(terrain.meshes['terrain'].faces)} faces, "
          f"{len(getattr(terrain, 'phantomwalls', {}))} virtual obstacle(s)")
    channels = list(vars(compiled.env_cfg.rewards)) if vec_env.num_rewards > 1 else ["reward"]
    print(f"Task {spec.task_id!r}: {vec_env.num_envs} environments on {vec_env.device}, "
          f"{vec_env.num_actions} actions, {vec_env.num_obs} policy and {vec_env.num_critic_obs} critic observations, "
          f"reward channels {channels}")
    robot = env.scene["robot"]
    print(f"Robot {spec.robot.name!r}: {type(robot).__name__} with {robot.num_joints} joints and {robot.num_bodies} bodies")

    torch.manual_seed(0)
    reward_sum = torch.zeros(vec_env.num_rewards)
    episode_log: dict = {}
    start = time.perf_counter()
    for _ in range(args.steps):
        actions = torch.rand(vec_env.num_envs, vec_env.num_actions, device=vec_env.device) * 2 - 1
        _, rewards, dones, extras = vec_env.step(actions)
        reward_sum += rewards.mean(dim=0).cpu()
        if dones.any():
            episode_log = dict(extras["log"])
    elapsed = time.perf_counter() - start

    print("Reward channels (mean per step and environment):")
    for name, total in zip(channels, reward_sum / args.steps):
        print(f"  {name:<16} {_fmt(total)}")
    print("Episode log of the last reset:")
    for key, value in episode_log.items():
        if key.startswith(("Episode_Reward/", "Episode_Monitor/")):
            print(f"  {key:<62} {_fmt(value)}")
    print("Monitor step log of the last step:")
    for key, value in extras["step"].items():
        print(f"  {key:<62} {_fmt(value)}")
    print(f"{args.steps} steps in {elapsed:.2f} s: {args.steps / elapsed:.1f} steps/s, "
          f"{args.steps * vec_env.num_envs / elapsed:.0f} environment steps/s")
    encoder_bias = env.scene["robot"].data.encoder_bias
    print(f"Encoder bias drawn at resets: {encoder_bias.abs().max():.4f} rad at most")
    identical = snapshot_round_trip(env, vec_env, steps=50)
    print(f"Snapshot round trip over 50 steps: {'bit-identical' if identical else 'DIFFERENT'}")
    vec_env.close()
    adapter.finalize_process(0 if identical else 1)


if __name__ == "__main__":
    main()
