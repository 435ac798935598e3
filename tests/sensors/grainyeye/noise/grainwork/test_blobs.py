"""Blob routine and the blob-based noise functions: equal to the literal dense op sequence on the same
draws, no NaN from blobs without extent, and the effects the record settings promise."""
import random

import pytest
import torch

from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s, grainwork as g
from tests.fixtures import grainwork_literal as literal

INF = float("inf")


def seeded(fn, *args, seed=0, **kwargs):
    torch.manual_seed(seed)
    random.seed(seed)
    out = fn(*args, **kwargs)
    return out, torch.randn(1), random.random()


def assert_same_run(ours, reference):
    """Same result within 1e-5 (infinities in place) and the same draws consumed from both generators."""
    torch.testing.assert_close(ours[0], reference[0], atol=1e-5, rtol=0)
    assert torch.equal(ours[1], reference[1]) and ours[2] == reference[2]
    assert not torch.isnan(ours[0]).any()


# (N, H, W, prob, height mean/std, width mean/std): tall stereo blocks, small blobs, deviations wide enough
# to draw blobs without extent, one-row and one-column images, every pixel a seed
BLOB_CASES = [
    (3, 8, 10, 0.05, (3.0, 1.0), (4.0, 2.0)),
    (2, 20, 30, 0.01, (6.0, 3.0), (5.0, 2.0)),
    (3, 7, 9, 0.2, (1.0, 2.0), (1.0, 2.0)),
    (4, 48, 64, 0.002, (62.0, 1.5), (3.0, 0.01)),
    (1, 1, 5, 1.0, (1.0, 1.0), (3.0, 1.0)),
    (2, 6, 1, 1.0, (2.0, 1.0), (1.0, 1.0)),
    (2, 5, 6, 1.0, (2.0, 0.5), (2.0, 0.5)),
]


@pytest.mark.parametrize("case", BLOB_CASES)
@pytest.mark.parametrize("seed", range(4))
def test_blob_routine_equals_the_literal_routine(case, seed):
    N, H, W, prob, hms, wms = case
    data = torch.rand(N, H, W, 1) + 0.5
    data[0, 0, 0, 0] = 0.0  # never a seed
    ours = seeded(g._add_depth_artifacts, data, prob, hms, wms, device="cpu", noise_value=0.3, seed=seed)
    assert_same_run(ours, seeded(literal.add_depth_artifacts, data, prob, hms, wms, "cpu", 0.3, seed=seed))
    assert ours[0].shape == data.shape and ours[0] is not data


def test_no_seed_returns_the_batch_itself_after_the_seed_draw():
    data = torch.rand(2, 4, 5, 1)
    for prob, batch in ((0.0, data), (1.0, torch.zeros(2, 4, 5, 1))):
        torch.manual_seed(1)
        out = g._add_depth_artifacts(batch, prob, [2.0, 0.5], [2.0, 0.5], "cpu")
        after = torch.randn(1)
        torch.manual_seed(1)
        torch.rand(2 * 4 * 5)
        assert out is batch and torch.equal(torch.randn(1), after)


def test_blob_profile_by_hand():
    # the only positive pixel (row 0, column 25 of a 100 x 50 image) seeds a blob of height 4 and width 30:
    # top is clipped to 0 and bottom is 2, so only image row 1 is covered; along the row the coverage is
    # f(t) = max(0, min(1, 25t - 0.5, 24.5 - 25t)) with t = (j * 50 / 49 - 10) / 30
    data = torch.zeros(1, 100, 50, 1)
    data[0, 0, 25] = 1.0
    out = g._add_depth_artifacts(data, 1.0, [4.0, 0.0], [30.0, 0.0], "cpu", noise_value=2.0).squeeze()
    covered = out.clone()
    covered[0, 25] -= 1.0  # the seed's own depth, uncovered: row 0 maps to t = 0
    assert covered[0].abs().max() == 0 and covered[2:].abs().max() == 0
    t = (torch.arange(50) * 50 / 49 - 10) / 30
    f = torch.clamp(torch.minimum(25 * t - 0.5, 24.5 - 25 * t), 0, 1)
    # row 1: vertical t = (1 * 100 / 99) / 2 lies inside the flat top, so the coverage is f alone
    assert torch.allclose(out[1], 2.0 * f, atol=1e-5)


