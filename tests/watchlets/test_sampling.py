"""MotionReferenceMonitorTerm: exhausted references at resets and sampling statistics."""
from __future__ import annotations

import math
import os

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from tests.fixtures.monitor_env import make_env

KIND = "MotionReferenceMonitorTerm"


@pytest.fixture
def setup(make_term):
    def build(num_envs=4, **params):
        env = make_env(num_envs)
        params.setdefault("asset_cfg", SceneEntityCfg("motion_reference"))
        return env, env.scene["motion_reference"], make_term(KIND, env, **params)

    return build


def test_construction_reads_nothing(make_term):
    term = make_term(KIND, make_env())  # no asset_cfg: only a reset or a step log needs it
    state = {k: v for k, v in vars(term).items() if k not in ("cfg", "_env")}
    assert state == {"num_env_reset": 0, "num_motion_reference_exhausted": 0.0}
    assert type(state["num_env_reset"]) is int and type(state["num_motion_reference_exhausted"]) is float
    with pytest.raises(KeyError):
        term.reset_idx(torch.tensor([0]))
    with pytest.raises(KeyError):
        term.get_log()


def test_exhausted_references_are_counted_per_reset(setup):
    env, ref, term = setup()
    ref._buffers.validity[1] = False
    ref._buffers.validity[2] = torch.tensor([False, True, False])  # one valid frame is enough
    term.reset_idx(torch.arange(4))
    log = term.get_log(is_episode=True)
    assert list(log) == ["exhausted_count", "exhausted_ratio"]
    assert isinstance(log["exhausted_count"], torch.Tensor) and log["exhausted_count"].dtype == torch.int64
    assert log["exhausted_count"].dim() == 0 and int(log["exhausted_count"]) == 1
    assert float(log["exhausted_ratio"]) == 0.25
    term.reset_idx(torch.tensor([0, 3]))  # nothing accumulates across resets
    log = term.get_log(is_episode=True)
    assert int(log["exhausted_count"]) == 0 and float(log["exhausted_ratio"]) == 0.0
    assert term.num_env_reset == 2


@pytest.mark.parametrize("env_ids", [slice(None), None])
def test_a_reset_of_every_environment_counts_them_all(setup, env_ids):
    env, ref, term = setup()
    ref._buffers.validity[1] = False
    term.reset_idx(env_ids)
    assert term.num_env_reset == 4 and int(term.get_log(is_episode=True)["exhausted_count"]) == 1


def test_reset_of_no_environment(setup):
    _, _, term = setup()
    term.reset_idx(torch.tensor([], dtype=torch.long))
    log = term.get_log(is_episode=True)
    assert isinstance(log["exhausted_count"], torch.Tensor) and int(log["exhausted_count"]) == 0
    assert type(log["exhausted_ratio"]) is float and math.isnan(log["exhausted_ratio"])


def test_reset_runs_without_gradient_tracking(setup):
    env, ref, term = setup()
    seen, validity = [], ref._buffers.validity

    class Data:
        @property
        def validity(self):
            seen.append(torch.is_grad_enabled())
            return validity

    ref._buffers = Data()
    term.reset_idx(torch.tensor([0]))
    assert seen == [False] and torch.is_grad_enabled()


@pytest.mark.parametrize("counter, due", [(40, True), (44, False), (43, True), (0, True)])
def test_statistics_are_due_every_interval_of_environment_steps(setup, counter, due):
    env, ref, term = setup(sample_stat_interval=10)
    ref._buffer_sample_weights = torch.ones(4)
    env._sim_step_counter = counter
    assert ("sample_entropy" in term.get_log()) is due


@pytest.mark.parametrize("weights, entropy", [([1.0, 1.0, 1.0, 1.0], math.log(4)), ([2.0, 0.0, 0.0], 0.0)])
def test_sample_entropy(setup, weights, entropy):
    env, ref, term = setup()
    ref._buffer_sample_weights = torch.tensor(weights)
    log = term.get_log()
    assert list(log) == ["sample_entropy"] and log["sample_entropy"].dim() == 0
    assert float(log["sample_entropy"]) == pytest.approx(entropy, abs=1e-6)


def test_top_samples_name_the_heaviest_motions(setup):
    env, ref, term = setup(top_n_samples=2)
    ref._buffer_sample_weights = torch.tensor([0.1, 0.5, 0.4])
    ref._buffer_motion_selection = torch.tensor([2, 0, 1])
    ref._all_motion_files = ["a/x.npz", "b/y.npz", "c/z.npz"]
    log = term.get_log()
    assert list(log) == ["sample_entropy", "top_n_samples"] and log["top_n_samples"] == "x.npz,y.npz"


def test_top_samples_keep_file_names_that_are_not_utf8(setup):
    env, ref, term = setup(top_n_samples=1)
    ref._buffer_sample_weights = torch.tensor([1.0])
    ref._buffer_motion_selection = torch.tensor([0])
    ref._all_motion_files = [os.fsdecode(b"clips/walk\xff.npz")]  # a file name read with surrogate escapes
    assert term.get_log()["top_n_samples"] == "walk\udcff.npz"


def test_without_a_sampling_buffer_the_step_log_is_empty(setup):
    env, ref, term = setup(top_n_samples=3)
    assert term.get_log() == {} and term.get_log(is_episode=False) == {}


def test_invalid_weights_fail_in_the_distribution(setup):
    env, ref, term = setup()
    ref._buffer_sample_weights = torch.tensor([1.0, -1.0])
    with pytest.raises(ValueError):
        term.get_log()
