"""Noise configuration records: defaults, default terms, fresh lists per instance."""
import dataclasses

import pytest
from isaaclab.utils.noise import NoiseCfg

from orvo_engine_isaacsim.sensors.grainyeye.noise import ImageGrainsetup, grainsetup as s, grainwork as g

DEFAULTS = {
    "ImageGrainsetup": (g.ImageGrainwork, {}),
    "DepthContourGrainsetup": (g.depth_contour_noise, {"contour_threshold": 2.0, "maxpool_kernel_size": 1}),
    "DepthArtifactGrainsetup": (g.depth_artifact_noise, {
        "artifacts_prob": 0.0001, "artifacts_height_mean_std": [2.0, 0.5], "artifacts_width_mean_std": [2.0, 0.5],
        "noise_value": 0.0}),
    "DepthSteroGrainsetup": (g.depth_stero_noise, {
        "stero_far_distance": 2.0, "stero_min_distance": 0.12, "stero_far_noise_std": 0.08,
        "stero_near_noise_std": 0.02, "stero_full_block_artifacts_prob": 0.001,
        "stero_full_block_values": [0.0, 0.25, 0.5, 1.0, 3.0], "stero_full_block_height_mean_std": [62.0, 1.5],
        "stero_full_block_width_mean_std": [3.0, 0.01], "stero_half_block_spark_prob": 0.02,
        "stero_half_block_value": 3000}),
    "DepthSkyArtifactGrainsetup": (g.depth_sky_artifact_noise, {
        "sky_artifacts_prob": 0.0001, "sky_artifacts_far_distance": 2.0,
        "sky_artifacts_values": [0.6, 1.0, 1.2, 1.5, 1.8], "sky_artifacts_height_mean_std": [2.0, 3.2],
        "sky_artifacts_width_mean_std": [2.0, 3.2]}),
    "LatencyGrainsetup": (g.LatencyGrainwork, {
        "history_length": 5, "sample_frequency": None, "sample_frequency_steps": 50,
        "sample_frequency_steps_offset": 5, "sample_probability": 0.1, "latency_distribution": "constant",
        "latency_range": (1, 5), "latency_mean_std": (3.0, 1.0), "latency_choices": [1, 2, 3, 4, 5],
        "latency_choices_probabilities": None, "latency_steps": 5}),
    "DepthNormalizationCfg": (g.depth_normalization, {
        "depth_range": (0.0, 10.0), "normalize": True, "output_range": (0.0, 1.0)}),
    "CropAndResizeCfg": (g.crop_and_resize, {"crop_region": (0, 0, 0, 0), "resize_shape": None}),
    "BlindSpotGrainsetup": (g.blind_spot_noise, {"crop_region": (0, 0, 0, 0)}),
    "GaussianBlurGrainsetup": (g.gaussian_blur_noise, {"kernel_size": 3, "sigma": 1.0}),
    "RandomGaussianGrainsetup": (g.random_gaussian_noise, {"probability": 0.1, "noise_mean": 0.0, "noise_std": 1.0}),
    "RangeBasedGaussianGrainsetup": (g.range_based_gaussian_noise, {
        "min_value": None, "max_value": None, "noise_std": 1.0}),
    "StereoTooCloseGrainsetup": (g.stereo_too_close_noise, {
        "close_threshold": 0.12, "full_block_height_mean_std": (62.0, 1.5), "full_block_width_mean_std": (3.0, 0.01),
        "full_block_values": [0.0, 0.25, 0.5, 1.0, 3.0], "full_block_artifacts_prob": 0.008,
        "half_block_height_mean_std": (2.0, 3.2), "half_block_width_mean_std": (2.0, 3.2), "half_block_value": 30.0,
        "half_block_spark_prob": 0.02}),
    "SensorDeadGrainsetup": (g.SensorDeadGrainwork, {"dead_probability": 0.01, "dead_frames": 90}),
}


@pytest.mark.parametrize("name", DEFAULTS)
def test_defaults_exact_and_in_declaration_order(name):
    func, own = DEFAULTS[name]
    cls = getattr(s, name)
    record = cls()
    assert isinstance(record, ImageGrainsetup) and isinstance(record, NoiseCfg)
    assert cls is ImageGrainsetup or cls.__bases__ == (ImageGrainsetup,)
    assert record.func is func and record.device == "cpu"
    names = [f.name for f in dataclasses.fields(record)]
    assert names[-len(own):] == list(own) if own else True
    for field, value in own.items():
        got = getattr(record, field)
        assert got == value and type(got) is type(value), field
        if isinstance(value, (list, tuple)):
            assert [type(v) for v in got] == [type(v) for v in value], field


def test_every_list_default_is_fresh_per_instance():
    for name in DEFAULTS:
        cls = getattr(s, name)
        a, b = cls(), cls()
        for f in dataclasses.fields(a):
            if isinstance(getattr(a, f.name), list):
                getattr(a, f.name).append(99)
                assert 99 not in getattr(b, f.name) and 99 not in getattr(cls(), f.name), (name, f.name)


def test_fields_given_by_name():
    record = s.LatencyGrainsetup(history_length=10, device="meta")
    assert record.latency_range == (1, 5) and record.device == "meta"
    assert s.SensorDeadGrainsetup(dead_frames=[2, 5]).dead_frames == [2, 5]
    blur = s.GaussianBlurGrainsetup(func="mod:attr")
    assert blur.func == "mod:attr"