def test_blob_without_extent_covers_nothing_and_gives_no_nan():
    # every size is clipped to 0 by a negative mean: the dense routine would return NaN images
    data = torch.rand(2, 6, 7, 1) + 1.0
    out = g._add_depth_artifacts(data, 0.5, [-5.0, 0.0], [2.0, 0.0], "cpu", noise_value=9.0)
    assert torch.equal(out, data)


def test_full_coverage_takes_the_noise_value_and_stays_in_its_row():
    # every pixel of row 0 seeds a 9 x 9 blob: each inner pixel is fully covered by its own blob (summed
    # coverage clamped to 1, so exactly the noise value), while the outer ring of the image maps to t <= 0
    # or t >= 1 in every blob and keeps its depth; rows 1 and 2 have no positive depth and no seed
    data = torch.full((3, 9, 9, 1), 4.0)
    data[1:] = 0.0
    out = g._add_depth_artifacts(data, 1.0, [9.0, 0.0], [9.0, 0.0], "cpu", noise_value=-1.0)
    expected = data.clone()
    expected[0, 1:-1, 1:-1] = -1.0
    assert torch.equal(out, expected)


def test_depth_artifact_noise_uses_the_record():
    data = torch.rand(3, 8, 9, 1) + 0.5
    cfg = s.DepthArtifactGrainsetup(artifacts_prob=0.1, artifacts_height_mean_std=[3.0, 1.0],
                                    artifacts_width_mean_std=[2.0, 1.0], noise_value=0.7)
    ours = seeded(g.depth_artifact_noise, data, cfg, [5])
    assert_same_run(ours, seeded(literal.add_depth_artifacts, data, 0.1, [3.0, 1.0], [2.0, 1.0], "cpu", 0.7))
    assert torch.equal(seeded(g.depth_artifact_noise, data, cfg, [0, 1, 2])[0], ours[0])


def stereo_batch():
    data = torch.rand(3, 10, 12, 1) * 3.0 + 0.2
    data[:, 2:9, 3] = 0.05   # 7 of 10 too close: a full block
    data[:, 3:9, 6] = 0.05   # 6 of 10: half block
    data[0, 0, 8] = 0.12     # at the minimum distance: near
    data[0, 1, 8] = 2.0      # at the far distance: near
    return data


@pytest.mark.parametrize("seed", range(3))
def test_stereo_noise_equals_the_literal_sequence(seed):
    data = stereo_batch()
    cfg = s.DepthSteroGrainsetup(stero_full_block_values=[1.5], stero_full_block_artifacts_prob=0.05,
                                 stero_full_block_height_mean_std=[6.0, 2.0], stero_half_block_spark_prob=0.3)
    ours = seeded(g.depth_stero_noise, data.clone(), cfg, [0], seed=seed)
    assert_same_run(ours, seeded(literal.depth_stero_noise, data.clone(), cfg, [0], seed=seed))


def test_stereo_noise_effects():
    data = stereo_batch()
    cfg = s.DepthSteroGrainsetup(stero_full_block_values=[0.0], stero_half_block_spark_prob=0.0)
    given = data.clone()
    out = g.depth_stero_noise(given, cfg, [0])
    assert out is given
    far, close = data > 2.0, data < 0.12
    near = ~far & ~close
    assert ((out[far] >= data[far]) & (out[far] < data[far] + 0.08)).all()
    assert ((out[near] >= data[near]) & (out[near] < data[near] + 0.02)).all()
    assert (out[close] == 0.0).all()
    sparks = g.depth_stero_noise(data.clone(), s.DepthSteroGrainsetup(stero_half_block_spark_prob=1.0), [0])
    assert (sparks[:, 3:9, 6] == 3000.0).all()
    kept = g.depth_stero_noise(data.clone(), s.DepthSteroGrainsetup(stero_full_block_values=[]), [0])
    assert torch.equal(kept[:, 2:9, 3], data[:, 2:9, 3])


