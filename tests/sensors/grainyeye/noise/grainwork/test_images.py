"""Whole-image noise functions on small hand-made depth batches."""
import random

import pytest
import torch
import torch.nn.functional as F
import torchvision

from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s, grainwork as g

INF = float("inf")


def batch(rows, n=1):
    """(n, H, W, 1) from a nested list of image rows."""
    return torch.tensor(rows, dtype=torch.float32).unsqueeze(-1).repeat(n, 1, 1, 1).reshape(
        n, len(rows), len(rows[0]), 1)


@pytest.mark.parametrize("cfg, depths, expected", [
    (dict(), [10.0, 25.0, -1.0, 2.5, INF, -INF], [1.0, 1.0, 0.0, 0.25, 1.0, 0.0]),
    (dict(normalize=False), [10.0, 25.0, -1.0, 2.5, INF, -INF], [10.0, 10.0, 0.0, 2.5, 10.0, 0.0]),
    (dict(depth_range=(5.0, 1.0), normalize=False), [0.0, 3.0, 9.0], [1.0, 1.0, 1.0]),
    (dict(output_range=(1.0, 0.0)), [0.0, 10.0, 2.5], [1.0, 0.0, 0.75]),
    (dict(depth_range=(1.0, 3.0), output_range=(-1.0, 1.0)), [1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
])
def test_depth_normalization_values(cfg, depths, expected):
    data = batch([depths])
    out = g.depth_normalization(data, s.DepthNormalizationCfg(**cfg), [0])
    assert out.squeeze().tolist() == pytest.approx(expected)
    assert out.data_ptr() != data.data_ptr() and data.squeeze().tolist() == pytest.approx(depths)


@pytest.mark.parametrize("shape", [(2, 3, 4, 1), (2, 1, 3, 4), (2, 1, 4, 1), (1, 3, 4), (5,)])
def test_depth_normalization_keeps_every_layout(shape):
    data = torch.arange(torch.Size(shape).numel(), dtype=torch.float32).reshape(shape)
    out = g.depth_normalization(data, s.DepthNormalizationCfg(depth_range=(0.0, 4.0)), None)
    assert out.shape == data.shape
    assert torch.equal(out, data.clamp(0, 4) / 4)


@pytest.mark.parametrize("region, rows, cols", [
    ((0, 0, 0, 0), range(0, 8), range(0, 8)),
    ((2, 0, 0, 3), range(2, 8), range(0, 5)),
    ((1, 2, 3, 1), range(1, 6), range(3, 7)),
])
def test_crop_is_a_view_of_the_kept_pixels(region, rows, cols):
    data = torch.arange(2 * 8 * 8 * 2, dtype=torch.float32).reshape(2, 8, 8, 2)
    out = g.crop_and_resize(data, s.CropAndResizeCfg(crop_region=region), [0, 1])
    assert torch.equal(out, data[:, rows.start:rows.stop, cols.start:cols.stop])
    assert out.untyped_storage().data_ptr() == data.untyped_storage().data_ptr()


def test_crop_then_resize_is_bilinear_without_aligned_corners():
    data = torch.rand(2, 8, 10, 1)
    out = g.crop_and_resize(data, s.CropAndResizeCfg(crop_region=(1, 1, 2, 0), resize_shape=(4, 5)), [0, 1])
    expected = F.interpolate(data[:, 1:7, 2:].permute(0, 3, 1, 2), size=(4, 5), mode="bilinear",
                             align_corners=False).permute(0, 2, 3, 1)
    assert out.shape == (2, 4, 5, 1) and torch.equal(out, expected)


def test_blind_spots_blank_the_border_bands_of_a_copy():
    data = torch.ones(2, 4, 4, 3)
    out = g.blind_spot_noise(data, s.BlindSpotGrainsetup(crop_region=(1, 1, 1, 1)), [0, 1])
    expected = torch.zeros(2, 4, 4, 3)
    expected[:, 1:3, 1:3] = 1.0
    assert torch.equal(out, expected) and torch.equal(data, torch.ones(2, 4, 4, 3))
    same = g.blind_spot_noise(data, s.BlindSpotGrainsetup(), [0])
    assert torch.equal(same, data) and same.data_ptr() != data.data_ptr()


@pytest.mark.parametrize("kernel_size, sigma", [(1, 1.0), (3, 1.0), (5, 0.7)])
def test_gaussian_blur_matches_the_transform(kernel_size, sigma):
    data = torch.rand(2, 6, 7, 1)
    out = g.gaussian_blur_noise(data, s.GaussianBlurGrainsetup(kernel_size=kernel_size, sigma=sigma), [5])
    blur = torchvision.transforms.GaussianBlur(kernel_size=kernel_size, sigma=sigma)
    assert out.shape == data.shape
    assert torch.equal(out, blur(data.permute(0, 3, 1, 2)).permute(0, 2, 3, 1))
    if kernel_size == 1:
        assert torch.equal(out, data)


def test_gaussian_blur_passes_transform_errors():
    with pytest.raises(ValueError):
        g.gaussian_blur_noise(torch.rand(1, 4, 4, 1), s.GaussianBlurGrainsetup(kernel_size=2), [0])


@pytest.mark.parametrize("probability, applied", [(0.0, False), (1.0, True), (1.5, True)])
def test_random_gaussian_noise_draws_on_every_call(probability, applied):
    data = torch.rand(2, 3, 4, 1)
    cfg = s.RandomGaussianGrainsetup(probability=probability, noise_mean=0.5, noise_std=2.0)
    torch.manual_seed(3)
    random.seed(3)
    out = g.random_gaussian_noise(data, cfg, [0, 1])
    after_torch, after_host = torch.randn(1), random.random()
    torch.manual_seed(3)
    random.seed(3)
    noise = torch.randn(2, 3, 4, 1) * 2.0 + 0.5
    assert (random.random() < probability) == applied
    assert torch.equal(torch.randn(1), after_torch) and random.random() == after_host
    if applied:
        assert torch.equal(out, data + noise)
    else:
        assert out is data


def test_random_gaussian_noise_with_zero_deviation_shifts_by_the_mean():
    data = torch.rand(1, 2, 2, 1)
    out = g.random_gaussian_noise(data, s.RandomGaussianGrainsetup(probability=1.0, noise_mean=0.25, noise_std=0.0), [0])
    assert torch.allclose(out, data + 0.25)


@pytest.mark.parametrize("lo, hi, noisy", [
    (None, None, [True, True, True, True, True]),
    (1.0, 3.0, [False, True, True, True, False]),
    (0.0, None, [True, True, True, True, True]),
    (None, 2.0, [True, True, True, False, False]),
    (3.0, 1.0, [False, False, False, False, False]),
])
def test_range_based_noise_only_inside_the_closed_range(lo, hi, noisy):
    data = batch([[0.5, 1.0, 2.0, 3.0, 3.5]])
    cfg = s.RangeBasedGaussianGrainsetup(min_value=lo, max_value=hi, noise_std=1.0)
    torch.manual_seed(0)
    out = g.range_based_gaussian_noise(data, cfg, None)
    torch.manual_seed(0)
    noise = torch.randn(1, 1, 5, 1)
    expected = torch.where(torch.tensor(noisy).view(1, 1, 5, 1), data + noise, data)
    assert torch.equal(out, expected) and out.data_ptr() != data.data_ptr()


def test_range_based_noise_leaves_nan_out_of_a_bounded_range():
    data = batch([[float("nan"), 1.0]])
    out = g.range_based_gaussian_noise(data, s.RangeBasedGaussianGrainsetup(min_value=0.0, noise_std=0.0), [0])
    assert torch.isnan(out[0, 0, 0, 0]) and out[0, 0, 1, 0] == 1.0


@pytest.mark.parametrize("fn", [g.random_gaussian_noise, g.range_based_gaussian_noise])
def test_gaussian_noises_need_four_axes(fn):
    cfg = s.RandomGaussianGrainsetup() if fn is g.random_gaussian_noise else s.RangeBasedGaussianGrainsetup()
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        fn(torch.zeros(1, 2, 2), cfg, [0])


def contour(data, threshold=2.0, size=1):
    return g.depth_contour_noise(data, s.DepthContourGrainsetup(contour_threshold=threshold, maxpool_kernel_size=size),
                                 [0, 1, 2])


def test_contour_of_a_constant_image_clears_the_side_columns():
    data = torch.full((1, 4, 5, 1), 2.0)
    out = contour(data).squeeze()
    expected = torch.full((4, 5), 2.0)
    expected[:, 0] = expected[:, -1] = 0.0
    assert torch.equal(out, expected)
    assert torch.equal(data, torch.full((1, 4, 5, 1), 2.0))


@pytest.mark.parametrize("size, cleared", [(1, [2, 3]), (3, [1, 2, 3, 4])])
def test_contour_of_a_vertical_step(size, cleared):
    image = torch.ones(6, 8)
    image[:, 3:] = 3.0
    out = contour(image.view(1, 6, 8, 1), size=size).squeeze()
    inner = range(1, 6)  # away from the side columns, which the zero padding clears
    zeroed = [c for c in inner if bool((out[2:4, c] == 0).all())]
    assert zeroed == cleared


@pytest.mark.parametrize("threshold, cleared", [(2.0, False), (1.0, False), (0.9, True)])
def test_contour_of_a_horizontal_step_is_diagonal(threshold, cleared):
    image = torch.ones(6, 8)
    image[3:] = 3.0
    out = contour(image.view(1, 6, 8, 1), threshold=threshold).squeeze()
    # away from the borders: the rows beside the step, response 0.5 * 2 = 1.0 (exactly 1.0 keeps its depth)
    assert bool((out[2:4, 2:6] == 0).all()) == cleared
    assert bool((out[2:4, 2:6] == image[2:4, 2:6]).all()) != cleared


@pytest.mark.parametrize("shape", [(2, 5, 6, 1), (2, 5, 6), (2, 1, 5, 6)])
def test_contour_returns_the_arriving_layout(shape):
    data = torch.rand(shape) * 4
    out = contour(data, threshold=1.0)
    assert out.shape == data.shape
    reference = contour(data.reshape(2, 5, 6, 1), threshold=1.0).reshape(shape)
    assert torch.equal(out, reference)


@pytest.mark.parametrize("fn, cfg", [
    (g.depth_normalization, s.DepthNormalizationCfg()),
    (g.blind_spot_noise, s.BlindSpotGrainsetup(crop_region=(1, 0, 0, 1))),
    (g.depth_contour_noise, s.DepthContourGrainsetup()),
    (g.gaussian_blur_noise, s.GaussianBlurGrainsetup()),
])
def test_env_ids_change_nothing(fn, cfg):
    data = torch.rand(3, 5, 6, 1) * 5
    assert torch.equal(fn(data, cfg, [0]), fn(data, cfg, torch.tensor([7, 1, 2, 9])))


# Images of an element type a noise function cannot work on are refused up front, naming the argument, its
# dtype and what the function takes; every image it worked on before still passes.
FLOATING = "a floating-point tensor"
TYPE_CASES = [
    # (function, record, refused dtype, what it takes, an accepted dtype)
    (g.depth_contour_noise, s.DepthContourGrainsetup(), torch.float64, "a torch.float32 tensor", torch.float32),
    (g.depth_contour_noise, s.DepthContourGrainsetup(), torch.int64, "a torch.float32 tensor", torch.float32),
    (g.crop_and_resize, s.CropAndResizeCfg(resize_shape=(3, 3)), torch.int32,
     "a floating-point or torch.uint8 tensor", torch.uint8),
    (g.depth_stero_noise, s.DepthSteroGrainsetup(), torch.int64, FLOATING, torch.float64),
    (g.depth_sky_artifact_noise, s.DepthSkyArtifactGrainsetup(sky_artifacts_prob=0.5), torch.int32, FLOATING,
     torch.float16),
    (g.stereo_too_close_noise, s.StereoTooCloseGrainsetup(full_block_artifacts_prob=0.5), torch.uint8, FLOATING,
     torch.bfloat16),
    (g.depth_normalization, s.DepthNormalizationCfg(), torch.complex64, "a tensor of real numbers", torch.int64),
    (g.range_based_gaussian_noise, s.RangeBasedGaussianGrainsetup(min_value=1.0), torch.complex64,
     "a tensor of real numbers", torch.int16),
    (g.depth_artifact_noise, s.DepthArtifactGrainsetup(artifacts_prob=0.5), torch.complex64,
     "a tensor of real numbers", torch.int64),
]


@pytest.mark.parametrize("fn, cfg, refused, takes, accepted", TYPE_CASES)
def test_images_of_an_unworkable_dtype_are_refused_by_name(fn, cfg, refused, takes, accepted):
    depth = torch.rand(2, 6, 5, 1) * 4
    depth[:, :4, 1] = 0.05  # too close, in a mostly too-close column
    with pytest.raises(TypeError) as err:
        fn(depth.to(refused), cfg, [0, 1])
    assert str(err.value) == f"{fn.__name__}() argument 'data' must be {takes}, got a tensor of {refused}."
    assert fn(depth.to(accepted), cfg, [0, 1]).shape[0] == 2


@pytest.mark.parametrize("noise", [
    lambda d: g.crop_and_resize(d, s.CropAndResizeCfg(crop_region=(1, 0, 0, 1)), [0]),
    lambda d: g.blind_spot_noise(d, s.BlindSpotGrainsetup(crop_region=(1, 0, 0, 1)), [0]),
    lambda d: g.gaussian_blur_noise(d, s.GaussianBlurGrainsetup(), [0]),
    lambda d: g.random_gaussian_noise(d, s.RandomGaussianGrainsetup(probability=1.0), [0]),
    lambda d: g._add_depth_artifacts(d, 0.5, [2.0, 1.0], [2.0, 1.0], "cpu"),
], ids=["crop", "blind spots", "blur", "gaussian", "blobs"])
def test_functions_that_work_on_integer_images_still_take_them(noise):
    assert noise(torch.arange(1, 61).reshape(2, 6, 5, 1)).shape[0] == 2
