"""The README's main job runs end to end: compile, create, wrap, step, monitor logs against the motion
reference, snapshot round trip."""
import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import torch

from tests.fixtures.processes import run_together

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "main.py"
sys.path.insert(0, str(EXAMPLE.parent))  # the example arm's own module, for the in-process tests below


def test_main_job_runs_end_to_end():
    run = subprocess.run([sys.executable, str(EXAMPLE), "--num_envs", "8", "--steps", "120"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    out = run.stdout
    for line in ("[INFO] Multi-Reward Manager: ", "[INFO] Monitor Manager: ", "Reward channels",
                 "Episode_Reward/task_tracking/sum", "Step_Monitor/reward_sum_task",
                 "Step_Monitor/joint_pos_joint_pos_error", "Step_Monitor/link_pos_link_pos_error",
                 "Episode_Monitor/base_pos_base_pos_error", "Episode_Monitor/sampling_exhausted_count",
                 "Snapshot round trip over 50 steps: bit-identical",
                 "Robot 'arm': CachedComArticulation with 3 joints and 4 bodies",
                 " environment steps/s, 1 torch thread(s)"):  # one thread unless asked for more
        assert line in out


WHOLE = "must be a whole number"
SEED_RANGE = f"{WHOLE} from 0 to {2**64 - 1}"
PROCESSORS = len(os.sched_getaffinity(0))  # the main job's too: it inherits the test's
DEVICE_KINDS = "must be cpu or cuda, with or without a device index (cuda:0)"
GPUS = torch.cuda.device_count()  # the main job's too
NO_GPU = pytest.mark.skipif(GPUS > 0, reason="torch sees a CUDA device here")
# The first CUDA index past the devices torch sees, and its refusal.
PAST_THE_GPUS = (["--device", f"cuda:{GPUS}"],
                 f"argument --device: must name one of the CUDA devices torch sees, cuda:0 to cuda:{GPUS - 1}, "
                 f"got 'cuda:{GPUS}'" if GPUS else
                 "argument --device: must be cpu: torch sees no CUDA device, got 'cuda:0'")


BAD_COMMAND_LINES = [
    (["--steps", "0"], "argument --steps: must be 1 or more, got 0"),
    (["--steps", "-1"], "argument --steps: must be 1 or more, got -1"),
    (["--steps", "1.5"], f"argument --steps: {WHOLE}, 1 or more, got '1.5'"),
    (["--num_envs", "0"], "argument --num_envs: must be 1 or more, got 0"),
    (["--num_envs", "-3"], "argument --num_envs: must be 1 or more, got -3"),
    (["--threads", "0"], "argument --threads: must be 1 or more, got 0"),
    (["--threads", str(2**31 - 1)], f"argument --threads: must be at most {PROCESSORS}, the processors this process "
                                    f"may run on, got {2**31 - 1}"),
    (["--seed", "x"], f"argument --seed: {SEED_RANGE}, got 'x'"),
    (["--seed", "-1"], f"argument --seed: {SEED_RANGE}, got '-1'"),
    (["--seed", str(2**64)], f"argument --seed: {SEED_RANGE}, got '{2**64}'"),
    # Devices torch does not read, of a kind the job cannot run on, or that torch does not see.
    (["--device", ""], f"argument --device: {DEVICE_KINDS}, got ''"),
    (["--device", "CPU"], f"argument --device: {DEVICE_KINDS}, got 'CPU'"),
    (["--device", "gpu"], f"argument --device: {DEVICE_KINDS}, got 'gpu'"),
    (["--device", "cpu:-1"], f"argument --device: {DEVICE_KINDS}, got 'cpu:-1'"),
    (["--device", "meta"], f"argument --device: {DEVICE_KINDS}, got 'meta'"),
    (["--device", "xpu"], f"argument --device: {DEVICE_KINDS}, got 'xpu'"),
    pytest.param(["--device", "cuda"], "argument --device: must be cpu: torch sees no CUDA device, got 'cuda'",
                 marks=NO_GPU),
    PAST_THE_GPUS,
]


@pytest.mark.parametrize("args, error", BAD_COMMAND_LINES,
                         ids=[" ".join(getattr(case, "values", case)[0]) for case in BAD_COMMAND_LINES])
def test_main_job_refuses_a_bad_command_line_in_words(args, error):
    """A usage error: the usage, then one line that says in words what the flag takes; nothing runs."""
    run = subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr[-2000:]
    assert run.stderr.startswith("usage: main.py ") and run.stderr.splitlines()[-1] == f"main.py: error: {error}"
    assert run.stderr.count("error") == 1


def test_main_job_help_shows_its_description_and_every_flag_with_help_and_default():
    run = subprocess.run([sys.executable, str(EXAMPLE), "--help"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    words = " ".join(run.stdout.split())
    first_paragraph = ast.get_docstring(ast.parse(EXAMPLE.read_text())).split("\n\n")[0]
    assert " ".join(first_paragraph.split()) in words
    options = re.split(r" (?=--\w)", words.split(" options: ", 1)[1])
    defaults = {"--num_envs": "64", "--steps": "300", "--terrain": "plane", "--camera": "False", "--threads": "1",
                "--seed": "0", "--device": "cpu"}
    for flag, default in defaults.items():
        entry = next(option for option in options if option.split()[0] == flag)
        assert re.fullmatch(rf"{flag}( \S+)? \w.* \(default: {default}\)( app_launcher arguments:)?", entry), entry
    assert all("(default: " in option for option in options if option.split()[0] not in ("-h,", "--help"))


@pytest.mark.parametrize("device, error", [
    ("cuda:1", None),
    ("cuda", None),
    ("cuda:2", "must name one of the CUDA devices torch sees, cuda:0 to cuda:1, got 'cuda:2'"),
    ("cuda:256", "must name one of the CUDA devices torch sees, cuda:0 to cuda:1, got 'cuda:256'"),  # torch: cuda:0
], ids=["cuda:1", "cuda", "cuda:2", "cuda:256"])
def test_main_job_takes_the_cuda_devices_torch_sees_and_no_other(monkeypatch, device, error):
    """With two GPUs seen, their indices are taken; one past them is refused as written, even where torch would
    read it as another index."""
    import argparse

    import main

    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    if error is None:
        assert main.job_device(device) == device
    else:
        with pytest.raises(argparse.ArgumentTypeError) as info:
            main.job_device(device)
        assert str(info.value) == error


def test_main_job_on_a_device_named_with_an_index():
    """"cpu:0" is the processor, where torch puts the tensors: the job runs to its end, snapshot included."""
    run = subprocess.run([sys.executable, str(EXAMPLE), "--device", "cpu:0", "--num_envs", "2", "--steps", "3"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "Task 'example-arm-track-v0': 2 environments on cpu:0, " in run.stdout
    assert "Snapshot round trip over 50 steps: bit-identical" in run.stdout


def test_main_job_on_a_rough_terrain_with_obstacles():
    run = subprocess.run([sys.executable, str(EXAMPLE), "--num_envs", "4", "--steps", "60", "--terrain", "rough"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    # 4 x 4 tiles of 8 m with a 2 m border; one obstacle along the stairs' and boxes' edges
    assert "Terrain 'rough': 36.0 m x 36.0 m, " in run.stdout and " faces, 1 virtual obstacle(s)" in run.stdout
    assert "Snapshot round trip over 50 steps: bit-identical" in run.stdout
    # the volume points around the arm's hand meet the cylinders along the edges, deeper or shallower as it moves
    assert "Volume points: 243 on each of the bodies ['hand']" in run.stdout
    deepest = next(line for line in run.stdout.splitlines() if line.startswith("Deepest penetration per step: "))
    assert not deepest.startswith("Deepest penetration per step: 0 of")
    first_steps = deepest.split("first steps ")[1].removesuffix(" m").split(", ")
    assert len(set(first_steps)) > 1, deepest


def test_main_job_with_a_noisy_depth_camera_on_the_arm():
    run = subprocess.run([sys.executable, str(EXAMPLE), "--num_envs", "4", "--steps", "30", "--camera"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    out = run.stdout
    assert "Ray-caster camera @ '/World/envs/env_.*/Robot/hand'" in out
    for header in ("Noise Name", "Noise Cfg Name", "DepthSteroGrainsetup", "History Name",
                   "distance_to_image_plane_noised"):
        assert header in out
    # the camera rides 1 m above the hand (in the hand's frame), the hand about 0.2 m above the flat ground
    line = next(text for text in out.splitlines() if text.startswith("Noised depth images (4, 24, 32, 1): mean "))
    assert 1.0 < float(line.split("mean ")[1].split(",")[0]) < 1.4 and "history (4, 4, 24, 32, 1)" in line
    # and its images change as the arm moves
    line = next(text for text in out.splitlines() if text.startswith("Depth images follow the hand: "))
    low, high = (float(word) for word in line.split("from ")[1].removesuffix(" m over the steps").split(" to "))
    assert high - low > 0.02, line
    assert "Snapshot round trip over 50 steps: bit-identical" in out


def printed_figures(stdout: str) -> list[str]:
    """The job's output without its timing line."""
    return [line for line in stdout.splitlines() if not re.match(r"\d+ steps in [\d.]+ s: ", line)]


@pytest.mark.parametrize("form", [
    ["--num_envs", "4", "--steps", "110"],  # past the 100-step episodes: the episode log is printed too
    ["--num_envs", "4", "--steps", "10", "--terrain", "rough"],
    ["--num_envs", "4", "--steps", "10", "--camera"],
], ids=["plain", "rough", "camera"])
def test_main_job_runs_with_the_same_seed_print_the_same_figures(form):
    """Building the environment draws (default joint positions, encoder bias, command timers, reference rows, the
    greedy obstacle's chains): two processes with the same seed, the default one included, print the same figures;
    another seed prints others."""
    runs = run_together([[sys.executable, str(EXAMPLE), *form, *seed]
                         for seed in ([], [], ["--seed", "0"], ["--seed", "1"])], timeout=600)
    outputs = []
    for run in runs:
        assert run.returncode == 0, run.stderr[-2000:]
        outputs.append(printed_figures(run.stdout))
    default, again, zero, other = outputs
    assert default == again == zero
    assert other != default


# -- the example arm itself, in process ---------------------------------------------------------------------------


def arm_scene(robot_spec, num_envs):
    """The example arm's articulation, built from `robot_spec` as the engine builds it, in a scene of its own."""
    import types

    from isaaclab.scene import InteractiveScene
    from isaaclab.sim import SimulationCfg, SimulationContext

    from orvo_engine_isaacsim.assets import articulation

    SimulationContext(SimulationCfg(dt=0.005))
    cfg = articulation(robot_spec).replace(prim_path="{ENV_REGEX_NS}/Robot")
    scene = InteractiveScene(types.SimpleNamespace(num_envs=num_envs, env_spacing=0.0, robot=cfg))
    return scene["robot"]


def test_example_arm_starts_in_the_default_pose_of_its_specification():
    import dataclasses

    import torch

    from arm_task import ARM_ASSET, DEFAULT_POSE, JOINTS, register_arm_asset
    from orvo_engine_isaacsim.assets import robot_spec

    register_arm_asset()
    spec = robot_spec(ARM_ASSET)
    assert [j.default_pos for j in spec.joint_properties] == [DEFAULT_POSE[name] for name in JOINTS]
    # another pose in the specification is the pose the arm starts in
    other = (0.1, 0.2, -0.4)
    spec = dataclasses.replace(spec, joint_properties=tuple(
        dataclasses.replace(j, default_pos=pos) for j, pos in zip(spec.joint_properties, other)))
    arm = arm_scene(spec, num_envs=2)
    assert arm.joint_names == list(JOINTS)
    expected = torch.tensor([other] * 2)
    assert torch.allclose(arm.data.default_joint_pos, expected) and torch.allclose(arm.data.joint_pos, expected)


def test_example_arm_links_follow_its_joints_as_in_its_motion_clip():
    """Posed at every frame of its recorded wave (one environment per frame), the arm's links sit where the clip
    recorded them: the clip and the articulation describe the same chain, and the hand moves with the joints."""
    import torch

    from arm_task import ARM_ASSET, BODIES, JOINTS, register_arm_asset
    from orvo_engine.motion_reference import load_clip
    from orvo_engine_isaacsim.assets import robot_spec

    register_arm_asset()
    clip = load_clip(EXAMPLE.parent / "data" / "motions" / "arm_wave.json")
    assert tuple(clip.joint_names) == JOINTS and tuple(clip.link_names) == BODIES[1:]
    frames = clip.joint_pos.shape[0]
    arm = arm_scene(robot_spec(ARM_ASSET), num_envs=frames)
    arm.write_joint_state_to_sim(clip.joint_pos.float(), torch.zeros(frames, len(JOINTS)))
    links = arm.data.body_pos_w[:, 1:]
    assert torch.allclose(links, clip.link_pos.float(), atol=1e-5)
    hand = links[:, -1]
    assert float((hand - hand[0]).norm(dim=-1).max()) > 0.1  # the wave swings the hand by more than 10 cm