def test_full_block_values_composite_instead_of_erasing_each_other():
    # every pass covers the whole column with its value: the later pass blends over the earlier one, so the
    # last value of the ordering shows and nothing is left blank
    data = torch.full((1, 10, 5, 1), 0.05)
    cfg = s.StereoTooCloseGrainsetup(full_block_values=[1.0, 2.0], full_block_artifacts_prob=1.0,
                                     full_block_height_mean_std=(40.0, 0.0), full_block_width_mean_std=(20.0, 0.0))
    random.seed(4)
    order = random.sample([1.0, 2.0], 2)
    random.seed(4)
    out = g.stereo_too_close_noise(data, cfg, [0])
    assert (out[0, 1:-1, 1:-1] == order[-1]).all()


@pytest.mark.parametrize("seed", range(4))
def test_several_full_block_values_blend_in_drawn_order(seed):
    data = torch.full((2, 10, 8, 1), 0.05)
    data[1, :, 4:] = 1.0
    values = [3.0, 0.5, 1.25]
    cfg = s.StereoTooCloseGrainsetup(full_block_values=values, full_block_artifacts_prob=0.03,
                                     full_block_height_mean_std=(8.0, 2.0), full_block_width_mean_std=(3.0, 1.0),
                                     half_block_spark_prob=0.5)

    def reference(batch, cfg, env_ids):
        close = batch < cfg.close_threshold
        full = literal.recognize_top_down_too_close(close) & close
        half = ~literal.recognize_top_down_too_close(close) & close
        acc = torch.zeros_like(batch)
        for v in random.sample(cfg.full_block_values, len(cfg.full_block_values)):
            m = 1 - literal.add_depth_artifacts(torch.ones_like(batch), cfg.full_block_artifacts_prob,
                                                cfg.full_block_height_mean_std, cfg.full_block_width_mean_std, "cpu")
            acc = acc * (1 - m) + m * v
        batch[full] = acc[full]
        spark = (torch.rand(batch.shape[0], batch.shape[1] * batch.shape[2]).view(batch.shape) < 0.5).float()
        batch[half] = (spark * cfg.half_block_value)[half]
        return batch

    assert_same_run(seeded(g.stereo_too_close_noise, data.clone(), cfg, [0], seed=seed),
                    seeded(reference, data.clone(), cfg, [0], seed=seed))


@pytest.mark.parametrize("seed", range(3))
def test_too_close_noise_equals_the_literal_sequence(seed):
    data = stereo_batch()
    cfg = s.StereoTooCloseGrainsetup(full_block_values=[0.7], full_block_artifacts_prob=0.05,
                                     full_block_height_mean_std=(6.0, 2.0), half_block_spark_prob=0.3)
    ours = seeded(g.stereo_too_close_noise, data.clone(), cfg, [0], seed=seed)
    assert_same_run(ours, seeded(literal.stereo_too_close_noise, data.clone(), cfg, [0], seed=seed))


def test_too_close_draws_on_the_batchs_device_not_the_records():
    # a record left on another device (here one without storage) must not move the draws off the batch
    data = stereo_batch()
    cfg = dict(full_block_values=[0.7], full_block_artifacts_prob=0.05, full_block_height_mean_std=(6.0, 2.0),
               half_block_spark_prob=0.3)
    elsewhere = seeded(g.stereo_too_close_noise, data.clone(), s.StereoTooCloseGrainsetup(device="meta", **cfg), [0])
    assert_same_run(elsewhere, seeded(g.stereo_too_close_noise, data.clone(), s.StereoTooCloseGrainsetup(**cfg), [0]))
    assert not torch.equal(elsewhere[0], data)


