"""Handing a created environment to the training runner."""
import pytest

from tests.fixtures.tiny_env import bare_env_fixture

bare_env = bare_env_fixture(num_envs=2)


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

    robot = bare_env.scene["robot"]
    pose = robot.data.root_state_w[:, :7].clone()
    pose[:, 2] = -0.1  # every robot sinks into the ground: one contact patch per body below it
    robot.write_root_pose_to_sim(pose)
    bare_env.sim.cfg.physx.gpu_max_rigid_patch_count = robot.num_bodies * bare_env.num_envs - 1
    report = bare_env.sim.get_contact_report()
    assert report["rigid_patch_count"] >= robot.num_bodies * bare_env.num_envs
    with pytest.raises(ContactOverflowError) as info:
        Adapter.wrap_for_rl(bare_env)
    assert str(info.value).startswith(
        f"Contact buffers overflowed during construction (rigid_patch_count {report['rigid_patch_count']} > "
        f"{robot.num_bodies * bare_env.num_envs - 1})")


def test_overflow_check_refuses_what_is_not_an_environment_with_a_simulation():
    from orvo_engine.diagnostics.contact_overflow import check_contact_overflow

    for thing in (object(), type("Env", (), {"unwrapped": type("U", (), {"sim": None})()})()):
        with pytest.raises(TypeError, match="needs an environment whose simulation reports its contacts"):
            check_contact_overflow(thing, phase="construction")


def test_wrapper_construction_errors_propagate(Adapter):
    sim = type("Sim", (), {"get_contact_report": lambda self: {
        "rigid_patch_count": 0, "rigid_contact_count": 0,
        "gpu_max_rigid_patch_count": 1, "gpu_max_rigid_contact_count": 1}})()
    plain = type("Plain", (), {"sim": sim})()
    plain.unwrapped = plain
    with pytest.raises(ValueError, match="must be inherited from ManagerBasedRLEnv or DirectRLEnv"):
        Adapter.wrap_for_rl(plain)
