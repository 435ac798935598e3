"""Stereo and too-close depth noise pinned bit for bit against stored outputs: seeded generators, a batch
without full-block pixels and one with them, default and other records, and the state of both generators
after every call (snapshots replay the draws, so every draw must stay where it is)."""
import base64
import hashlib
import random

import pytest
import torch

from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s, grainwork as g
from tests.sensors.grainyeye.noise.grainwork.stereo_outputs import EXPECTED

INF, NAN = float("inf"), float("nan")


def sparse_batch():
    """No full-block pixel: sky, far and near pixels, both class bounds, a NaN, and too-close pixels in
    columns that are not blocks (4 of 8 rows at most)."""
    gen = torch.Generator().manual_seed(11)
    data = torch.rand(2, 8, 10, 1, generator=gen) * 3.2 + 0.3
    data[0, :2, :6] = INF
    data[1, 0, 3] = 0.12  # the minimum distance: near
    data[1, 1, 3] = 2.0   # the far distance: near
    data[0, 5, 9] = NAN
    data[:, 3:7, 5] = 0.05
    data[1, 7, 0] = 0.0
    data[0, 6, 2] = 0.1
    return data


def block_batch():
    """Full blocks (9 and 7 of 10 rows too close) beside a half block (6 of 10) and stray specks."""
    gen = torch.Generator().manual_seed(12)
    data = torch.rand(3, 10, 6, 1, generator=gen) * 3.0 + 0.2
    data[:, 1:, 1] = 0.05
    data[1:, :7, 4] = 0.1
    data[:, 3:9, 2] = 0.08
    data[2, 0, 5] = 0.01
    return data


# name: (function, record factory); every record is made fresh for its sequence
CASES = {
    "stereo_default": (g.depth_stero_noise, s.DepthSteroGrainsetup),
    "stereo_custom": (g.depth_stero_noise, lambda: s.DepthSteroGrainsetup(
        stero_far_distance=1.5, stero_min_distance=0.2, stero_far_noise_std=0.3, stero_near_noise_std=0.05,
        stero_full_block_artifacts_prob=0.06, stero_full_block_values=[0.0, 0.8, 2.5],
        stero_full_block_height_mean_std=[5.0, 2.0], stero_full_block_width_mean_std=[2.0, 1.0],
        stero_half_block_spark_prob=0.4, stero_half_block_value=7)),
    # no full-block values: full-block pixels keep their input depth, so a jitter there would show
    "stereo_no_values": (g.depth_stero_noise, lambda: s.DepthSteroGrainsetup(
        stero_min_distance=0.09, stero_full_block_values=[], stero_half_block_spark_prob=0.5)),
    "too_close": (g.stereo_too_close_noise, lambda: s.StereoTooCloseGrainsetup(
        close_threshold=0.2, full_block_values=[1.5, 0.4], full_block_artifacts_prob=0.05,
        full_block_height_mean_std=(4.0, 2.0), full_block_width_mean_std=(3.0, 1.5), half_block_spark_prob=0.5,
        half_block_value=9.0)),
}


def generator_states():
    return (hashlib.sha256(torch.get_rng_state().numpy().tobytes()).hexdigest(),
            hashlib.sha256(repr(random.getstate()).encode()).hexdigest())


def run_sequence(fn, cfg):
    """Seeded, then the sparse batch and the block batch with one record: per call the result and the
    generator states after it. Each result is the given tensor, and a later call does not change it."""
    torch.manual_seed(1242)
    random.seed(1242)
    results, runs = [], []
    for batch in (sparse_batch(), block_batch()):
        out = fn(batch, cfg, [0])
        assert out is batch
        results.append(out)
        runs.append((out.clone(), *generator_states()))
    for out, (kept, *_) in zip(results, runs):
        assert torch.equal(out.view(torch.int32), kept.view(torch.int32))
    return runs


def decode(shape, text):
    return torch.frombuffer(bytearray(base64.b64decode(text)), dtype=torch.float32).view(shape)


@pytest.mark.parametrize("case", sorted(CASES))
def test_outputs_and_generator_states_match_the_stored_ones(case):
    fn, record = CASES[case]
    for k, ((out, torch_state, host_state), (shape, text, torch_expected, host_expected)) in enumerate(
            zip(run_sequence(fn, record()), EXPECTED[case], strict=True)):
        expected = decode(shape, text)
        assert out.shape == expected.shape
        differ = out.view(torch.int32) != expected.view(torch.int32)  # bits: NaN and -0.0 included
        assert not differ.any(), f"call {k}: {int(differ.sum())} values differ, first at {differ.nonzero()[0].tolist()}"
        assert torch_state == torch_expected, f"call {k}: tensor generator state differs"
        assert host_state == host_expected, f"call {k}: host generator state differs"


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16])
def test_a_call_without_full_block_pixels_makes_every_draw_in_the_default_dtype(dtype):
    # the draws replayed as described: two jitter draws, the ordering of the values, per value the seed draw
    # and, when it seeds, two normals per seed, then the spark draw
    cfg = CASES["stereo_custom"][1]()
    batch = sparse_batch()
    N, H, W, _ = batch.shape
    default = torch.get_default_dtype()
    torch.set_default_dtype(dtype)
    try:
        torch.manual_seed(5)
        random.seed(5)
        g.depth_stero_noise(batch, cfg, [0])
        after = generator_states()
        torch.manual_seed(5)
        random.seed(5)
        torch.rand(N, H * W)
        torch.rand(N, H * W)
        seeds = []
        for _ in random.sample(cfg.stero_full_block_values, len(cfg.stero_full_block_values)):
            seeds.append(int((torch.rand(N, H * W) < cfg.stero_full_block_artifacts_prob).sum()))
            if seeds[-1]:
                torch.randn(seeds[-1])
                torch.randn(seeds[-1])
        torch.rand(N, H * W)
        replayed = generator_states()
    finally:
        torch.set_default_dtype(default)
    assert any(seeds) and replayed == after
