"""register_jostlekit: fourteen registrations in a fixed order with their declarations."""
import pytest

jostlekit = pytest.importorskip("orvo_engine_isaacsim.jostlekit")

from orvo_api.spec import capability as cap  # noqa: E402
from orvo_engine import actuators as act  # noqa: E402
from orvo_engine.registry import TermRegistry  # noqa: E402


class RecordingRegistry:
    """Logs every registry call; `fail_at` makes the n-th call (1-based) raise."""

    def __init__(self, fail_at=None):
        self.calls, self.fail_at = [], fail_at

    def _log(self, call):
        self.calls.append(call)
        if len(self.calls) == self.fail_at:
            raise RuntimeError("registry refused")

    def portable(self, kind):
        def decorate(builder):
            self._log(("portable", (kind, builder), {}))
            return "ignored"
        return decorate

    def register(self, *args, **kwargs):
        self._log(("register", args, kwargs))
        return "ignored"


def expected_calls(gain=act.GAIN_RANDOMIZATION):
    j = jostlekit
    return [
        ("portable", ("event", j._portable_event), {}),
        ("register", ("event", "randomize_friction", j._randomize_friction),
         {"provides": (cap.DR_SLIDING_FRICTION, cap.DR_RESTITUTION)}),
        ("register", ("event", "randomize_body_mass", j._randomize_body_mass), {"provides": (cap.BODY_MASS_PROPERTIES,)}),
        ("register", ("event", "apply_external_force_torque", j._apply_external_force_torque),
         {"provides": (cap.EXTERNAL_WRENCH,)}),
        ("register", ("event", "reset_root_state_uniform", j._reset_root_state_uniform),
         {"provides": (cap.ROOT_STATE, cap.ROOT_VELOCITY_WRITE)}),
        ("register", ("event", "reset_joints_by_scale", j._reset_joints_by_scale), {"provides": (cap.JOINT_STATE,)}),
        ("register", ("event", "reset_joints_by_offset", j._reset_joints_by_offset), {"provides": (cap.JOINT_STATE,)}),
        ("register", ("event", "push_by_setting_velocity", j._push_by_setting_velocity),
         {"provides": (cap.ROOT_VELOCITY_WRITE,)}),
        ("register", ("event", "randomize_joint_default", j._randomize_joint_default), {}),
        ("register", ("event", "randomize_base_com", j._randomize_base_com), {}),
        ("register", ("event", "randomize_encoder_bias", j._randomize_encoder_bias), {}),
        ("register", ("event", "randomize_actuator_gains", j._randomize_actuator_gains),
         {"requires_actuator": (gain,)}),
        ("register", ("event", "randomize_body_inertia", j._randomize_body_inertia), {}),
        ("register", ("event", "randomize_ray_offsets", j._randomize_ray_offsets), {}),
    ]


def test_registrations_in_table_order_with_exact_declarations():
    registry = RecordingRegistry()
    assert jostlekit.register_jostlekit(registry) is None
    assert registry.calls == expected_calls()
    for _, _, kwargs in registry.calls:
        for value in kwargs.values():
            assert type(value) is tuple  # a fixed sequence, also with one element


def test_a_fresh_framework_registry_accepts_them():
    registry = TermRegistry("isaacsim")
    jostlekit.register_jostlekit(terms=registry)
    assert [e.name for e in registry.entries()] == [None] + [c[1][1] for c in expected_calls()[1:]]
    assert registry.capabilities() == set(cap.ALL_CAPABILITIES)


def test_gain_capability_is_fetched_from_the_framework_at_call_time(monkeypatch):
    monkeypatch.setattr(act, "GAIN_RANDOMIZATION", "actuator.renamed_gain")
    registry = RecordingRegistry()
    jostlekit.register_jostlekit(registry)
    assert registry.calls == expected_calls(gain="actuator.renamed_gain")


def test_missing_gain_capability_stops_before_its_registration(monkeypatch):
    monkeypatch.delattr(act, "GAIN_RANDOMIZATION")
    registry = RecordingRegistry()
    with pytest.raises(ImportError, match="cannot import name 'GAIN_RANDOMIZATION'"):
        jostlekit.register_jostlekit(registry)
    assert registry.calls == expected_calls()[:11]


def test_registry_error_propagates_and_keeps_earlier_registrations():
    registry = RecordingRegistry(fail_at=4)
    with pytest.raises(RuntimeError, match="registry refused"):
        jostlekit.register_jostlekit(registry)
    assert registry.calls == expected_calls()[:4]


def test_module_surface():
    assert jostlekit.TermRegistry is TermRegistry
    for name in ("BODY_MASS_PROPERTIES", "DR_RESTITUTION", "DR_SLIDING_FRICTION", "EXTERNAL_WRENCH", "JOINT_STATE",
                 "ROOT_STATE", "ROOT_VELOCITY_WRITE"):
        assert getattr(jostlekit, name) == getattr(cap, name)
    assert jostlekit.register_jostlekit.__annotations__ == {"terms": TermRegistry, "return": None}
