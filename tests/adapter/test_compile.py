"""The task compilation pipeline: its ordered steps, what each step receives, and the environment
and agent factories. The platform, the framework and the term registry are the stand-ins; the
monitor builder and the environment class factory are fakes injected through sys.modules, so the
pipeline is seen exactly as it calls them."""
import sys
import types

import pytest

from tests.fixtures.tiny_task import ASSET_ID, tiny_task


@pytest.fixture(autouse=True)
def _entity_binding():
    from orvo_engine_isaacsim import plugin

    plugin.register()  # the framework builds selectors through the plugin's entity binding


def spy(log, name, fn):
    def call(*args, **kwargs):
        log.calls.append((name, args, kwargs))
        return fn(*args, **kwargs)

    return call


class FakeEnvBase:
    """What the fake `wrap` hands back: records every instantiation."""

    instances = []

    def __init__(self, *, cfg):
        self.cfg = cfg
        self.scene = types.SimpleNamespace(name="scene")
        FakeEnvBase.instances.append(self)


class FakeProvider:
    def __init__(self, env):
        self.env = env

    def capture(self):
        return {}

    def restore(self, tree):
        pass


@pytest.fixture
def fakes(fake_module, log, monkeypatch):
    """Fake watchboard, env and lifecycle modules; returns the fake `wrap`'s made classes."""
    made = []

    def wrap(base_cls):
        cls = type("ManagerBasedRLEnv", (FakeEnvBase,), {})
        made.append((base_cls, cls))
        return cls

    FakeEnvBase.instances = []
    fake_module("orvo_engine_isaacsim.watchboard", build_monitor_cfg=spy(log, "build_monitor_cfg", lambda e, c: {"m": e}))
    fake_module("orvo_engine_isaacsim.env",
                QuillonManagerBasedRLEnv=types.SimpleNamespace(wrap=spy(log, "wrap", wrap)))
    fake_module("orvo_engine_isaacsim.lifecycle", IsaacSimSnapshotProvider=FakeProvider)
    return made


@pytest.fixture
def traced(adapter, Adapter, fakes, log, monkeypatch):
    """Every operation compile calls, recorded in `log` (and still done)."""
    import isaaclab.envs
    import isaaclab.sim
    import orvo_engine.lifecycle.runtime as runtime
    from orvo_api.spec.task import TaskSpec
    from orvo_engine.base import Resolution

    monkeypatch.setattr(TaskSpec, "validate_for_engine", spy(log, "validate_for_engine", TaskSpec.validate_for_engine))
    for name in ("_validate_observation_term_names", "_validate_scene_names", "_validate_reward_scaling",
                 "Resolution", "IsaacSimCompileCtx", "compile_mdp", "build_scene", "_configure_sim_contact_budget",
                 "_configure_sim_physics", "_observation_groups", "_container", "_rewards", "CompiledTask"):
        monkeypatch.setattr(adapter, name, spy(log, name, getattr(adapter, name)))
    monkeypatch.setattr(Adapter, "profile", spy(log, "profile", Adapter.profile))
    monkeypatch.setattr(runtime, "lifecycle_manifest", spy(log, "lifecycle_manifest", runtime.lifecycle_manifest))
    monkeypatch.setattr(isaaclab.sim, "SimulationCfg", spy(log, "SimulationCfg", isaaclab.sim.SimulationCfg))
    monkeypatch.setattr(isaaclab.envs, "ManagerBasedRLEnvCfg",
                        spy(log, "ManagerBasedRLEnvCfg", isaaclab.envs.ManagerBasedRLEnvCfg))
    monkeypatch.setattr(Resolution, "capture_plugin_provenance",
                        spy(log, "capture_plugin_provenance", Resolution.capture_plugin_provenance))
    return log


def _calls(log, name):
    return [(args, kwargs) for n, args, kwargs in log.calls if n == name]


# The orders the pipeline promises (each step's input exists when it runs); any other order of its
# calls is its own business.
PROMISED_ORDER = [
    ("validate_for_engine", "_validate_observation_term_names"),
    ("_validate_observation_term_names", "_validate_scene_names"),
    ("_validate_scene_names", "_validate_reward_scaling"),
    ("_validate_reward_scaling", "profile"),
    ("profile", "Resolution"),
    ("lifecycle_manifest", "IsaacSimCompileCtx"),
    ("compile_mdp", "build_scene"),
    ("_configure_sim_contact_budget", "_configure_sim_physics"),
    ("_observation_groups", "_rewards"),
    ("ManagerBasedRLEnvCfg", "build_monitor_cfg"),
    ("wrap", "capture_plugin_provenance"),
    ("capture_plugin_provenance", "CompiledTask"),
]


