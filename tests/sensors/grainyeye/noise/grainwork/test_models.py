"""Stateful noise models over several calls with resets: identity base, sensor-dead and latency."""
import pytest
import torch

from orvo_engine_isaacsim.sensors.grainyeye.buffers import Lagqueue
from orvo_engine_isaacsim.sensors.grainyeye.noise import grainsetup as s, grainwork as g


def frames(value, n=1):
    return torch.full((n, 2, 3, 1), float(value))


def values(out):
    return out[:, 0, 0, 0].tolist()


def test_base_model_is_the_identity():
    model = g.ImageGrainwork(s.ImageGrainsetup())
    assert (model.num_envs, model.device) == (1, "cpu")
    data = frames(1.0)
    assert model(data, model.cfg, [0]) is data
    assert model.reset() is None and model.reset([0]) is None


def dead(probability, dead_frames, num_envs=1):
    cfg = s.SensorDeadGrainsetup(dead_probability=probability, dead_frames=dead_frames)
    return g.SensorDeadGrainwork(cfg, num_envs=num_envs, device="cpu")


def run_dead(model, calls, ids=(0,)):
    return [values(model(frames(k, len(ids)), model.cfg, list(ids)))[0] for k in calls]


def test_sensor_dead_repeats_the_last_good_frame():
    model = dead(1.0, 3)
    # calls 1-3 have no good frame yet, call 4 passes live, then three repeats, and so on
    assert run_dead(model, range(1, 13)) == [0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12]
    model.reset()
    assert model._remain_dead_frames.tolist() == [0.0]
    assert run_dead(model, [20, 21, 22, 23]) == [0, 0, 0, 23]


@pytest.mark.parametrize("probability, dead_frames", [(0.0, 3), (1.0, 0), (0.5, [0])])
def test_sensor_dead_never_dead_passes_a_copy(probability, dead_frames):
    model = dead(probability, dead_frames, num_envs=2)
    for k in range(5):
        data = torch.rand(2, 2, 3, 1)
        out = model(data, model.cfg, torch.tensor([1, 0]))
        assert torch.equal(out, data) and out.data_ptr() != data.data_ptr()
    assert model._remain_dead_frames.tolist() == [0.0, 0.0]


def test_sensor_dead_periods_come_from_the_list():
    torch.manual_seed(0)
    model = dead(1.0, [2, 5])
    outs = run_dead(model, range(1, 200))
    # each live frame k is repeated for exactly 2 or 5 calls after it
    lengths = []
    for k in range(1, 199):
        if outs[k - 1] == k:
            run = 0
            while k + run < len(outs) and outs[k + run] == k:
                run += 1
            if k + run < len(outs):
                lengths.append(run)
    assert set(lengths) == {2, 5}


def test_sensor_dead_subset_in_the_order_of_the_ids():
    model = dead(1.0, 2, num_envs=3)
    out = model(torch.stack([frames(1)[0], frames(2)[0]]), model.cfg, [2, 0])
    assert values(out) == [0, 0] and model._remain_dead_frames.tolist() == [2.0, 0.0, 2.0]
    model(frames(3, 2), model.cfg, [2, 0])
    out = model(torch.stack([frames(7)[0], frames(8)[0]]), model.cfg, [2, 0])
    assert values(out) == [7, 8] and model._data_buffer[:, 0, 0, 0].tolist() == [8, 0, 7]
    model.reset([2])
    assert model._data_buffer[:, 0, 0, 0].tolist() == [8, 0, 0]


def test_sensor_dead_reset_before_the_first_call():
    model = dead(0.5, 3, num_envs=2)
    model.reset([1])
    assert model._data_buffer is None and model._remain_dead_frames.tolist() == [0.0, 0.0]


def latency(num_envs=1, **cfg):
    return g.LatencyGrainwork(s.LatencyGrainsetup(**cfg), num_envs=num_envs, device="cpu")


def run_latency(model, calls, ids=(0,)):
    return [values(model(frames(k, len(ids)), model.cfg, list(ids))) for k in calls]


def test_constant_latency_at_the_history_length():
    model = latency(history_length=3, latency_steps=3)
    assert isinstance(model.delay_buffer, Lagqueue)
    assert [o[0] for o in run_latency(model, range(1, 8))] == [1, 1, 1, 1, 2, 3, 4]
    model.reset([0])
    assert [o[0] for o in run_latency(model, [10, 11, 12, 13, 14])] == [10, 10, 10, 10, 11]


