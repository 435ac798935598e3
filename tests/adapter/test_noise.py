"""Portable observation noise turned into Isaac Lab's noise configurations."""
import sys

import pytest

from orvo_api.spec.mdp import NoiseSpec


@pytest.fixture
def ctx(adapter):
    return adapter.IsaacSimCompileCtx(engine="isaacsim", spec=None, resolution=None, profile={}, num_envs=2,
                                      device="cpu", strict=False)


def test_none_gives_none_without_importing_noise(ctx, monkeypatch):
    # A broken noise module would fail the call if it were imported.
    monkeypatch.setitem(sys.modules, "isaaclab.utils.noise", None)
    assert ctx.noise(None) is None
    assert ctx.noise(noise=None) is None


def test_uniform(ctx):
    from isaaclab.utils.noise import UniformNoiseCfg

    cfg = ctx.noise(NoiseSpec(kind="uniform", lo=-0.1, hi=0.1, operation="scale"))
    assert type(cfg) is UniformNoiseCfg
    assert (cfg.n_min, cfg.n_max, cfg.operation) == (-0.1, 0.1, "scale")


def test_gaussian_reads_mean_and_std(ctx):
    from isaaclab.utils.noise import GaussianNoiseCfg

    cfg = ctx.noise(NoiseSpec(kind="gaussian", lo=0.0, hi=0.05))
    assert type(cfg) is GaussianNoiseCfg
    assert (cfg.mean, cfg.std, cfg.operation) == (0.0, 0.05, "add")


@pytest.mark.parametrize("spec, fields", [
    (NoiseSpec(kind="uniform", lo=0.5, hi=-0.5), ("n_min", "n_max", 0.5, -0.5)),
    (NoiseSpec(kind="gaussian", lo=1.0, hi=-2.0), ("mean", "std", 1.0, -2.0)),
])
def test_values_reach_isaac_lab_unchecked(ctx, spec, fields):
    lo_name, hi_name, lo, hi = fields
    cfg = ctx.noise(spec)
    assert (getattr(cfg, lo_name), getattr(cfg, hi_name)) == (lo, hi)


def test_each_call_builds_a_new_configuration(ctx):
    spec = NoiseSpec(kind="uniform", lo=-1.0, hi=1.0)
    assert ctx.noise(spec) is not ctx.noise(spec)


@pytest.mark.parametrize("kind", ["Gaussian", "laplace", "", 3])
def test_unknown_kind_is_not_implemented(ctx, kind):
    with pytest.raises(NotImplementedError) as info:
        ctx.noise(NoiseSpec(kind=kind))
    assert str(info.value) == f"Isaac Sim has no noise model for kind {kind!r}."


def test_noise_module_is_imported_on_every_call_with_exact_keywords(ctx, fake_module, log):
    class Record:
        def __init__(self, name):
            self.name = name

        def __call__(self, **kwargs):
            log.calls.append((self.name, list(kwargs.items())))
            return self.name

    fake_module("isaaclab.utils.noise", UniformNoiseCfg=Record("uniform-1"), GaussianNoiseCfg=Record("gauss-1"))
    assert ctx.noise(NoiseSpec(kind="uniform", lo=-1, hi=2, operation="abs")) == "uniform-1"
    fake_module("isaaclab.utils.noise", UniformNoiseCfg=Record("uniform-2"), GaussianNoiseCfg=Record("gauss-2"))
    assert ctx.noise(NoiseSpec(kind="gaussian", lo=3, hi=4, operation="add")) == "gauss-2"
    assert log.calls == [
        ("uniform-1", [("n_min", -1), ("n_max", 2), ("operation", "abs")]),
        ("gauss-2", [("mean", 3), ("std", 4), ("operation", "add")]),
    ]


def test_noise_leaves_the_context_unchanged(ctx):
    before = dict(vars(ctx))
    ctx.noise(NoiseSpec(kind="uniform"))
    assert vars(ctx) == before
