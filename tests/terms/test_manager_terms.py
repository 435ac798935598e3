"""Observation, reward, termination and curriculum builders and the class that wraps a portable
term class for the platform's managers."""
import inspect
from types import SimpleNamespace

import pytest
import torch

terms = pytest.importorskip("orvo_engine_isaacsim.terms")

from isaaclab.managers import (CurriculumTermCfg, ManagerBase, ManagerTermBase, ObservationTermCfg,  # noqa: E402
                               RewardTermCfg, TerminationTermCfg)
from orvo_api.spec.mdp import (CurriculumTermSpec, NoiseSpec, ObservationTermSpec, RewardTermSpec,  # noqa: E402
                               TerminationTermSpec)

from tests.fixtures.term_fakes import RecordingCtx  # noqa: E402


def plain_term(env, gain):
    return gain


class Portable:
    """A portable class-based term; records what the wrapper hands it."""

    def __init__(self, cfg, env):
        self.cfg, self.env, self.calls, self.resets = cfg, env, [], []

    def __call__(self, env, gain, *, bias=0.0):
        self.calls.append((env, gain, bias))
        return ("result", gain + bias)

    def reset(self, env_ids=None):
        self.resets.append(env_ids)
        return "impl-reset"

    def extra(self):
        return "not reachable"


class PlatformTerm(ManagerTermBase):
    def __call__(self, env, gain):
        return gain


class NoReset:
    def __init__(self, cfg, env):
        pass

    def __call__(self, env):
        return None


class NumberReset(NoReset):
    reset = 3


BUILDS = {
    "observation": (lambda f: ObservationTermSpec(func=f, params={"gain": 2.0}, noise=NoiseSpec("uniform"),
                                                  scale=0.5, clip=(-1.0, 1.0), history_length=3),
                    "_observation", ObservationTermCfg),
    "reward": (lambda f: RewardTermSpec(func=f, params={"gain": 2.0}, weight=-0.5), "_reward", RewardTermCfg),
    "termination": (lambda f: TerminationTermSpec(func=f, params={"gain": 2.0}, time_out=True), "_termination",
                    TerminationTermCfg),
    "curriculum": (lambda f: CurriculumTermSpec(func=f, params={"gain": 2.0}), "_curriculum", CurriculumTermCfg),
}


def build(kind, func, ctx=None):
    make, builder, _ = BUILDS[kind]
    spec = make(func)
    ctx = ctx or RecordingCtx(spec.params)
    return getattr(terms, builder)(spec, ctx), spec, ctx


@pytest.mark.parametrize("kind", list(BUILDS))
def test_function_terms_pass_unchanged_with_the_terms_fields(kind):
    cfg, spec, ctx = build(kind, plain_term)
    assert type(cfg) is BUILDS[kind][2]
    assert cfg.func is plain_term
    assert cfg.params == {"gain": 2.0} and cfg.params is ctx.returned[0]
    expected = {
        "observation": lambda: dict(noise=("isaac-noise", spec.noise), scale=0.5, clip=(-1.0, 1.0), history_length=3),
        "reward": lambda: dict(weight=-0.5),
        "termination": lambda: dict(time_out=True),
        "curriculum": dict,
    }[kind]()
    assert {k: getattr(cfg, k) for k in expected} == expected
    assert ctx.ops() == (["params", "noise"] if kind == "observation" else ["params"])
    assert all(term is spec for op, term in ctx.calls if op == "params")


def test_observation_without_noise_passes_what_the_context_gives():
    spec = ObservationTermSpec(func=plain_term, params={"gain": 1.0})
    cfg = terms._observation(spec, RecordingCtx(spec.params))
    assert cfg.noise is None and cfg.scale is None and cfg.clip is None and cfg.history_length == 0


@pytest.mark.parametrize("kind, wraps_platform_class", [
    ("observation", True), ("reward", True), ("termination", True), ("curriculum", False)])
def test_which_classes_get_wrapped(kind, wraps_platform_class):
    portable, _, _ = build(kind, Portable)
    assert issubclass(portable.func, ManagerTermBase) and portable.func is not Portable
    platform, _, _ = build(kind, PlatformTerm)
    assert (platform.func is not PlatformTerm) == wraps_platform_class
    assert issubclass(platform.func, ManagerTermBase)


def test_wrapped_class_takes_the_portable_names_and_call_signature():
    wrapped = terms._as_isaac_manager_term(Portable)
    assert (wrapped.__name__, wrapped.__qualname__) == ("Portable", "Portable")
    assert wrapped.__module__ == "orvo_engine_isaacsim.terms"
    assert wrapped.__bases__ == (ManagerTermBase,)
    assert inspect.signature(wrapped.__call__) == inspect.signature(Portable.__call__)
    assert str(inspect.signature(wrapped.__call__)) == "(self, env, gain, *, bias=0.0)"
    # Each build makes its own class; nothing is cached.
    assert terms._as_isaac_manager_term(Portable) is not wrapped
    # A class defined in a function keeps its qualified name.
    def local():
        class Inner(NoReset):
            pass
        return Inner
    assert terms._as_isaac_manager_term(local()).__qualname__.endswith("local.<locals>.Inner")