def test_latency_zero_returns_each_frame_as_a_new_tensor():
    model = latency(latency_steps=0)
    data = torch.rand(1, 2, 3, 1)
    out = model(data, model.cfg, range(1))
    assert torch.equal(out, data) and out.data_ptr() != data.data_ptr()


@pytest.mark.parametrize("cfg, message", [
    (dict(latency_steps=6), "Latency steps 6 exceed the history length 5."),
    (dict(latency_steps=-1), "Latency steps -1 must not be negative."),
    (dict(latency_distribution="choice", latency_choices=[1, 7, 2]),
     "Latency choices [1, 7, 2] exceed the history length 5."),
    (dict(latency_distribution="choice", latency_choices=[1, -2]), "Latency choices [1, -2] must not be negative."),
    (dict(latency_distribution="choice", latency_choices=[]),
     "Latency choices [] are empty; the choice distribution needs a delay."),
    (dict(latency_distribution="choice", latency_choices_probabilities=[1.0]),
     "Latency choices probabilities [1.0] do not match the latency choices [1, 2, 3, 4, 5]."),
    (dict(latency_distribution="uniform", latency_range=(1, 6)), "Latency range (1, 6) is invalid."),
    (dict(latency_distribution="uniform", latency_range=(-1, 2)), "Latency range (-1, 2) is invalid."),
    (dict(latency_distribution="normal", latency_range=(3, 2)), "Latency range (3, 2) is invalid."),
    (dict(latency_distribution="gamma"),
     "Latency distribution 'gamma' is unknown; expected 'constant', 'uniform', 'normal' or 'choice'."),
])
def test_latency_settings_rejected_at_construction(cfg, message):
    with pytest.raises(RuntimeError) as err:
        latency(**cfg)
    assert str(err.value) == message


@pytest.mark.parametrize("cfg, allowed", [
    (dict(latency_distribution="uniform", latency_range=(2, 2)), {2}),
    (dict(latency_distribution="uniform", latency_range=(0, 5)), {0, 1, 2, 3, 4, 5}),
    (dict(latency_distribution="normal", latency_mean_std=(2.5, 0.0)), {2}),
    (dict(latency_distribution="normal", latency_mean_std=(9.0, 0.0), latency_range=(1, 4)), {4}),
    (dict(latency_distribution="normal", latency_mean_std=(3.0, 5.0), latency_range=(1, 4)), {1, 2, 3, 4}),
    (dict(latency_distribution="choice", latency_choices=[0, 3]), {0, 3}),
    (dict(latency_distribution="choice", latency_choices=[1, 2, 4], latency_choices_probabilities=[0.0, 1.0, 0.0]),
     {2}),
    (dict(latency_steps=4), {4}),
])
def test_drawn_delays(cfg, allowed):
    torch.manual_seed(0)
    model = latency(num_envs=400, **cfg)
    assert set(model.delay_buffer._time_lags.tolist()) == allowed


def test_batch_mismatch_changes_nothing():
    model = latency(num_envs=4)
    with pytest.raises(RuntimeError) as err:
        model(frames(1, 4), model.cfg, [0, 1, 2])
    assert str(err.value) == "Data batch shape 4 does not match the number of environments 3."
    assert model.env_step_counters.tolist() == [0, 0, 0, 0]


def test_every_n_steps_redraws_on_schedule():
    torch.manual_seed(0)
    model = latency(num_envs=2, sample_frequency="every_n_steps", sample_frequency_steps=50,
                    sample_frequency_steps_offset=0, latency_distribution="uniform", latency_range=(0, 5))
    redraws = []
    original = model._resample_delays

    def spy(env_ids):
        redraws.append((int(model.env_step_counters[0]), env_ids.tolist()))
        original(env_ids)

    model._resample_delays = spy
    for _ in range(120):
        model(frames(1, 2), model.cfg, [0, 1])
    assert redraws == [(50, [0, 1]), (100, [0, 1])]
    assert model.last_resample_steps.tolist() == [100, 100]
    model.reset([1])
    assert model.env_step_counters.tolist() == [120, 0] and redraws[-1] == (120, [1])


