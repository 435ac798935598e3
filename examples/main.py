"""The main job: compile a small portable task for the "isaacsim" engine, create 64 environments on
the CPU, wrap them for training and step them with random actions.

Prints the reward channels, the episode reward and monitor logs, and the steps per second. With
--terrain rough the arm stands on a generated rough terrain of stairs and box grids with virtual
obstacles along its edges, and a block of volume points around its hand measures how deep it reaches
into them (the default plane keeps the run quick). With --camera a noisy depth camera rides on the
arm's hand, 1 m above it and looking down at the rest pose, and turns with it; the job prints its
summary, how its depth images change as the arm moves and a statistic of its noised depth images.

Torch runs one intra-op thread unless --threads asks for more: the per-step tensors of 64 environments are
small, and on a machine busy with other work extra threads mostly wait for each other.

The run is seeded (--seed, 0 unless given): the seed is set in the environment's configuration, so the platform
seeds Python's, NumPy's and torch's generators before the scene is built (building it draws the default joint
positions, the encoder bias, the command timers, the reference rows and the obstacle's chains), and the random
actions follow from there. Two runs with the same seed print the same figures; only the timing differs.

    python examples/main.py [--num_envs 64] [--steps 300] [--terrain plane|rough] [--camera] [--threads 1] [--seed 0]
"""
from __future__ import annotations

import argparse
import os
import time
import warnings
from pathlib import Path

import torch
from orvo_api.data import set_data_root
from orvo_api.spec.mdp import EntityRef
from orvo_engine.actuators import ACTUATOR_MODELS
from orvo_engine.plugins import adapter_class

from arm_task import ARM_ASSET, VOLUME_POINTS, arm_task, register_arm_asset, rough_terrain
from orvo_engine_isaacsim import jointdock, plugin
from orvo_engine_isaacsim.scene import bind_phantomwalls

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


DEPTH = "distance_to_image_plane"


def depth_camera_cfg():
    """A 24 x 32 depth camera mounted on the hand, 1 m above it in the hand's frame, looking down when the hand is
    level, with a typical noise pipeline and a history of its last four noised images."""
    from isaaclab.sensors.patterns import PinholeCameraPatternCfg

    from orvo_engine_isaacsim.sensors.grainyeye.grainyscan_cfg import GrainyscanCfg
    from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as noise

    down = (0.7071068, 0.0, 0.7071068, 0.0)  # +90 degrees about y: x forward becomes down
    return GrainyscanCfg(
        prim_path="{ENV_REGEX_NS}/Robot/hand", data_types=[DEPTH], max_distance=5.0,
        offset=GrainyscanCfg.OffsetCfg(pos=(0.0, 0.0, 1.0), rot=down, convention="world"),
        pattern_cfg=PinholeCameraPatternCfg(width=32, height=24, focal_length=1.0, horizontal_aperture=2.0),
        noise_pipeline={
            "stereo": noise.DepthSteroGrainsetup(),
            "blur": noise.GaussianBlurGrainsetup(kernel_size=3, sigma=1.0),
            "range_noise": noise.RangeBasedGaussianGrainsetup(min_value=0.0, max_value=3.0, noise_std=0.01),
            "normalize": noise.DepthNormalizationCfg(depth_range=(0.0, 3.0), normalize=False),
            "latency": noise.LatencyGrainsetup(latency_distribution="choice", latency_choices=[0, 1, 2]),
            "dead": noise.SensorDeadGrainsetup(dead_probability=0.01, dead_frames=5),
        },
        data_histories={f"{DEPTH}_noised": 4})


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


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, 1 or more, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


def thread_count(text: str) -> int:
    value = positive_int(text)
    # More threads than processors only wait for each other; far more cannot even be made (torch fails or aborts).
    most = len(os.sched_getaffinity(0))
    if value > most:
        raise argparse.ArgumentTypeError(f"must be at most {most}, the processors this process may run on, got {value}")
    return value


MAX_SEED = 2**64 - 1  # the widest seed torch's generator takes


def seed_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= MAX_SEED:
        raise argparse.ArgumentTypeError(f"must be a whole number from 0 to {MAX_SEED}, got {text!r}")
    return value


# The kinds of device the job runs on: a snapshot holds the generators of the processor and of CUDA only, so the
# round trip replays bit-identically nowhere else (and "meta" tensors hold no values to step).
DEVICE_KINDS = ("cpu", "cuda")


