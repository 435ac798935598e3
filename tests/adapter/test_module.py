"""What loading the adapter module brings in, and the surface it exposes."""
import inspect
import sys
from pathlib import Path

import pytest

from tests.adapter.conftest import TERMS_PRELUDE as _TERMS
from tests.fixtures.imports import load_report
from tests.fixtures.terrain_plugin import registered  # noqa: F401 (fixture)

pytestmark = pytest.mark.usefixtures("adapter")

LOAD_TIME_NAMES = {
    "argparse": ("argparse", None),
    "Mapping": ("collections.abc", "Mapping"),
    "SimpleNamespace": ("types", "SimpleNamespace"),
    "Any": ("typing", "Any"),
    "CapabilitySet": ("orvo_api.spec.capability", "CapabilitySet"),
    "NoiseSpec": ("orvo_api.spec.mdp", "NoiseSpec"),
    "TaskSpec": ("orvo_api.spec.task", "TaskSpec"),
    "CompiledTask": ("orvo_engine.base", "CompiledTask"),
    "Resolution": ("orvo_engine.base", "Resolution"),
    "require_supported_version": ("orvo_engine.base", "require_supported_version"),
    "CompileCtx": ("orvo_engine.compile", "CompileCtx"),
    "compile_mdp": ("orvo_engine.compile", "compile_mdp"),
    "contract_report": ("orvo_engine.compile", "contract_report"),
    "flatten_reward_groups": ("orvo_engine.compile", "flatten_reward_groups"),
    "observation_group_settings": ("orvo_engine.compile", "observation_group_settings"),
    "PROFILE_DEFAULTS": ("orvo_engine_isaacsim.scene", "PROFILE_DEFAULTS"),
    "build_scene": ("orvo_engine_isaacsim.scene", "build_scene"),
}

ROOT = Path(__file__).resolve().parents[2]
TERMS_PRELUDE = f"import sys; sys.path.insert(0, {str(ROOT)!r})\n" + _TERMS

# Every operation that must work before boot, called once right after the load.
PRE_BOOT_CALLS = """
import orvo_engine_isaacsim.adapter as m
from tests.fixtures.tiny_task import tiny_task
a = m.IsaacSimAdapter()
task = tiny_task()
a.capabilities(); a.profile(task)
m._validate_observation_term_names(task); m._validate_scene_names(task); m._validate_reward_scaling(task)
ctx = m.IsaacSimCompileCtx(engine="isaacsim", spec=task, resolution=None, profile={}, num_envs=1, device="cpu")
assert ctx.noise(None) is None
import orvo_engine_isaacsim.facade as f
assert f.IsaacSimAdapter is m.IsaacSimAdapter
"""


def test_adapter_loads_and_answers_without_simulator_or_torch():
    report = load_report("orvo_engine_isaacsim.adapter", prelude=TERMS_PRELUDE,
                         after=f"exec({PRE_BOOT_CALLS!r})")
    assert report["error"] is None
    assert report["platform"] == []
    # No extension module but the term registry (which brings its event terms).
    assert set(report["extension_modules"]) <= {"orvo_engine_isaacsim.terms", "orvo_engine_isaacsim.jostlekit"}
    # What compile and the training wrap import later stays unloaded.
    for lazy in ("orvo_engine.lifecycle", "orvo_engine.diagnostics", "orvo_engine.motion_reference"):
        assert lazy not in report["modules"]


def test_facade_loads_before_boot():
    report = load_report("orvo_engine_isaacsim.facade", prelude=TERMS_PRELUDE,
                         after="import orvo_engine_isaacsim.facade as f; f.IsaacSimAdapter.name")
    assert report["error"] is None and report["platform"] == []


def test_scene_module_loads_before_boot():
    report = load_report("orvo_engine_isaacsim.scene")
    assert report["error"] is None and report["platform"] == []


def test_missing_load_time_name_fails_the_load():
    # A framework without compile_mdp: the host's own "cannot import name" reaches the importer.
    report = load_report("orvo_engine_isaacsim.adapter", prelude=TERMS_PRELUDE + "\nimport orvo_engine.compile as c; del c.compile_mdp\n")
    assert report["error"].startswith("ImportError: cannot import name 'compile_mdp' from 'orvo_engine.compile'")


def test_load_time_names_are_the_imported_objects(adapter):
    import importlib

    for name, (module, attr) in LOAD_TIME_NAMES.items():
        source = importlib.import_module(module)
        assert getattr(adapter, name) is (source if attr is None else getattr(source, attr)), name
    terms = sys.modules.get("orvo_engine_isaacsim.terms")
    if terms is not None:  # the built registry module (not the stand-in used before it existed)
        assert adapter.TERMS is terms.TERMS


def test_module_exports_two_classes(adapter):
    assert adapter.__all__ == ["IsaacSimAdapter", "IsaacSimCompileCtx"]
    public = {n for n in vars(adapter) if not n.startswith("_")} - set(LOAD_TIME_NAMES) - {"TERMS"}
    assert public == {"IsaacSimAdapter", "IsaacSimCompileCtx"}


def test_adapter_class_shape(adapter):
    A = adapter.IsaacSimAdapter
    assert A.__bases__ == (object,)
    assert (A.__module__, A.__qualname__) == ("orvo_engine_isaacsim.adapter", "IsaacSimAdapter")
    assert A.name == "isaacsim" and A.SUPPORTED_VERSIONS == ">=0.54,<0.55"
    ops = [n for n in vars(A) if not n.startswith("_") and n not in ("name", "SUPPORTED_VERSIONS")]
    assert ops == ["add_cli_args", "bootstrap", "wrap_for_rl", "capabilities", "robot_spec", "asset_conformance",
                   "actuator_requirements", "rigid_object_conformance", "profile", "compile", "contract_report",
                   "finalize_process"]
    for static in ("add_cli_args", "bootstrap", "wrap_for_rl", "finalize_process"):
        assert isinstance(vars(A)[static], staticmethod)
    assert vars(A()) == {}