def test_compile_runs_its_steps_in_order_and_shares_one_profile(Adapter, traced, fakes):
    from isaaclab.envs import ManagerBasedRLEnv

    spec = tiny_task(engine_extras={"isaacsim": {"zeta": 1, "alpha": 2}})
    task = Adapter().compile(spec, num_envs=4, device="cpu")

    order = [name for name, _, _ in traced.calls]
    for earlier, later in PROMISED_ORDER:
        assert order.index(earlier) < order.index(later), (earlier, later)

    (_, resolution_kw), = _calls(traced, "Resolution")
    profile = resolution_kw["profile"]
    assert resolution_kw == dict(engine="isaacsim", task_id="tiny-track-v0", profile=profile,
                                 engine_extras_used=("alpha", "zeta"), strict=False)
    (_, ctx_kw), = _calls(traced, "IsaacSimCompileCtx")
    assert list(ctx_kw) == ["engine", "spec", "resolution", "profile", "num_envs", "device", "strict"]
    assert ctx_kw["profile"] is profile and ctx_kw["spec"] is spec and ctx_kw["strict"] is False
    assert ctx_kw["resolution"].lifecycle.task_id == "tiny-track-v0"   # manifest set before the context
    (mdp_args, _), = _calls(traced, "compile_mdp")
    assert mdp_args[0] is spec.mdp and type(mdp_args[1]).__name__ == "IsaacSimCompileCtx"
    assert mdp_args[2] is sys.modules["orvo_engine_isaacsim.adapter"].TERMS
    (scene_args, scene_kw), = _calls(traced, "build_scene")
    assert scene_args == (spec.scene, spec.robot, profile) and scene_args[2] is profile
    assert scene_kw == {"num_envs": 4, "sensor_period": spec.sim.physics_dt}
    (_, sim_kw), = _calls(traced, "SimulationCfg")
    assert sim_kw == {"dt": 0.005, "render_interval": 4, "device": "cpu"}
    (budget_args, _), = _calls(traced, "_configure_sim_contact_budget")
    sim = task.env_cfg.sim
    assert budget_args[0] is sim and budget_args[1] is profile and budget_args[2] == "plane"
    assert budget_args[3] is task.env_cfg.scene.terrain.physics_material
    (physics_args, _), = _calls(traced, "_configure_sim_physics")
    assert physics_args[0] is sim and physics_args[1] is profile
    (_, rewards_kw), = _calls(traced, "_rewards")
    assert rewards_kw == {"manager": "single"}
    (_, cfg_kw), = _calls(traced, "ManagerBasedRLEnvCfg")
    assert list(cfg_kw) == ["scene", "observations", "actions", "rewards", "terminations", "events", "commands",
                            "curriculum", "decimation", "episode_length_s", "is_finite_horizon", "sim"]
    assert (cfg_kw["decimation"], cfg_kw["episode_length_s"], cfg_kw["is_finite_horizon"]) == (4, 1.0, False)
    (monitor_args, _), = _calls(traced, "build_monitor_cfg")
    assert monitor_args[0] == {} and monitor_args[1] is mdp_args[1]
    assert task.env_cfg.monitors == {"m": {}}
    (wrap_args, _), = _calls(traced, "wrap")
    assert wrap_args == (ManagerBasedRLEnv,)
    (_, provenance_kw), = _calls(traced, "capture_plugin_provenance")
    assert provenance_kw == {"asset_ids": (ASSET_ID,)}
    (_, task_kw), = _calls(traced, "CompiledTask")
    assert list(task_kw) == ["env_cls", "env_cfg", "resolution", "agent_factory", "env_factory"]
    assert task.env_cls is fakes[0][1] and task.resolution.profile is profile
    assert FakeEnvBase.instances == []   # compile never creates an environment


def test_monitor_entries_and_extras_keys_come_from_the_engine_extras(Adapter, traced):
    monitors = {"b": {"kind": "X"}, "a": {"kind": "Y"}}
    spec = tiny_task(engine_extras={"isaacsim": {"zeta": 0}, "other": {"q": 1}}, monitors=monitors)
    task = Adapter().compile(spec, num_envs=2, device="cpu", strict=True)
    assert task.resolution.engine_extras_used == ("monitors", "zeta") and task.resolution.strict is True
    (monitor_args, _), = _calls(traced, "build_monitor_cfg")
    assert monitor_args[0] == monitors and monitor_args[1].strict is True


def test_task_without_schemas_records_empty_provenance(Adapter, traced):
    Adapter().compile(tiny_task(articulation_schemas=()), num_envs=2, device="cpu")
    assert _calls(traced, "capture_plugin_provenance")[0][1] == {"asset_ids": ()}


def test_multi_reward_choice_reaches_the_section_builder(Adapter, traced):
    from orvo_engine_isaacsim.payoffdesk_cfg import MultiRewardCfg

    task = Adapter().compile(tiny_task(profile={"payoffdesk": "multi"}), num_envs=2, device="cpu")
    assert _calls(traced, "_rewards")[0][1] == {"manager": "multi"}
    assert isinstance(task.env_cfg.rewards, MultiRewardCfg)
    assert list(vars(task.env_cfg.rewards)) == ["task", "regularization"]


@pytest.mark.parametrize("choice", ["Multi", "", None])
def test_unknown_reward_manager_ends_compile(Adapter, fakes, choice):
    with pytest.raises(ValueError) as info:
        Adapter().compile(tiny_task(profile={"payoffdesk": choice}), num_envs=2, device="cpu")
    assert str(info.value) == f"Unknown Isaac reward manager {choice!r}."


