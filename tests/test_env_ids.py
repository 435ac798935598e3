"""Every entry point that takes environment or batch ids refuses the same bad ids with the same error, before
it changes anything: floats (torch would truncate them), bools and byte masks, ids on another device, negative
ids (torch would count them from the end) and ids past the last row."""
from __future__ import annotations

import pytest
import torch
from isaaclab.managers import SceneEntityCfg

from tests.fixtures.main_job import main_job_env

NUM_ENVS = 2
DEPTH = "distance_to_image_plane"

# (ids, error kind, message after the argument's name)
BAD_IDS = [
    pytest.param([1.7], TypeError, " must be integer environment indices, got 1.7.", id="float"),
    pytest.param([True], TypeError, " must be integer environment indices, got True.", id="bool"),
    pytest.param(torch.tensor([0.0]), TypeError, " must be integer environment indices, got a tensor of torch.float32.",
                 id="float-tensor"),
    pytest.param(torch.tensor([True, False]), TypeError,
                 " must be integer environment indices, got a tensor of torch.bool.", id="mask"),
    pytest.param(torch.tensor([1], dtype=torch.uint8), TypeError,
                 " must be integer environment indices, got a tensor of torch.uint8.", id="byte-mask"),
    pytest.param(torch.tensor([0], device="meta"), ValueError,
                 " are on device 'meta', the environment runs on 'cpu'.", id="other-device"),
    pytest.param([-1], IndexError, " must name rows 0 to 1, got -1.", id="negative"),
    pytest.param(torch.tensor([0, NUM_ENVS]), IndexError, f" must name rows 0 to 1, got {NUM_ENVS}.", id="past-the-end"),
]


def _entry_points(env):
    """name -> (call taking the ids, the argument's name in the error)."""
    cam = env.scene["depth_camera"]
    reference = env.scene["motion_reference"]
    latency, dead = cam._noise_terms[DEPTH][-2:]
    image = torch.zeros(NUM_ENVS, 24, 32, 1)
    ring = cam.output_history_buffers[f"{DEPTH}_noised"]
    events = {cfg.func.__name__: cfg for cfgs in env.event_manager._mode_term_cfgs.values() for cfg in cfgs}
    robot_bodies = SceneEntityCfg("robot", body_names=".*")
    robot_bodies.resolve(env.scene)
    camera_cfg = SceneEntityCfg("depth_camera")
    camera_cfg.resolve(env.scene)
    from orvo_engine_isaacsim import jostlekit

    def event(name):
        cfg = events[name]
        return lambda ids: cfg.func(env, ids, **cfg.params)

    def term_resets(manager):
        return lambda ids: [term.reset_idx(ids) for term in manager._terms.values()]

    state = reference.snapshot_state()
    env_ids = "env_ids"
    return {
        "environment reset": (env._reset_idx, env_ids),
        "delayed action reset": (env.action_manager._terms["joint_pos"].reset, env_ids),
        "command reset": (env.command_manager._terms["target"].reset, env_ids),
        "command resample": (env.command_manager._terms["target"]._resample_command, env_ids),
        "reward groups reset": (env.payoffdesk.reset, env_ids),
        "monitor manager reset": (env.watchboard.reset, env_ids),
        "monitor terms reset": (term_resets(env.watchboard), env_ids),
        "default joint position event": (event("randomize_default_joint_pos"), env_ids),
        "encoder bias event": (event("randomize_encoder_bias"), env_ids),
        "centre-of-mass event": (lambda ids: jostlekit.randomize_body_com(env, ids, {"x": (0.0, 0.1)}, robot_bodies),
                                 env_ids),
        "ray offset event": (lambda ids: jostlekit.randomize_ray_offsets(env, ids, camera_cfg, {"x": (0.0, 0.1)}),
                             env_ids),
        "motion reference reset": (reference.reset, env_ids),
        "motion reference restore": (lambda ids: reference.restore_state(state, ids), env_ids),
        "volume points reset": (env.scene["volume_points"].reset, env_ids),
        "camera reset": (cam.reset, env_ids),
        "camera noise reset": (cam.reset_noise_pipeline, env_ids),
        "camera history reset": (cam.reset_history_buffers, env_ids),
        "camera history update": (cam.update_history_buffers, env_ids),
        "latency model": (lambda ids: latency(image, latency.cfg, ids), env_ids),
        "latency model reset": (latency.reset, env_ids),
        "dead-sensor model": (lambda ids: dead(image, dead.cfg, ids), env_ids),
        "dead-sensor model reset": (dead.reset, env_ids),
        "ring append": (lambda ids: ring.append(image[:1], ids), "batch_ids"),
        "ring read": (ring.get_by_batch_ids, "batch_ids"),
        "ring reset": (ring.reset, "batch_ids"),
        "delay line": (lambda ids: latency.delay_buffer.compute(image[:1], ids), "batch_ids"),
        "delay line lags": (lambda ids: latency.delay_buffer.set_time_lag(torch.zeros(1, dtype=torch.long), ids),
                            "batch_ids"),
    }


@pytest.fixture(scope="module")
def entry_points():
    with main_job_env(NUM_ENVS) as env:
        yield _entry_points(env)


ENTRY_POINTS = ["environment reset", "delayed action reset", "command reset", "command resample",
                "reward groups reset", "monitor manager reset", "monitor terms reset",
                "default joint position event", "encoder bias event", "centre-of-mass event", "ray offset event",
                "motion reference reset", "motion reference restore", "volume points reset", "camera reset",
                "camera noise reset", "camera history reset", "camera history update", "latency model",
                "latency model reset", "dead-sensor model", "dead-sensor model reset", "ring append", "ring read",
                "ring reset", "delay line", "delay line lags"]


@pytest.mark.parametrize("name", ENTRY_POINTS)
@pytest.mark.parametrize("ids, kind, message", BAD_IDS)
def test_bad_ids_are_refused_alike_everywhere(entry_points, name, ids, kind, message):
    call, argument = entry_points[name]
    with pytest.raises(kind) as info:
        call(ids)
    assert str(info.value) == argument + message