def test_wrapped_instance_forwards_calls_and_hides_the_rest():
    wrapped = terms._as_isaac_manager_term(Portable)
    cfg, env = object(), SimpleNamespace(num_envs=2, device="cpu")
    term = wrapped(cfg=cfg, env=env)
    assert term.cfg is cfg and term._env is env             # the base constructor ran
    assert isinstance(term._impl, Portable) and (term._impl.cfg, term._impl.env) == (cfg, env)
    assert term(env, 2.0, bias=1.0) == ("result", 3.0)
    assert term._impl.calls == [(env, 2.0, 1.0)]
    assert str(inspect.signature(term)) == "(env, gain, *, bias=0.0)"
    with pytest.raises(AttributeError):
        term.extra
    with pytest.raises(TypeError):
        term(env)                                        # the implementation's own error passes through


def test_wrapped_reset_prefers_a_callable_implementation_reset(monkeypatch):
    base_calls = []
    monkeypatch.setattr(ManagerTermBase, "reset", lambda self, env_ids=None: base_calls.append(env_ids) or "base")
    env = SimpleNamespace(num_envs=2, device="cpu")

    term = terms._as_isaac_manager_term(Portable)(object(), env)
    one = torch.tensor([1])  # already an index tensor on the environment's device: passed on as it is
    assert term.reset() == "impl-reset" and term.reset(env_ids=one) == "impl-reset"
    assert term._impl.resets == [None, one] and base_calls == []

    for cls in (NoReset, NumberReset):
        term = terms._as_isaac_manager_term(cls)(object(), env)
        assert term.reset([0]) == "base"
    assert [ids.tolist() for ids in base_calls] == [[0], [0]]


@pytest.mark.parametrize("env_ids", [[2], [-1], [0.5]])
def test_wrapped_reset_refuses_bad_ids_before_the_implementation_sees_them(env_ids):
    term = terms._as_isaac_manager_term(Portable)(object(), SimpleNamespace(num_envs=2, device="cpu"))
    with pytest.raises((IndexError, TypeError), match="env_ids"):
        term.reset(env_ids)
    assert term._impl.resets == []


def test_failed_base_constructor_builds_no_implementation(monkeypatch):
    built = []

    class Recorded(NoReset):
        def __init__(self, cfg, env):
            built.append(cfg)

    def refuse(self, cfg, env):
        raise RuntimeError("base refused")

    monkeypatch.setattr(ManagerTermBase, "__init__", refuse)
    with pytest.raises(RuntimeError, match="base refused"):
        terms._as_isaac_manager_term(Recorded)(object(), None)
    assert built == []


def test_unreadable_call_signature_fails_before_a_class_is_made():
    class Opaque:
        __call__ = min  # a builtin without a signature

    with pytest.raises(ValueError, match="no signature found"):
        terms._as_isaac_manager_term(Opaque)


class _Resolver(ManagerBase):
    """Runs the platform's term check on each entry of a mapping config."""

    def __init__(self, cfg, env, min_argc):
        self.min_argc = min_argc
        super().__init__(cfg, env)

    def _prepare_terms(self):
        for name, term_cfg in self.cfg.items():
            self._resolve_common_term_cfg(name, term_cfg, min_argc=self.min_argc)


@pytest.mark.parametrize("kind, params, ok", [
    ("reward", {"gain": 1.0}, True),
    ("reward", {"gain": 1.0, "bias": 0.5}, True),
    ("reward", {}, False),
    ("reward", {"gain": 1.0, "unknown": 1}, False),
    ("observation", {"gain": 1.0}, True),
    ("termination", {"gain": 1.0}, True),
])
def test_platform_term_check_accepts_wrapped_classes(kind, params, ok):
    ctx = RecordingCtx(params)
    cfg, _, _ = build(kind, Portable, ctx)
    env = SimpleNamespace(num_envs=2, device="cpu", scene={})
    if not ok:
        with pytest.raises(ValueError, match="expects mandatory parameters"):
            _Resolver({"term": cfg}, env, min_argc=1)
        return
    _Resolver({"term": cfg}, env, min_argc=1)
    assert isinstance(cfg.func._impl, Portable) and cfg.func.cfg is cfg
    assert cfg.func(env, **cfg.params)[0] == "result"


def test_curriculum_wrapper_passes_the_curriculum_check():
    class Schedule:
        def __init__(self, cfg, env):
            self.seen = []

        def __call__(self, env, env_ids, rate):
            self.seen.append((env_ids, rate))
            return rate

    cfg = terms._curriculum(CurriculumTermSpec(func=Schedule, params={"rate": 0.1}), RecordingCtx({"rate": 0.1}))
    env = SimpleNamespace(num_envs=2, device="cpu", scene={})
    _Resolver({"term": cfg}, env, min_argc=2)
    assert cfg.func(env, [0], **cfg.params) == 0.1 and cfg.func._impl.seen == [([0], 0.1)]