@pytest.mark.parametrize("too_close, full", [(6, False), (7, True)])
def test_too_close_columns(too_close, full):
    mask = torch.zeros(1, 10, 2, 1, dtype=torch.bool)
    mask[0, :too_close, 0] = True
    assert g._recognize_top_down_too_close(mask).tolist() == [[[[full], [False]]]]
    data = torch.ones(1, 10, 2, 1)
    data[mask] = 0.0
    cfg = s.StereoTooCloseGrainsetup(close_threshold=0.5, full_block_values=[], half_block_spark_prob=1.0)
    out = g.stereo_too_close_noise(data, cfg, None)
    assert (out[0, :too_close, 0] == (0.0 if full else 30.0)).all()
    assert (out[0, too_close:, 0] == 1.0).all() and (out[0, :, 1] == 1.0).all()


def sky_batch():
    data = torch.rand(2, 12, 10, 1, generator=torch.Generator().manual_seed(7)) * 1.5
    data[:, :5] = INF
    data[:, 5:7, :4] = 5.0
    data[:, 8, 0] = INF  # far below a near pixel: does not see the sky
    data[0, :, 9, 0] = torch.tensor([INF, INF, 1.0, INF] + [1.0] * 8)
    return data


@pytest.mark.parametrize("seed", range(3))
def test_sky_noise_equals_the_literal_sequence(seed):
    cfg = s.DepthSkyArtifactGrainsetup(sky_artifacts_prob=0.05, sky_artifacts_height_mean_std=[4.0, 2.0],
                                       sky_artifacts_width_mean_std=[3.0, 2.0])
    ours = seeded(g.depth_sky_artifact_noise, sky_batch(), cfg, [0], seed=seed)
    assert_same_run(ours, seeded(literal.depth_sky_artifact_noise, sky_batch(), cfg, [0], seed=seed))


def test_sky_noise_touches_only_pixels_that_see_the_sky():
    cfg = s.DepthSkyArtifactGrainsetup(sky_artifacts_prob=1.0, sky_artifacts_values=[1.0],
                                       sky_artifacts_height_mean_std=[30.0, 0.0],
                                       sky_artifacts_width_mean_std=[30.0, 0.0])
    data = sky_batch()
    out = g.depth_sky_artifact_noise(data.clone(), cfg, [0])
    sky = torch.zeros_like(data, dtype=torch.bool)
    sky[:, :5] = True
    sky[:, 5:7, :4] = True
    sky[0, 2:, 9] = False
    assert torch.equal(out[~sky], data[~sky])
    inner = out[:, 1:5, 1:-1]
    assert (inner == 1.0).all()  # fully covered: exactly the layer's value
    assert torch.isinf(out[:, 0]).all()  # the top row is never covered
    empty = s.DepthSkyArtifactGrainsetup(sky_artifacts_values=[])
    assert torch.equal(g.depth_sky_artifact_noise(data.clone(), empty, [0]), data)


@pytest.mark.parametrize("fn, cfg", [
    (g.depth_stero_noise, s.DepthSteroGrainsetup()),
    (g.depth_sky_artifact_noise, s.DepthSkyArtifactGrainsetup()),
    (g.stereo_too_close_noise, s.StereoTooCloseGrainsetup()),
    (g.depth_artifact_noise, s.DepthArtifactGrainsetup()),
])
def test_blob_functions_need_four_axes_and_draw_nothing_otherwise(fn, cfg):
    torch.manual_seed(0)
    with pytest.raises(ValueError, match="values to unpack"):
        fn(torch.ones(2, 3, 4), cfg, [0])
    after = torch.randn(1)
    torch.manual_seed(0)
    assert torch.equal(torch.randn(1), after)