@pytest.mark.parametrize("knobs", [
    dict(scale_rewards_by_dt=False),
    dict(reserved_obs_term="history_length"),
    dict(physics_dt=0.0),                      # rejected by the task's own engine validation
], ids=["reward-scaling", "reserved-term", "task-validation"])
def test_rejected_task_stops_before_profile_and_platform(Adapter, traced, monkeypatch, knobs):
    # An import of the platform's environment module would now fail with an import error.
    monkeypatch.setitem(sys.modules, "isaaclab.envs", None)
    with pytest.raises(ValueError):
        Adapter().compile(tiny_task(**knobs), num_envs=2, device="cpu")
    assert "profile" not in [name for name, _, _ in traced.calls]


@pytest.mark.parametrize("call", [
    lambda A, spec: A().compile(spec, device="cpu"),
    lambda A, spec: A().compile(spec, num_envs=2),
    lambda A, spec: A().compile(spec, 2, "cpu"),
], ids=["no-num_envs", "no-device", "positional"])
def test_num_envs_and_device_are_required_keywords(Adapter, traced, call):
    with pytest.raises(TypeError):
        call(Adapter, tiny_task())
    assert traced.calls == []


def test_missing_compiled_section_is_a_key_error(adapter, Adapter, fakes, monkeypatch):
    real = adapter.compile_mdp

    def lacking_curriculum(*args):
        sections = real(*args)
        del sections["curriculum"]
        return sections

    monkeypatch.setattr(adapter, "compile_mdp", lacking_curriculum)
    with pytest.raises(KeyError, match="curriculum"):
        Adapter().compile(tiny_task(), num_envs=2, device="cpu")


def test_environment_factory_makes_a_new_environment_per_call(Adapter, fakes, log, monkeypatch):
    import orvo_engine.lifecycle as lifecycle
    import orvo_engine.motion_reference as motion_reference

    monkeypatch.setattr(motion_reference, "bind_motion_reference_origins",
                        spy(log, "bind", lambda scene, refs: ()))
    monkeypatch.setattr(lifecycle, "attach_lifecycle", spy(log, "attach", lifecycle.attach_lifecycle))
    spec = tiny_task()
    task = Adapter().compile(spec, num_envs=2, device="cpu")
    log.calls.clear()

    first, second = task.env_factory(), task.env_factory()
    # each environment runs on its own copy, so term instances the platform writes back stay its own
    assert first is not second and len({id(first.cfg), id(second.cfg), id(task.env_cfg)}) == 3
    assert first.cfg == second.cfg == task.env_cfg
    assert [n for n, _, _ in log.calls] == ["bind", "attach", "bind", "attach"]
    bind_args, attach_call = log.calls[0][1], log.calls[1]
    assert bind_args[0] is first.scene and bind_args[1] is spec.scene.motion_references
    assert attach_call[1] == (first, spec) and attach_call[2] == {"engine": "isaacsim"}
    for env in (first, second):
        assert isinstance(env.lifecycle.provider, FakeProvider) and env.lifecycle.provider.env is env
    assert first.lifecycle is not second.lifecycle
    assert first.lifecycle.provider is not second.lifecycle.provider


@pytest.mark.parametrize("num_envs", [0, -3, 2.0, True, "4", None])
def test_compile_refuses_a_count_that_is_not_a_positive_integer(Adapter, fakes, num_envs):
    with pytest.raises(ValueError) as info:
        Adapter().compile(tiny_task(), num_envs=num_envs, device="cpu")
    assert str(info.value) == f"compile() num_envs must be a positive integer, got {num_envs!r}."
    assert FakeEnvBase.instances == []


def test_environment_factory_leaves_a_failed_environment_to_the_caller(Adapter, fakes, monkeypatch):
    import orvo_engine.motion_reference as motion_reference

    def failing(scene, refs):
        raise LookupError("no such sensor")

    monkeypatch.setattr(motion_reference, "bind_motion_reference_origins", failing)
    task = Adapter().compile(tiny_task(), num_envs=2, device="cpu")
    with pytest.raises(LookupError, match="no such sensor"):
        task.env_factory()
    (env,) = FakeEnvBase.instances
    assert not hasattr(env, "lifecycle")


def test_agent_factory_resolves_afresh_with_the_engine_overrides(Adapter, fakes, monkeypatch):
    from orvo_api.spec.task import AgentSpec

    spec = tiny_task(agent_overrides={"num_steps": 48})
    task = Adapter().compile(spec, num_envs=2, device="cpu")
    resolved = []
    monkeypatch.setattr(AgentSpec, "resolve", lambda self: resolved.append(1) or (lambda **kw: kw))
    assert task.agent_factory() == {"learning_rate": 1e-3, "num_steps": 48}
    assert task.agent_factory() is not task.agent_factory()
    assert len(resolved) == 3

    monkeypatch.setattr(AgentSpec, "resolved_overrides", lambda self, engine: None)
    with pytest.raises(TypeError, match="must be a mapping"):
        task.agent_factory()