def job_device(text: str) -> str:
    """`text` when torch reads it as a device of a kind the job runs on and, for CUDA, one that torch sees."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch warns of some kinds it still reads
        try:
            kind = torch.device(text).type
        except RuntimeError:
            kind = None
    if kind not in DEVICE_KINDS:
        raise argparse.ArgumentTypeError(f"must be cpu or cuda, with or without a device index (cuda:0), got {text!r}")
    if kind == "cuda":
        # The index as written: torch reads an index past its range as another one.
        index = int(text.partition(":")[2] or 0)
        seen = torch.cuda.device_count()
        if not seen:
            raise argparse.ArgumentTypeError(f"must be cpu: torch sees no CUDA device, got {text!r}")
        if index >= seen:
            raise argparse.ArgumentTypeError(
                f"must name one of the CUDA devices torch sees, cuda:0 to cuda:{seen - 1}, got {text!r}")
    return text


def main() -> None:
    # What the framework does: load the plugins, find the adapter, boot through it.
    plugin.register()
    jointdock.register(ACTUATOR_MODELS)
    adapter = adapter_class("isaacsim")()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--num_envs", type=positive_int, default=64, help="number of environments")
    parser.add_argument("--steps", type=positive_int, default=300, help="steps with random actions")
    parser.add_argument("--terrain", choices=("plane", "rough"), default="plane",
                        help="flat ground, or a rough terrain with virtual obstacles and volume points on the hand")
    parser.add_argument("--camera", action="store_true", help="put a noisy depth camera on the arm's hand")
    parser.add_argument("--threads", type=thread_count, default=1, help="torch intra-op threads for CPU stepping")
    parser.add_argument("--seed", type=seed_value, default=0,
                        help="seed of the environment and the random actions: the same seed prints the same figures")
    adapter.add_cli_args(parser)
    args = parser.parse_args()
    # --device comes from the platform's launch options, as text: refused here, before anything is built.
    try:
        job_device(args.device)
    except argparse.ArgumentTypeError as error:
        parser.error(f"argument --device: {error}")
    torch.set_num_threads(args.threads)
    adapter.bootstrap(args)

    set_data_root(DATA_ROOT)
    register_arm_asset()
    rough = args.terrain == "rough"
    spec = arm_task(robot=adapter.robot_spec(ARM_ASSET), monitors=MONITORS,
                    terrain=rough_terrain() if rough else None, volume_points=VOLUME_POINTS if rough else None)
    compiled = adapter.compile(spec, num_envs=args.num_envs, device=args.device)
    if args.camera:
        compiled.env_cfg.scene.depth_camera = depth_camera_cfg()
    # Set before the build: the platform seeds its generators before the scene exists, and building it draws.
    compiled.env_cfg.seed = args.seed
    env = compiled.env_factory()
    vec_env = adapter.wrap_for_rl(env)
    bind_phantomwalls(env)
    terrain = env.scene.terrain
    lower, upper = terrain.meshes["terrain"].bounds
    print(f"Terrain {spec.scene.terrain.kind!r}: {upper[0] - lower[0]:.1f} m x {upper[1] - lower[1]:.1f} m, "
          f"{len(terrain.meshes['terrain'].faces)} faces, "
          f"{len(getattr(terrain, 'phantomwalls', {}))} virtual obstacle(s)")
    channels = list(vars(compiled.env_cfg.rewards)) if vec_env.num_rewards > 1 else ["reward"]
    print(f"Task {spec.task_id!r}: {vec_env.num_envs} environments on {vec_env.device}, "
          f"{vec_env.num_actions} actions, {vec_env.num_obs} policy and {vec_env.num_critic_obs} critic observations, "
          f"reward channels {channels}")
    points = env.scene.sensors.get("volume_points")
    if points is not None:
        print(f"Volume points: {points.data.point_num_each_body} on each of the bodies {points.body_names}, "
              f"{points.registered_cylinder_count} obstacle cylinders registered")
    robot = env.scene["robot"]
    camera = env.scene["depth_camera"] if args.camera else None
    print(f"Robot {spec.robot.name!r}: {type(robot).__name__} with {robot.num_joints} joints and {robot.num_bodies} bodies")

    reward_sum = torch.zeros(vec_env.num_rewards)
    episode_log: dict = {}
    deepest = []  # deepest penetration into the virtual obstacles, per step
    image_means = []  # mean of the camera's depth images, per step
    start = time.perf_counter()
    for _ in range(args.steps):
        actions = torch.rand(vec_env.num_envs, vec_env.num_actions, device=vec_env.device) * 2 - 1
        _, rewards, dones, extras = vec_env.step(actions)
        reward_sum += rewards.mean(dim=0).cpu()
        if points is not None:
            deepest.append(float(points.data.penetration_offset.norm(dim=-1).max()))
        if dones.any():
            episode_log = dict(extras["log"])
        if camera is not None:
            depth = camera.data.output[DEPTH]  # the camera casts, noises and records lazily, when read
            finite = torch.isfinite(depth)  # rays that hit nothing read +inf
            image_means.append(float(torch.where(finite, depth, 0.0).sum() / finite.sum()))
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
    if deepest:
        touching = [depth for depth in deepest if depth > 0]
        print(f"Deepest penetration per step: {len(touching)} of {len(deepest)} steps touch an obstacle, "
              f"{max(deepest):.4f} m at most, first steps {', '.join(f'{d:.4f}' for d in deepest[:5])} m")
    print(f"{args.steps} steps in {elapsed:.2f} s: {args.steps / elapsed:.1f} steps/s, "
          f"{args.steps * vec_env.num_envs / elapsed:.0f} environment steps/s, "
          f"{torch.get_num_threads()} torch thread(s)")
    if camera is not None:
        print(camera)
        print(f"Depth images follow the hand: their means range from {min(image_means):.3f} to "
              f"{max(image_means):.3f} m over the steps")
        depth = camera.data.output[f"{DEPTH}_noised"]
        seen = depth[torch.isfinite(depth)]
        print(f"Noised depth images {tuple(depth.shape)}: mean {seen.mean():.3f}, min {seen.min():.3f}, "
              f"max {seen.max():.3f}, {seen.numel() / depth.numel():.1%} finite; "
              f"history {tuple(camera.data.output[f'{DEPTH}_noised_history'].shape)}")
    encoder_bias = env.scene["robot"].data.encoder_bias
    print(f"Encoder bias drawn at resets: {encoder_bias.abs().max():.4f} rad at most")
    identical = snapshot_round_trip(env, vec_env, steps=50)
    print(f"Snapshot round trip over 50 steps: {'bit-identical' if identical else 'DIFFERENT'}")
    vec_env.close()
    adapter.finalize_process(0 if identical else 1)


if __name__ == "__main__":
    main()
