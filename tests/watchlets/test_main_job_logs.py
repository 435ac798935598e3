"""The step and episode logs of the main job's monitors, pinned bit for bit.

The monitor manager drives the main job's seven monitors (and a few more variants over a second
reference whose channels are declared in another order than the robot's) over two real motion
reference sensors and a robot whose state a seeded generator writes every step. Some environments are
reset at scheduled steps, as the environment does it: the monitors close the episode first, then the
sensors restart. Every logged value, its kind (number or tensor, and the tensor's dtype) and the key
order must equal the stored record `main_job_logs.json`, made once by this module
(`python -m tests.watchlets.test_main_job_logs` writes it anew: only when a log is meant to change).
"""
from __future__ import annotations

import contextlib
import json
import math
import struct
from pathlib import Path
from types import SimpleNamespace

import pytest
import torch

from tests.fixtures.monitor_env import DuckRobot

RECORD = Path(__file__).with_name("main_job_logs.json")
NUM_ENVS, STEPS, DT, DECIMATION = 6, 36, 0.02, 4
JOINTS = ("shoulder", "elbow", "wrist")
BODIES = ("base", "upper", "fore", "hand")
LINKS = ("upper", "fore", "hand")
# (steps, environments) of the scheduled resets; the last two overlap in environment 2
RESETS = {7: [1, 4], 15: [0, 1, 2, 3, 4, 5], 22: [2], 23: [5, 2], 31: [0, 3]}


def monitor_requests():
    from isaaclab.managers import SceneEntityCfg

    def ref(name="motion_reference", **kw):
        return SceneEntityCfg(name, **kw)

    main_job = {
        "reward_sum": {"kind": "RewardSumMonitorTerm"},
        "actuator": {"kind": "ActuatorMonitorTerm", "params": {"asset_cfg": SceneEntityCfg("robot")}},
        "sampling": {"kind": "MotionReferenceMonitorTerm", "params": {"asset_cfg": ref()}},
        **{name: {"kind": kind, "params": {"motion_reference_cfg": ref()}}
           for name, kind in (("base_pos", "ShadowingPositionMonitorTerm"),
                              ("joint_pos", "ShadowingJointPosMonitorTerm"),
                              ("joint_vel", "ShadowingJointVelMonitorTerm"),
                              ("link_pos", "ShadowingLinkPosMonitorTerm"))},
    }
    shuffled = {
        "s_base_pos": {"kind": "ShadowingPositionMonitorTerm",
                       "params": {"motion_reference_cfg": ref("shuffled"), "check_at_keyframe_threshold": 0.03}},
        "s_base_rot": {"kind": "ShadowingRotationMonitorTerm", "params": {"motion_reference_cfg": ref("shuffled")}},
        "s_joint_pos": {"kind": "ShadowingJointPosMonitorTerm",
                        "params": {"robot_cfg": SceneEntityCfg("robot", joint_ids=[2, 0]),
                                   "motion_reference_cfg": ref("shuffled")}},
        "s_joint_vel": {"kind": "ShadowingJointVelMonitorTerm",
                        "params": {"motion_reference_cfg": ref("shuffled", joint_names=["elbow", "wrist"])}},
        "s_link_pos": {"kind": "ShadowingLinkPosMonitorTerm",
                       "params": {"motion_reference_cfg": ref("shuffled", body_names=["fore", "upper"],
                                                              preserve_order=True),
                                  "in_base_frame": True, "check_at_keyframe_threshold": 0.01}},
        "rotation": {"kind": "ShadowingRotationMonitorTerm", "params": {"masking": False}},
    }
    return {**main_job, **shuffled}


