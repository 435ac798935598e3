"""Every entry point that takes environment or batch ids reads them through one check before it changes
anything, and from then on uses only what the check returns.

What can name a list of rows is kept: None and the full slice (every row), a sequence of Python or NumPy
integers (an empty one names no row), a 1-D tensor of int32 or int64, and any other slice (the rows it
selects, in its order). Each has exactly the effect of the list naming the same rows. Everything else is
refused with the same error everywhere and leaves the whole environment as it was: floats (torch would
truncate them), bools and byte masks, ids on another device, negative ids (torch would count them from the
end), ids past the last row, 0-d and multi-dimensional tensors, other integer types, sets, generators,
dicts, bytes, and tensors or other objects inside a list."""
from __future__ import annotations

import warnings

import numpy as np
import pytest
import torch
from isaaclab.managers import SceneEntityCfg

from tests.fixtures.digest import digest
from tests.fixtures.main_job import main_job_env

NUM_ENVS = 2
DEPTH = "distance_to_image_plane"
FORM = " must be None, a slice, a sequence of integers or a 1-D tensor of int32 or int64, got "


class _Index:
    """Converts to an integer without being one."""

    def __index__(self):
        return 1

    def __repr__(self):
        return "_Index()"


def _quiet(make):
    """`make()` without the tensor library's warnings that the kind of tensor it makes is deprecated or new."""
    def quiet():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return make()
    return quiet


# (ids, made afresh for every call; error kind; message after the argument's name)
BAD_IDS = [
    pytest.param(lambda: [1.7], TypeError, " must be integer environment indices, got 1.7.", id="float"),
    pytest.param(lambda: [True], TypeError, " must be integer environment indices, got True.", id="bool"),
    pytest.param(lambda: torch.tensor([0.0]), TypeError,
                 " must be integer environment indices, got a tensor of torch.float32.", id="float-tensor"),
    pytest.param(lambda: torch.tensor([True, False]), TypeError,
                 " must be integer environment indices, got a tensor of torch.bool.", id="mask"),
    pytest.param(lambda: torch.tensor([1], dtype=torch.uint8), TypeError,
                 " must be integer environment indices, got a tensor of torch.uint8.", id="byte-mask"),
    pytest.param(lambda: torch.tensor([0], device="meta"), ValueError,
                 " are on device 'meta', the environment runs on 'cpu'.", id="other-device"),
    pytest.param(lambda: [-1], IndexError, " must name rows 0 to 1, got -1.", id="negative"),
    pytest.param(lambda: torch.tensor([0, NUM_ENVS]), IndexError, f" must name rows 0 to 1, got {NUM_ENVS}.",
                 id="past-the-end"),
    pytest.param(lambda: [10**5000], IndexError, " must name rows 0 to 1, got an integer of 5001 digits.",
                 id="thousands-of-digits"),
    pytest.param(lambda: torch.tensor(1), TypeError, FORM + "a tensor of shape ().", id="0-d-tensor"),
    pytest.param(lambda: torch.tensor([[1, 0]]), TypeError, FORM + "a tensor of shape (1, 2).", id="2-d-tensor"),
    pytest.param(lambda: torch.tensor([[1], [0]]), TypeError, FORM + "a tensor of shape (2, 1).", id="column-tensor"),
    pytest.param(lambda: torch.zeros(0, 2, dtype=torch.long), TypeError, FORM + "a tensor of shape (0, 2).",
                 id="empty-2-d-tensor"),
    pytest.param(lambda: torch.tensor([1, 0], dtype=torch.int8), TypeError, FORM + "a tensor of torch.int8.",
                 id="int8-tensor"),
    pytest.param(lambda: torch.tensor([1, 0], dtype=torch.int16), TypeError, FORM + "a tensor of torch.int16.",
                 id="int16-tensor"),
    pytest.param(lambda: torch.tensor([1, 0], dtype=torch.uint16), TypeError, FORM + "a tensor of torch.uint16.",
                 id="uint16-tensor"),
    pytest.param(_quiet(lambda: torch.quantize_per_tensor(torch.tensor([1.0, 0.0]), 1.0, 0, torch.qint8)), TypeError,
                 FORM + "a tensor of torch.qint8.", id="quantized-tensor"),
    pytest.param(lambda: torch.tensor([1, 0]).to_sparse(), TypeError, FORM + "a tensor of layout torch.sparse_coo.",
                 id="sparse-tensor"),
    pytest.param(_quiet(lambda: torch.nested.nested_tensor([torch.tensor([1, 0])])), TypeError,
                 FORM + "a nested tensor.", id="nested-tensor"),
    pytest.param(lambda: np.array([[1, 0]]), TypeError, FORM + "an array of shape (1, 2).", id="2-d-array"),
    pytest.param(lambda: {1, 0}, TypeError, FORM + "an object of type set.", id="set"),
    pytest.param(lambda: (i for i in [1, 0]), TypeError, FORM + "an object of type generator.", id="generator"),
    pytest.param(lambda: {1: 0}, TypeError, FORM + "an object of type dict.", id="dict"),
    pytest.param(lambda: b"\x01\x00", TypeError, FORM + "an object of type bytes.", id="bytes"),
    pytest.param(lambda: 1, TypeError, FORM + "an object of type int.", id="one-int"),
    pytest.param(lambda: slice(None, None, 0), TypeError, FORM + "a slice of step 0.", id="slice-of-step-0"),
    pytest.param(lambda: [0, torch.tensor(1)], TypeError, " must be integer environment indices, got tensor(1).",
                 id="0-d-tensor-in-a-list"),
    pytest.param(lambda: [0, torch.tensor([1])], TypeError, " must be integer environment indices, got tensor([1]).",
                 id="tensor-in-a-list"),
    pytest.param(lambda: [_Index()], TypeError, " must be integer environment indices, got _Index().",
                 id="index-object-in-a-list"),
    # A range is checked from its ends: one that could not be listed is refused as its list would be.
    pytest.param(lambda: range(2, 10**18), IndexError, " must name rows 0 to 1, got 2.", id="huge-range"),
    pytest.param(lambda: range(0, 10**19), IndexError, " must name rows 0 to 1, got 2.",
                 id="range-longer-than-c-sizes"),
    pytest.param(lambda: range(1, -10**18, -1), IndexError, " must name rows 0 to 1, got -1.",
                 id="huge-reversed-range"),
]

