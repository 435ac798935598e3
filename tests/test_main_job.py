"""The README's main job runs end to end: compile, create, wrap, step, monitor logs against the motion
reference, snapshot round trip."""
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "main.py"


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
                 "Robot 'arm': CachedComArticulation with 3 joints and 4 bodies"):
        assert line in out


def test_main_job_on_a_rough_terrain_with_obstacles():
    run = subprocess.run([sys.executable, str(EXAMPLE), "--num_envs", "4", "--steps", "60", "--terrain", "rough"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    # 4 x 4 tiles of 8 m with a 2 m border; one obstacle along the stairs' and boxes' edges
    assert "Terrain 'rough': 36.0 m x 36.0 m, " in run.stdout and " faces, 1 virtual obstacle(s)" in run.stdout
    assert "Snapshot round trip over 50 steps: bit-identical" in run.stdout
    # the volume points under the arm's base meet the cylinders along the edges
    assert "Volume points: 243 on each of the bodies ['base']" in run.stdout
    deepest = next(line for line in run.stdout.splitlines() if line.startswith("Deepest penetration per step: "))
    assert not deepest.startswith("Deepest penetration per step: 0 of")


def test_main_job_with_a_noisy_depth_camera_on_the_arm():
    run = subprocess.run([sys.executable, str(EXAMPLE), "--num_envs", "4", "--steps", "30", "--camera"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    out = run.stdout
    assert "Ray-caster camera @ '/World/envs/env_.*/Robot/hand'" in out
    for header in ("Noise Name", "Noise Cfg Name", "DepthSteroGrainsetup", "History Name",
                   "distance_to_image_plane_noised"):
        assert header in out
    # the camera rides 1 m above the hand over the flat ground: noised depths stay close to 1 m
    line = next(text for text in out.splitlines() if text.startswith("Noised depth images (4, 24, 32, 1): mean "))
    assert abs(float(line.split("mean ")[1].split(",")[0]) - 1.0) < 0.05 and "history (4, 4, 24, 32, 1)" in line
    assert "Snapshot round trip over 50 steps: bit-identical" in out
