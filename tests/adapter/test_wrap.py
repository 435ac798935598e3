"""Handing a created environment to the training runner."""
import pytest


@pytest.fixture
def bare_env():
    from isaaclab.envs import ManagerBasedRLEnv
    from orvo_engine.lifecycle import attach_lifecycle

    from tests.fixtures.tiny_env import lifecycle_spec, tiny_env_cfg

    cfg = tiny_env_cfg(num_envs=2)
    env = ManagerBasedRLEnv(cfg)
    attach_lifecycle(env, lifecycle_spec(cfg), engine="isaacsim")
    yield env
    env.close()


def test_overflow_is_checked_then_guarded_then_wrapped(Adapter, bare_env, log, monkeypatch):
    import orvo_engine.diagnostics.contact_overflow as overflow
    from orvo_engine_isaacsim.trainshell import QuillonRlVecEnvWrapper

    guards = []
    real_attach = overflow.attach_overflow_guard

    def attach(env):
        log.calls.append(("attach", (env,), {}))
        guards.append(real_attach(env))
        return guards[-1]

    monkeypatch.setattr(overflow, "check_contact_overflow", log.fn("check", result={"ignored": True}))
    monkeypatch.setattr(overflow, "attach_overflow_guard", attach)
    first = Adapter.wrap_for_rl(bare_env)
    second = Adapter.wrap_for_rl(env=bare_env)
    assert isinstance(first, QuillonRlVecEnvWrapper) and first is not second
    # The wrapper's own reset goes through the guard, which checks again.
    assert log.calls == [("check", (bare_env,), {"phase": "construction"}), ("attach", (bare_env,), {}),
                         ("check", (bare_env,), {"phase": "reset"})] * 2
    assert first.env is guards[0] and second.env is guards[1] and first.unwrapped is bare_env


def test_overflow_at_construction_makes_no_wrapper(Adapter, bare_env, monkeypatch):
    from orvo_engine.diagnostics.contact_overflow import ContactOverflowError

    bare_env.sim.contact_overflow = 3
    with pytest.raises(ContactOverflowError, match="construction"):
        Adapter.wrap_for_rl(bare_env)


def test_wrapper_construction_errors_propagate(Adapter):
    plain = type("Plain", (), {"unwrapped": None, "sim": None})()
    with pytest.raises(ValueError, match="must be inherited from ManagerBasedRLEnv or DirectRLEnv"):
        Adapter.wrap_for_rl(plain)