# (ids, made afresh for every call; the list naming the same rows, None for every row)
KEPT_IDS = [
    pytest.param(lambda: (1, 0), [1, 0], id="tuple"),
    pytest.param(lambda: np.array([1, 0]), [1, 0], id="array"),
    pytest.param(lambda: np.array([1], dtype=np.uint8), [1], id="byte-array"),
    pytest.param(lambda: [np.uint8(1)], [1], id="numpy-byte"),
    pytest.param(lambda: [np.int32(1), np.int64(0)], [1, 0], id="numpy-integers"),
    pytest.param(lambda: range(1, 2), [1], id="range"),
    pytest.param(lambda: torch.tensor([1, 0], dtype=torch.int32), [1, 0], id="int32-tensor"),
    pytest.param(lambda: slice(None, None, -1), [1, 0], id="reversed-slice"),
    pytest.param(lambda: slice(1, None), [1], id="slice"),
    pytest.param(lambda: slice(0, None, 2), [0], id="slice-with-step"),
    # Steps of 2**63 - 1 and more select the first row, as Python's slicing of the list of rows does.
    pytest.param(lambda: slice(None, None, 2**63 - 1), [0], id="slice-of-step-2**63-1"),
    pytest.param(lambda: slice(1, None, 2**63), [1], id="slice-of-step-2**63"),
    pytest.param(lambda: slice(None, None, -2**63), [1], id="slice-of-step--2**63"),
    pytest.param(lambda: slice(-10**30, 10**30, 10**30), [0], id="slice-of-huge-bounds-and-step"),
    pytest.param(lambda: (), [], id="empty-tuple"),
    pytest.param(lambda: torch.zeros(0, dtype=torch.long), [], id="empty-tensor"),
    pytest.param(lambda: slice(None), None, id="full-slice"),
]