def write_clip(path, order, duration_frames):
    """A slow wave of the arm, its joints and links declared in `order` (a permutation of 0, 1, 2)."""
    from orvo_engine.motion_reference import save_clip

    t = torch.arange(duration_frames, dtype=torch.float64) * 0.05
    joint_pos = torch.stack([0.3 * torch.sin(2.0 * t + k) for k in range(3)], dim=1)
    joint_vel = torch.stack([0.6 * torch.cos(2.0 * t + k) for k in range(3)], dim=1)
    link_pos = torch.stack([torch.stack([0.1 * k + 0.2 * torch.cos(t + k), 0.05 * t, 0.3 - 0.1 * k
                                         + 0.0 * t], dim=1) for k in range(3)], dim=1)
    half = 0.2 * t
    quat = torch.stack([torch.cos(half), 0.0 * t, torch.sin(half), 0.0 * t], dim=1)
    root = torch.stack([0.5 * t, 0.1 * torch.sin(t), 0.2 + 0.0 * t], dim=1)
    pick = list(order)
    return save_clip(path, frame_interval_s=0.05, joint_names=[JOINTS[k] for k in pick],
                     link_names=[LINKS[k] for k in pick], root_pos=root, root_quat_wxyz=quat,
                     joint_pos=joint_pos[:, pick], joint_vel=joint_vel[:, pick], link_pos=link_pos[:, pick])


def make_scene(tmp_path):
    """(sensors by name, their scene): the main job's reference and one declared in another order,
    refreshed every other step."""
    from isaaclab.scene import InteractiveScene, InteractiveSceneCfg
    from isaaclab.sim import SimulationCfg, SimulationContext
    from orvo_api.data import set_data_root
    from orvo_api.spec.robot import BackendAsset, RobotSpec
    from orvo_api.spec.sensor import MotionReferenceRef
    from orvo_engine_isaacsim.mimicfeed import build_mimicfeed

    write_clip(tmp_path / "wave.json", (0, 1, 2), 21)
    write_clip(tmp_path / "shuffled.json", (2, 0, 1), 13)
    set_data_root(tmp_path)
    robot = RobotSpec(name="arm", assets=(BackendAsset(backend="isaacsim", path="/assets/arm.urdf"),))
    SimulationContext(SimulationCfg(dt=DT / DECIMATION, device="cpu"))
    cfg = InteractiveSceneCfg(num_envs=NUM_ENVS, env_spacing=2.0)
    cfg.motion_reference = build_mimicfeed(MotionReferenceRef(
        name="motion_reference", clip="wave.json", update_period=DT, num_frames=5, frame_interval_s=0.02), robot)
    cfg.shuffled = build_mimicfeed(MotionReferenceRef(
        name="shuffled", clip="shuffled.json", update_period=2 * DT, num_frames=3, frame_interval_s=0.03), robot)
    scene = InteractiveScene(cfg)
    return {name: scene[name] for name in ("motion_reference", "shuffled")}, scene


@contextlib.contextmanager
def main_job_monitors(tmp_path):
    """(env, manager, sensors): the monitor manager over the main job's monitors, freshly seeded."""
    from isaaclab.sim import SimulationContext
    from orvo_api.data import set_data_root
    from orvo_engine_isaacsim.watchboard import Watchboard, build_monitor_cfg

    torch.manual_seed(0)  # the references draw their start times from it
    try:
        sensors, _scene = make_scene(tmp_path)
        robot = DuckRobot(NUM_ENVS, joint_names=JOINTS, body_names=BODIES)
        rewards = {"task": torch.zeros(NUM_ENVS), "regularization": torch.zeros(NUM_ENVS)}
        env = SimpleNamespace(num_envs=NUM_ENVS, device="cpu", step_dt=DT, scene={"robot": robot, **sensors},
                              payoffdesk=SimpleNamespace(_reward_buf=rewards), _sim_step_counter=0,
                              cfg=SimpleNamespace(decimation=DECIMATION))
        ctx = SimpleNamespace(spec=SimpleNamespace(scene=SimpleNamespace(
            motion_references=[SimpleNamespace(name=name) for name in sensors])),
            params=lambda term: dict(term.params))
        manager = Watchboard(build_monitor_cfg(monitor_requests(), ctx), env)
        yield env, manager, sensors
    finally:
        SimulationContext.clear_instance()
        set_data_root(None)


@pytest.fixture
def main_job(tmp_path):
    with main_job_monitors(tmp_path) as running:
        yield running


