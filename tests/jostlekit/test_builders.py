"""Event builders: each portable event becomes an EventTermCfg with a parameter mapping named after
the event function's parameters."""
import sys

import pytest

jostlekit = pytest.importorskip("orvo_engine_isaacsim.jostlekit")

from isaaclab.managers import EventTermCfg, SceneEntityCfg  # noqa: E402
from orvo_api.spec.mdp import EntityRef, EventTermSpec  # noqa: E402

from tests.fixtures.term_fakes import RecordingCtx, Selector, fake_mdp_module  # noqa: E402

OWN = ("randomize_default_joint_pos", "randomize_body_com", "randomize_encoder_bias", "randomize_ray_offsets")
TARGET = EntityRef("robot", joint_names=("a",))
# Every term carries one parameter no builder reads: it must be dropped.
EXTRA = {"ignored": "dropped"}


@pytest.fixture
def mdp(monkeypatch):
    module = fake_mdp_module()
    monkeypatch.setitem(sys.modules, "isaaclab.envs.mdp", module)
    return module


@pytest.fixture
def own(monkeypatch):
    """The backend's own event functions, as the module will hold them."""
    functions = {}
    for name in OWN:
        def fn(env, env_ids, **params):
            return None
        fn.__name__ = name
        functions[name] = fn
        monkeypatch.setattr(jostlekit, name, fn, raising=False)
    return functions


def spec(params, mode="reset", interval=None, target=TARGET, func="x"):
    return EventTermSpec(func=func, mode=mode, interval_range_s=interval, target=target, params=params)


# builder, term parameters, function (stock or own name), expected mapping after "asset_cfg" = entity
COMMON = [
    ("_randomize_body_mass", {"add_range": (-1, 1), "operation": "add"}, "randomize_rigid_body_mass",
     {"mass_distribution_params": (-1, 1), "operation": "add"}),
    ("_randomize_body_inertia", {"add_range": (-1, 1), "operation": "add"}, "randomize_rigid_body_mass",
     {"mass_distribution_params": (-1, 1), "operation": "add"}),
    ("_apply_external_force_torque", {"force_range": (0, 1), "torque_range": (0, 2)}, "apply_external_force_torque",
     {"force_range": (0, 1), "torque_range": (0, 2)}),
    ("_reset_root_state_uniform", {"pose_range": {"x": (0, 1)}, "velocity_range": {}}, "reset_root_state_uniform",
     {"pose_range": {"x": (0, 1)}, "velocity_range": {}}),
    ("_reset_joints_by_scale", {"position_range": (0.5, 1.5), "velocity_range": (0, 0)}, "reset_joints_by_scale",
     {"position_range": (0.5, 1.5), "velocity_range": (0, 0)}),
    ("_push_by_setting_velocity", {"velocity_range": {"x": (-1, 1)}}, "push_by_setting_velocity",
     {"velocity_range": {"x": (-1, 1)}}),
    ("_randomize_joint_default", {"range": (-0.1, 0.1), "operation": "scale", "distribution": "gaussian"},
     "randomize_default_joint_pos",
     {"offset_distribution_params": (-0.1, 0.1), "operation": "add", "distribution": "uniform"}),
    ("_randomize_base_com", {"com_range": {"x": (0, 1)}}, "randomize_body_com", {"com_range": {"x": (0, 1)}}),
    ("_randomize_encoder_bias", {"bias_range": (-0.01, 0.01)}, "randomize_encoder_bias",
     {"bias_range": (-0.01, 0.01)}),
    ("_randomize_actuator_gains",
     {"stiffness_range": (0.9, 1.1), "damping_range": (0.8, 1.2), "operation": "scale", "distribution": "gaussian"},
     "randomize_actuator_gains",
     {"stiffness_distribution_params": (0.9, 1.1), "damping_distribution_params": (0.8, 1.2), "operation": "scale",
      "distribution": "uniform"}),
]


def _function(name, mdp, own):
    return own[name] if name in own else getattr(mdp, name)


@pytest.mark.parametrize("builder, params, function, expected", COMMON, ids=[c[0] for c in COMMON])
def test_common_builders(mdp, own, builder, params, function, expected):
    ctx = RecordingCtx({**params, **EXTRA})
    s = spec(params, mode="interval", interval=(1.0, 2.0))
    cfg = getattr(jostlekit, builder)(s, ctx)
    assert type(cfg) is EventTermCfg
    assert cfg.func is _function(function, mdp, own)
    want = {"asset_cfg": Selector(TARGET), **expected}
    assert cfg.params == want and list(cfg.params) == list(want)
    assert (cfg.mode, cfg.interval_range_s) == ("interval", (1.0, 2.0))
    assert ctx.ops() == ["params", "entity"]
    # The other fields keep the platform's defaults.
    assert (cfg.is_global_time, cfg.min_step_count_between_reset) == (False, 0)


def test_body_inertia_configures_what_body_mass_does(mdp):
    params = {"add_range": (0, 2), "operation": "scale"}
    a = jostlekit._randomize_body_mass(spec(params), RecordingCtx(params))
    b = jostlekit._randomize_body_inertia(spec(params), RecordingCtx(params))
    assert a == b


