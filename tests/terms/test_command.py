"""Portable command terms: the CommandTerm wrapper and its configuration class, made per build."""
import inspect
from types import SimpleNamespace

import pytest

terms = pytest.importorskip("orvo_engine_isaacsim.terms")
torch = pytest.importorskip("torch")

from isaaclab.managers import CommandTerm, CommandTermCfg  # noqa: E402
from orvo_api.spec.mdp import CommandTermSpec  # noqa: E402

from tests.fixtures.term_fakes import RecordingCtx  # noqa: E402

NUM_ENVS = 3
RANGE = (1.0, 2.0)


class Goal:
    """A portable command implementation; records what it is asked."""

    instances = []

    def __init__(self, *, env, params):
        self.env, self.params = env, params
        self.metrics = {"error": torch.zeros(env.num_envs)}
        self.command = torch.arange(env.num_envs, dtype=torch.float32)
        self.log = []
        self.note = "impl-only"
        Goal.instances.append(self)

    def _update_metrics(self):
        self.log.append("metrics")
        return "m"

    def _resample_command(self, env_ids):
        self.log.append(("resample", env_ids))
        return "r"

    def _update_command(self):
        self.log.append("update")
        return "u"


class GoalWithReset(Goal):
    def reset(self, env_ids=None):
        self.log.append(("reset", env_ids))
        return "impl-reset"


class GoalWithNumberReset(Goal):
    reset = 7


@pytest.fixture
def env():
    return SimpleNamespace(num_envs=NUM_ENVS, device="cpu")


def build(impl=Goal, params=None):
    params = {"resampling_time_range": RANGE} if params is None else params
    ctx = RecordingCtx(params)
    spec = CommandTermSpec(func=impl, params=params)
    return terms._portable_command(spec, ctx), ctx


def test_config_class_and_values():
    cfg, ctx = build()
    cls = type(cfg)
    assert cls.__name__ == "PortableCommandCfg" and issubclass(cls, CommandTermCfg)
    assert cfg.resampling_time_range is ctx.returned[0]["resampling_time_range"]
    assert cfg.debug_vis is False
    assert cls.__annotations__ == {"class_type": type}
    wrapped = cfg.class_type
    assert wrapped is cls.class_type
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__) == ("Goal", "Goal", "orvo_engine_isaacsim.terms")
    assert wrapped.__bases__ == (CommandTerm,)
    assert ctx.ops() == ["params"]


@pytest.mark.parametrize("value, expected", [(None, False), (1, True), ("on", True), (0, False), ("", False)])
def test_debug_vis_is_the_truth_of_the_parameter(value, expected):
    params = {"resampling_time_range": RANGE}
    if value is not None:
        params["debug_vis"] = value
    cfg, _ = build(params=params)
    assert cfg.debug_vis is expected


def test_missing_resampling_time_range_fails_before_anything_is_read():
    spec = SimpleNamespace(params={})  # not even a `func`
    with pytest.raises(ValueError) as err:
        terms._portable_command(spec, RecordingCtx({"debug_vis": True}))
    assert str(err.value) == "A portable command must declare resampling_time_range."


def test_each_build_makes_new_classes():
    first, _ = build()
    second, _ = build()
    assert type(first) is not type(second) and first.class_type is not second.class_type


def test_wrapper_builds_the_implementation_with_the_builds_mapping(env):
    params = {"resampling_time_range": RANGE, "debug_vis": 1, "speed": 2.0}
    cfg, ctx = build(params=params)
    one, two = cfg.class_type(cfg, env), cfg.class_type(cfg=cfg, env=env)
    resolved = ctx.returned[0]
    assert one._impl.params is resolved and two._impl.params is resolved
    assert resolved == params and one._impl.env is env
    assert one.cfg is cfg and one.num_envs == NUM_ENVS      # CommandTerm's constructor ran
    # metrics is the implementation's own mapping, so later entries show through.
    assert one.metrics is one._impl.metrics
    one._impl.metrics["late"] = torch.ones(NUM_ENVS)
    assert "late" in one.metrics