def physics(env, gen):
    """What a step of the simulation leaves behind: new robot state and rewards, written in place."""
    data = env.scene["robot"].data
    n = env.num_envs

    def rand(*shape, scale=1.0):
        return torch.randn(*shape, generator=gen) * scale

    quat = rand(n, 4)
    data.root_pos_w.copy_(rand(n, 3, scale=0.5))
    data.root_quat_w.copy_(quat / quat.norm(dim=-1, keepdim=True))
    data.body_link_pos_w.copy_(rand(n, len(BODIES), 3, scale=0.3))
    for field in ("joint_pos", "joint_vel", "joint_pos_target", "applied_torque", "computed_torque"):
        getattr(data, field).copy_(rand(n, len(JOINTS), scale=0.4))
    for buf in env.payoffdesk._reward_buf.values():
        buf.copy_(rand(n))
    env._sim_step_counter += DECIMATION


def run(env, manager, sensors, steps=STEPS):
    """[(episode log or None, step log)] per step."""
    gen = torch.Generator().manual_seed(1)
    logs = []
    for step in range(steps):
        physics(env, gen)
        for sensor in sensors.values():
            sensor.update(DT)
        episode = None
        if step in RESETS:
            ids = torch.tensor(RESETS[step])
            episode = manager.reset(ids, is_episode=True)
            for sensor in sensors.values():
                sensor.reset(ids)
        logs.append((episode, manager.update(dt=DT)))
    return logs


def encode(value):
    """A logged value as (kind, exact text). Every number the monitors log is a float32 value (or an
    integer), so its 32 bits in hexadecimal keep it exactly, NaN included."""
    if isinstance(value, torch.Tensor):
        assert value.dim() == 0, value
        kind, value = f"tensor:{str(value.dtype).removeprefix('torch.')}", value.item()
    else:
        kind = type(value).__name__
    if isinstance(value, float):
        bits = struct.pack(">f", value)
        assert struct.unpack(">f", bits)[0] == value or math.isnan(value), value
        return kind, bits.hex()
    return kind, str(value)


def decode(kind, text):
    return struct.unpack(">f", bytes.fromhex(text))[0] if kind.endswith(("float", "float32")) else int(text)


def record(logs):
    """{"episode_keys", "step_keys": [[key, kind], ...], "steps": [[episode values or None, step values]]}"""
    keys = {"episode_keys": None, "step_keys": None}

    def values(log, part):
        if log is None:
            return None
        encoded = [(key, *encode(value)) for key, value in log.items()]
        layout = [[key, kind] for key, kind, _ in encoded]
        assert keys[part] in (None, layout), f"the {part} changed between steps"
        keys[part] = layout
        return [text for _, _, text in encoded]

    steps = [[values(episode, "episode_keys"), values(step, "step_keys")] for episode, step in logs]
    return {**keys, "steps": steps}


def test_main_job_logs_stay_bit_identical(main_job):
    expected = json.loads(RECORD.read_text())
    got = record(run(*main_job))
    assert got["step_keys"] == expected["step_keys"] and got["episode_keys"] == expected["episode_keys"]
    assert len(got["steps"]) == len(expected["steps"])
    for step, (mine, stored) in enumerate(zip(got["steps"], expected["steps"])):
        assert mine[0] == stored[0], f"episode log of step {step} differs"
        assert mine[1] == stored[1], f"step log of step {step} differs"


def test_the_record_covers_what_the_monitors_do():
    """The pinned run is worth pinning: references run out, steps are gated out, values move."""
    expected = json.loads(RECORD.read_text())

    def logs(part, index):
        layout = expected[part]
        return [{key: decode(kind, text) for (key, kind), text in zip(layout, step[index])}
                for step in expected["steps"] if step[index] is not None]

    episodes, steps = logs("episode_keys", 0), logs("step_keys", 1)
    assert len(episodes) == len(RESETS) and len(steps) == STEPS
    assert any(e["Episode_Monitor/sampling_exhausted_count"] > 0 for e in episodes)
    gated = [s["Step_Monitor/s_link_pos_link_pos_error_currently"] for s in steps]
    assert 0.0 in gated and any(g > 0 for g in gated)
    assert len({s["Step_Monitor/joint_vel_joint_vel_error"] for s in steps}) > STEPS // 2


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as tmp, main_job_monitors(Path(tmp)) as running:
        RECORD.write_text(json.dumps(record(run(*running)), separators=(",", ":")) + "\n")
    print(f"Wrote {RECORD}")