@pytest.mark.parametrize("builder, missing", [
    ("_randomize_body_mass", "operation"), ("_randomize_actuator_gains", "damping_range"),
    ("_randomize_encoder_bias", "bias_range"), ("_reset_joints_by_offset", "velocity_range"),
    ("_randomize_ray_offsets", "sensor_name"),
])
def test_missing_parameter_is_a_key_error_naming_it(mdp, own, builder, missing):
    params = {"add_range": 1, "operation": "add", "stiffness_range": 1, "damping_range": 1, "bias_range": 1,
              "position_range": 1, "velocity_range": 1, "sensor_name": "cam"}
    del params[missing]
    with pytest.raises(KeyError) as err:
        getattr(jostlekit, builder)(spec(params), RecordingCtx(params))
    assert err.value.args == (missing,)


def test_own_event_function_missing_from_the_module_fails_like_a_missing_global(mdp, monkeypatch):
    monkeypatch.delattr(jostlekit, "randomize_encoder_bias", raising=False)
    with pytest.raises(NameError, match="^name 'randomize_encoder_bias' is not defined$"):
        jostlekit._randomize_encoder_bias(spec({"bias_range": (0, 1)}), RecordingCtx({"bias_range": (0, 1)}))


def test_functions_are_looked_up_at_every_build(mdp, own, monkeypatch):
    params = {"velocity_range": {}}
    first = jostlekit._push_by_setting_velocity(spec(params), RecordingCtx(params))
    replacement = lambda env, env_ids, **kw: None  # noqa: E731
    monkeypatch.setattr(mdp, "push_by_setting_velocity", replacement)
    second = jostlekit._push_by_setting_velocity(spec(params), RecordingCtx(params))
    assert first.func is not replacement and second.func is replacement
    monkeypatch.setattr(jostlekit, "randomize_body_com", replacement)
    cfg = jostlekit._randomize_base_com(spec({"com_range": {}}), RecordingCtx({"com_range": {}}))
    assert cfg.func is replacement


@pytest.mark.parametrize("target, params, expected_asset", [
    (None, {}, "absent"),
    (TARGET, {}, "entity"),
    (None, {"asset_cfg": "param"}, "param"),
    (TARGET, {"asset_cfg": "param"}, "param"),
])
def test_reset_joints_by_offset_selector(mdp, target, params, expected_asset):
    params = {"position_range": (-1, 1), "velocity_range": (0, 0), **params, **EXTRA}
    ctx = RecordingCtx(params)
    cfg = jostlekit._reset_joints_by_offset(spec(params, target=target), ctx)
    assert cfg.func is mdp.reset_joints_by_offset
    head = {"position_range": (-1, 1), "velocity_range": (0, 0)}
    asset = {"absent": {}, "entity": {"asset_cfg": Selector(TARGET)}, "param": {"asset_cfg": "param"}}[expected_asset]
    assert cfg.params == {**head, **asset} and list(cfg.params) == list({**head, **asset})
    assert ctx.ops() == (["params", "entity"] if expected_asset == "entity" else ["params"])


def test_term_params_is_a_new_mapping(mdp):
    ctx = RecordingCtx({"k": 1})
    result = jostlekit._term_params(spec({"k": 1}), ctx)
    assert result == {"k": 1, "asset_cfg": Selector(TARGET)} and result is not ctx.returned[0]
    assert ctx.returned[0] == {"k": 1}


def test_ray_offsets(mdp, own):
    params = {"sensor_name": "height_scanner", "offset_pose_ranges": {"z": (0, 0.1)}, "distribution": "gaussian",
              "extra": 5}
    ctx = RecordingCtx(params)
    cfg = jostlekit._randomize_ray_offsets(spec(params), ctx)
    assert cfg.func is own["randomize_ray_offsets"]
    assert list(cfg.params) == ["asset_cfg", "offset_pose_ranges", "distribution", "extra"]
    assert isinstance(cfg.params["asset_cfg"], SceneEntityCfg) and cfg.params["asset_cfg"].name == "height_scanner"
    assert cfg.params["distribution"] == "uniform" and cfg.params["extra"] == 5
    assert "sensor_name" not in ctx.returned[0]     # removed from the context's own mapping
    assert ctx.ops() == ["params"]


def test_ray_offsets_asset_cfg_parameter_replaces_the_sensor_selector(mdp, own):
    params = {"sensor_name": "cam", "asset_cfg": "given"}
    cfg = jostlekit._randomize_ray_offsets(spec(params), RecordingCtx(params))
    assert cfg.params == {"asset_cfg": "given", "distribution": "uniform"}


def test_portable_event_passes_its_function_and_the_contexts_mapping(mdp):
    def kick(env, env_ids, magnitude):
        return None

    params = {"magnitude": 1.0}
    ctx = RecordingCtx(params)
    cfg = jostlekit._portable_event(spec(params, func=kick, mode="interval", interval=None), ctx)
    assert cfg.func is kick and cfg.params is ctx.returned[0] and cfg.params == params
    assert (cfg.mode, cfg.interval_range_s) == ("interval", None)
    assert ctx.ops() == ["params"]


def test_event_builds_the_platform_configuration_with_four_fields():
    s = spec({}, mode="startup", interval=(0.5, 1.0))
    params = {"x": 1}
    cfg = jostlekit._event(s, print, params)
    assert (cfg.func, cfg.mode, cfg.interval_range_s) == (print, "startup", (0.5, 1.0))
    assert cfg.params is params