def test_wrapper_forwards_the_command_hooks(env):
    cfg, _ = build()
    term = cfg.class_type(cfg, env)
    assert term.command is term._impl.command
    term._impl.command = torch.zeros(NUM_ENVS)
    assert term.command is term._impl.command           # read on every access
    one = torch.tensor([1])  # already an index tensor on the environment's device: passed on as it is
    assert (term._update_metrics(), term._resample_command(one), term._update_command()) == ("m", "r", "u")
    assert term._impl.log == ["metrics", ("resample", one), "update"]
    # The platform drives the hooks through its own compute.
    term.compute(dt=10.0)
    assert term._impl.log[3] == "metrics" and term._impl.log[-1] == "update"
    assert term._impl.log[4][0] == "resample" and term._impl.log[4][1].tolist() == [0, 1, 2]


@pytest.mark.parametrize("hook", ["reset", "_resample_command"])
def test_command_hooks_refuse_bad_ids_before_the_implementation_sees_them(env, hook):
    cfg, _ = build(GoalWithReset)
    term = cfg.class_type(cfg, env)
    for bad in ([NUM_ENVS], [-1], [True]):
        with pytest.raises((IndexError, TypeError), match="env_ids"):
            getattr(term, hook)(bad)
    assert term._impl.log == []


def test_reset_prefers_a_callable_implementation_reset(env, monkeypatch):
    base_calls = []
    monkeypatch.setattr(CommandTerm, "reset", lambda self, env_ids=None: base_calls.append(env_ids) or {"base": 1})

    cfg, _ = build(GoalWithReset)
    term = cfg.class_type(cfg, env)
    two = torch.tensor([2])  # already an index tensor on the environment's device: passed on as it is
    assert term.reset() == "impl-reset" and term.reset(env_ids=two) == "impl-reset"
    assert term._impl.log == [("reset", None), ("reset", two)] and base_calls == []

    for impl in (Goal, GoalWithNumberReset):
        cfg, _ = build(impl)
        assert cfg.class_type(cfg, env).reset([0]) == {"base": 1}
    assert [ids.tolist() for ids in base_calls] == [[0], [0]]


def test_attribute_fallback_reads_the_implementation(env):
    cfg, _ = build()
    term = cfg.class_type(cfg, env)
    assert term.note == "impl-only"
    with pytest.raises(AttributeError, match="'Goal' object has no attribute 'nowhere'"):
        term.nowhere                                      # the implementation's own error


@pytest.mark.parametrize("impl_state", ["absent", "none"])
def test_attribute_fallback_without_implementation_names_the_attribute(impl_state):
    cfg, _ = build()
    term = object.__new__(cfg.class_type)
    if impl_state == "none":
        term.__dict__["_impl"] = None
    with pytest.raises(AttributeError) as err:
        term.anything
    assert str(err.value) == "anything" and err.value.args == ("anything",)
    # The property's failure falls back to __getattr__ for the property's own name.
    with pytest.raises(AttributeError, match="^command$"):
        term.command


def test_missing_attribute_while_the_base_constructor_runs_names_it(env, monkeypatch):
    from isaaclab.managers import ManagerTermBase

    seen = []

    def init_looking_around(self, cfg, env):
        try:
            self.missing_during_init
        except AttributeError as exc:
            seen.append(str(exc))
        ManagerTermBase.__init__(self, cfg, env)
        self.metrics = {}

    monkeypatch.setattr(CommandTerm, "__init__", init_looking_around)
    cfg, _ = build()
    term = cfg.class_type(cfg, env)
    assert seen == ["missing_during_init"]
    assert term.metrics is term._impl.metrics


def test_wrapper_signatures_are_inspectable():
    cfg, _ = build()
    cls = cfg.class_type
    got = {name: str(inspect.signature(getattr(cls, name))) for name in
           ("__init__", "_update_metrics", "_resample_command", "_update_command", "reset", "__getattr__")}
    assert got == {"__init__": "(self, cfg, env)", "_update_metrics": "(self)", "_resample_command": "(self, env_ids)",
                   "_update_command": "(self)", "reset": "(self, env_ids=None)", "__getattr__": "(self, name)"}
    assert [n for n in vars(cls) if not n.startswith("__") or n in ("__init__", "__getattr__")][:7] == [
        "__init__", "command", "_update_metrics", "_resample_command", "_update_command", "reset", "__getattr__"]