def _entry_points(env):
    """name -> (call taking the ids and the number of rows they name, the argument's name in the error)."""
    cam = env.scene["depth_camera"]
    reference = env.scene["motion_reference"]
    latency, dead = cam._noise_terms[DEPTH][-2:]
    # Row k of every batch is its own image, so that rows written to the wrong place show.
    image = torch.arange(1.0, NUM_ENVS + 1.0).view(-1, 1, 1, 1).repeat(1, 24, 32, 1)
    ring = cam.output_history_buffers[f"{DEPTH}_noised"]
    events = {cfg.func.__name__: cfg for cfgs in env.event_manager._mode_term_cfgs.values() for cfg in cfgs}
    robot_bodies = SceneEntityCfg("robot", body_names=".*")
    robot_bodies.resolve(env.scene)
    camera_cfg = SceneEntityCfg("depth_camera")
    camera_cfg.resolve(env.scene)
    from orvo_engine_isaacsim import jostlekit

    def ids_only(call):
        return lambda ids, rows: call(ids)

    def event(name):
        cfg = events[name]
        return ids_only(lambda ids: cfg.func(env, ids, **cfg.params))

    def term_resets(manager):
        return ids_only(lambda ids: [term.reset_idx(ids) for term in manager._terms.values()])

    state = reference.snapshot_state()
    reference.reset()  # so that restoring rows of `state` changes them
    env_ids = "env_ids"
    return {
        "environment reset": (ids_only(env._reset_idx), env_ids),
        "delayed action reset": (ids_only(env.action_manager._terms["joint_pos"].reset), env_ids),
        "command reset": (ids_only(env.command_manager._terms["target"].reset), env_ids),
        "command resample": (ids_only(env.command_manager._terms["target"]._resample_command), env_ids),
        "reward groups reset": (ids_only(env.payoffdesk.reset), env_ids),
        "monitor manager reset": (ids_only(env.watchboard.reset), env_ids),
        "monitor terms reset": (term_resets(env.watchboard), env_ids),
        "default joint position event": (event("randomize_default_joint_pos"), env_ids),
        "encoder bias event": (event("randomize_encoder_bias"), env_ids),
        "centre-of-mass event": (
            ids_only(lambda ids: jostlekit.randomize_body_com(env, ids, {"x": (0.0, 0.1)}, robot_bodies)), env_ids),
        "ray offset event": (
            ids_only(lambda ids: jostlekit.randomize_ray_offsets(env, ids, camera_cfg, {"x": (0.0, 0.1)})), env_ids),
        "motion reference reset": (ids_only(reference.reset), env_ids),
        "motion reference restore": (ids_only(lambda ids: reference.restore_state(state, ids)), env_ids),
        "volume points reset": (ids_only(env.scene["volume_points"].reset), env_ids),
        "camera reset": (ids_only(cam.reset), env_ids),
        "camera noise reset": (ids_only(cam.reset_noise_pipeline), env_ids),
        "camera history reset": (ids_only(cam.reset_history_buffers), env_ids),
        "camera history update": (ids_only(cam.update_history_buffers), env_ids),
        "latency model": (lambda ids, rows: latency(image[:rows], latency.cfg, ids), env_ids),
        "latency model reset": (ids_only(latency.reset), env_ids),
        "dead-sensor model": (lambda ids, rows: dead(image[:rows], dead.cfg, ids), env_ids),
        "dead-sensor model reset": (ids_only(dead.reset), env_ids),
        "ring append": (lambda ids, rows: ring.append(image[:rows], ids), "batch_ids"),
        "ring read": (ids_only(ring.get_by_batch_ids), "batch_ids"),
        "ring reset": (ids_only(ring.reset), "batch_ids"),
        "delay line": (lambda ids, rows: latency.delay_buffer.compute(image[:rows], ids), "batch_ids"),
        "delay line lags": (
            lambda ids, rows: latency.delay_buffer.set_time_lag(torch.ones(rows, dtype=torch.long), ids), "batch_ids"),
    }


ENTRY_POINTS = ["environment reset", "delayed action reset", "command reset", "command resample",
                "reward groups reset", "monitor manager reset", "monitor terms reset",
                "default joint position event", "encoder bias event", "centre-of-mass event", "ray offset event",
                "motion reference reset", "motion reference restore", "volume points reset", "camera reset",
                "camera noise reset", "camera history reset", "camera history update", "latency model",
                "latency model reset", "dead-sensor model", "dead-sensor model reset", "ring append", "ring read",
                "ring reset", "delay line", "delay line lags"]


class _Live:
    """The environment with its entry points, the snapshot every case starts from and that snapshot's digest:
    the whole state the environment captures (scene, buffers, managers, sensors, noise models, physics
    properties, random generators)."""

    def __init__(self, env):
        self.env = env
        self.entry_points = _entry_points(env)
        self.start = env.lifecycle.capture()
        self.start_digest = digest(self.start)

    def state(self):
        return digest(self.env.lifecycle.capture())

    def restore(self):
        self.env.lifecycle.restore(self.start)

    def outcome(self, name, ids, rows):
        """What the entry point does from the start state: its result's digest or its error, and the digest of
        the state it leaves. The environment is back at the start state afterwards."""
        call = self.entry_points[name][0]
        try:
            result = ("returned", digest(call(ids, rows)))
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            result = ("raised", type(error), str(error))
        state = self.state()
        if state != self.start_digest:
            self.restore()
        return result, state


@pytest.fixture(scope="module")
def live():
    with main_job_env(NUM_ENVS) as env:
        yield _Live(env)


@pytest.mark.parametrize("name", ENTRY_POINTS)
@pytest.mark.parametrize("ids, kind, message", BAD_IDS)
def test_bad_ids_are_refused_alike_everywhere_and_change_nothing(live, name, ids, kind, message):
    result, state = live.outcome(name, ids(), 1)
    assert result == ("raised", kind, live.entry_points[name][1] + message)
    assert state == live.start_digest


@pytest.mark.parametrize("name", ENTRY_POINTS)
@pytest.mark.parametrize("ids, rows", KEPT_IDS)
def test_kept_ids_do_what_the_list_of_their_rows_does(live, name, ids, rows):
    count = NUM_ENVS if rows is None else len(rows)
    assert live.outcome(name, ids(), count) == live.outcome(name, rows, count)