def test_every_n_steps_intervals_stay_in_range_and_at_least_one():
    torch.manual_seed(0)
    model = latency(num_envs=500, sample_frequency="every_n_steps", sample_frequency_steps=50)
    assert model.resample_intervals.dtype == torch.int64
    assert set(model.resample_intervals.tolist()) == set(range(45, 56))
    tight = latency(num_envs=200, sample_frequency="every_n_steps", sample_frequency_steps=0,
                    sample_frequency_steps_offset=3)
    assert tight.resample_intervals.min() == 1
    kept = model.resample_intervals.clone()
    model(frames(1, 3), model.cfg, [0, 1, 2])
    assert torch.equal(model.resample_intervals, kept)


@pytest.mark.parametrize("probability, redraw", [(0.0, False), (1.0, True)])
def test_random_with_probability(probability, redraw):
    model = latency(num_envs=3, sample_frequency="random_with_probability", sample_probability=probability)
    assert model._should_resample(torch.tensor([0, 2])).tolist() == [redraw, redraw]
    model(frames(1, 2), model.cfg, [2, 0])
    assert model.last_resample_steps.tolist() == ([1, 0, 1] if redraw else [0, 0, 0])


def test_reset_of_some_environments_leaves_the_others():
    torch.manual_seed(1)
    model = latency(num_envs=3, latency_distribution="uniform", latency_range=(1, 5), history_length=5)
    for k in range(6):
        model(frames(k, 3), model.cfg, [0, 1, 2])
    lags = model.delay_buffer._time_lags.clone()
    counts = model.delay_buffer._circular_buffer._num_pushes.clone()
    model.reset(torch.tensor([1]))
    assert model.env_step_counters.tolist() == [6, 0, 6]
    assert model.delay_buffer._time_lags[[0, 2]].tolist() == lags[[0, 2]].tolist()
    assert model.delay_buffer._circular_buffer._num_pushes.tolist() == [counts[0], 0, counts[2]]
    model.reset()
    assert model.env_step_counters.tolist() == [0, 0, 0]


def test_ids_as_list_and_tensor_behave_alike():
    outs = []
    for ids in ([2, 0], torch.tensor([2, 0]), (2, 0)):
        torch.manual_seed(5)
        model = latency(num_envs=3, latency_distribution="uniform", latency_range=(0, 3), history_length=3,
                        sample_frequency="random_with_probability", sample_probability=0.5)
        outs.append([values(model(frames(k, 2) + torch.tensor([0.0, 100.0]).view(2, 1, 1, 1), model.cfg, ids))
                     for k in range(8)])
    assert outs[0] == outs[1] == outs[2]


def model_state(model):
    """Every tensor a model keeps, its delay line's included."""
    tensors = {k: v for k, v in vars(model).items() if isinstance(v, torch.Tensor)}
    line = getattr(model, "delay_buffer", None)
    if line is not None:
        ring = line._circular_buffer
        tensors.update(lags=line._time_lags, pushes=ring._num_pushes, pointer=ring._pointer, frames=ring._buffer)
    return {k: v.clone() for k, v in tensors.items()}


# Environment ids that would silently pick other rows (a float truncated, a bool taken as a mask, a negative
# id counted from the end) or none at all; the models have environments 0 to 2.
BAD_ENV_IDS = [
    ([1.7], TypeError, "env_ids must be integer environment indices, got 1.7."),
    ([True], TypeError, "env_ids must be integer environment indices, got True."),
    ([-1], IndexError, "env_ids must name rows 0 to 2, got -1."),
    (torch.tensor([-1]), IndexError, "env_ids must name rows 0 to 2, got -1."),
    (torch.tensor([3]), IndexError, "env_ids must name rows 0 to 2, got 3."),
]


@pytest.mark.parametrize("ids, kind, message", BAD_ENV_IDS)
@pytest.mark.parametrize("make", [lambda: dead(1.0, 3, num_envs=3), lambda: latency(num_envs=3)],
                         ids=["sensor dead", "latency"])
def test_models_refuse_ids_of_no_environment_and_change_nothing(make, ids, kind, message):
    model = make()
    model(frames(1, 3), model.cfg, [0, 1, 2])
    before = model_state(model)
    for call in (lambda: model(frames(2, 1), model.cfg, ids), lambda: model.reset(ids)):
        with pytest.raises(kind) as err:
            call()
        assert str(err.value) == message
        after = model_state(model)
        assert all(torch.equal(before[k], after[k]) for k in before)