def test_compile_ctx_derives_from_the_framework_context(adapter):
    from orvo_engine.compile import CompileCtx

    C = adapter.IsaacSimCompileCtx
    assert C.__bases__ == (CompileCtx,)
    assert (C.__module__, C.__qualname__) == ("orvo_engine_isaacsim.adapter", "IsaacSimCompileCtx")
    assert [n for n in vars(C) if not n.startswith("_")] == ["noise"]
    assert "__init__" not in vars(C)
    ctx = C(engine="isaacsim", spec=None, resolution="r", profile={"a": 1}, num_envs=2, device="cpu", strict=True)
    assert (ctx.engine, ctx.resolution, ctx.profile, ctx.num_envs, ctx.device, ctx.strict) == (
        "isaacsim", "r", {"a": 1}, 2, "cpu", True)


@pytest.mark.parametrize("path, expected", [
    ("IsaacSimAdapter.add_cli_args", "(parser)"),
    ("IsaacSimAdapter.bootstrap", "(args)"),
    ("IsaacSimAdapter.capabilities", "(self)"),
    ("IsaacSimAdapter.robot_spec", "(self, asset_id)"),
    ("IsaacSimAdapter.asset_conformance", "(self, asset_id)"),
    ("IsaacSimAdapter.actuator_requirements", "(self, spec)"),
    ("IsaacSimAdapter.rigid_object_conformance", "(self, ref)"),
    ("IsaacSimAdapter.profile", "(self, spec)"),
    ("IsaacSimAdapter.contract_report", "(self, spec)"),
    ("IsaacSimAdapter.finalize_process", "(exit_code: int) -> int"),
    ("IsaacSimCompileCtx.noise", "(self, noise)"),
    ("_validate_observation_term_names", "(spec)"),
    ("_validate_scene_names", "(spec)"),
    ("_validate_reward_scaling", "(spec)"),
])
def test_signatures_are_inspectable(adapter, path, expected):
    obj = adapter
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


@pytest.mark.parametrize("name", [
    "_validate_observation_term_names", "_validate_scene_names", "_validate_reward_scaling",
    "_configure_sim_contact_budget", "_configure_sim_physics", "_container", "_observation_groups", "_rewards",
])
def test_module_functions_are_named_like_python_functions(adapter, name):
    import pickle

    fn = getattr(adapter, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "orvo_engine_isaacsim.adapter")
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_bound_and_static_signatures(adapter):
    a = adapter.IsaacSimAdapter()
    assert str(inspect.signature(a.profile)) == "(spec)"
    assert str(inspect.signature(a.bootstrap)) == "(args)"
    with pytest.raises(TypeError):
        a.profile()


@pytest.mark.parametrize("table, members", [
    ("_OBSERVATION_GROUP_RESERVED_NAMES",
     {"concatenate_terms", "concatenate_dim", "enable_corruption", "history_length", "flatten_history_dim"}),
    ("_INTERACTIVE_SCENE_CFG_FIELDS",
     {"env_spacing", "filter_collisions", "lazy_sensor_update", "num_envs", "replicate_physics", "clone_in_fabric"}),
    ("_SCENE_RESERVED_NAMES",
     {"env_spacing", "filter_collisions", "lazy_sensor_update", "num_envs", "replicate_physics", "clone_in_fabric",
      "robot", "sky_light", "terrain"}),
])
def test_name_tables_are_immutable_sets(adapter, table, members):
    value = getattr(adapter, table)
    assert isinstance(value, frozenset) and value == members


def test_build_scene_takes_the_compile_arguments(adapter, registered):
    from isaaclab.scene import InteractiveSceneCfg
    from tests.fixtures.tiny_task import tiny_task

    assert str(inspect.signature(adapter.build_scene)) == (
        "(scene: 'Any', robot: 'Any', profile: 'Any', *, num_envs: 'int', sensor_period: 'float') -> 'Any'")
    task = tiny_task()
    cfg = adapter.build_scene(task.scene, task.robot, {}, num_envs=4, sensor_period=task.sim.physics_dt)
    assert isinstance(cfg, InteractiveSceneCfg)
    assert (cfg.num_envs, cfg.env_spacing) == (4, task.scene.env_spacing)


@pytest.mark.parametrize("call", [
    "m.IsaacSimAdapter.add_cli_args(None)",
    "m.IsaacSimAdapter.bootstrap(None)",
    "m.IsaacSimCompileCtx(engine='isaacsim', spec=None, resolution=None, profile={}, num_envs=1, device='cpu')"
    ".noise(NoiseSpec(kind='uniform'))",
])
def test_platform_is_imported_by_the_operation_itself(call):
    after = f"import orvo_engine_isaacsim.adapter as m; from orvo_api.spec.mdp import NoiseSpec; {call}"
    report = load_report("orvo_engine_isaacsim.adapter", prelude=TERMS_PRELUDE, after=after)
    # The load went through; only the call reached for the simulator layer.
    assert report["error"] in ("ImportError: isaaclab is made unimportable for this check",
                               "ImportError: isaaclab.app is made unimportable for this check")
