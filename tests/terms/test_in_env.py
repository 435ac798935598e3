"""Built terms running inside the stand-in manager-based environment: a wrapped class reward, a
portable command and an observation reading it, stepped through an episode end."""
import pytest

terms = pytest.importorskip("orvo_engine_isaacsim.terms")
torch = pytest.importorskip("torch")

from isaaclab.envs import ManagerBasedRLEnv  # noqa: E402
from orvo_api.spec.mdp import ActionSpec, CommandTermSpec, EntityRef, ObservationTermSpec, RewardTermSpec  # noqa: E402

from tests.fixtures.term_fakes import RecordingCtx, Selector  # noqa: E402
from tests.fixtures.tiny_env import NS, tiny_env_cfg  # noqa: E402
from tests.fixtures.tiny_task import ActionRate, TargetJointCommand, target_command  # noqa: E402


def built(builder, spec):
    return builder(spec, RecordingCtx(spec.params))


@pytest.fixture
def env():
    reward = RewardTermSpec(func=ActionRate, weight=-0.05, params={"scale": 1.0})
    command = CommandTermSpec(func=TargetJointCommand, params={
        "asset_name": "robot", "range": (-0.5, 0.5), "resampling_time_range": (1.0, 2.0)})
    observation = ObservationTermSpec(func=target_command, params={"command_name": "target"})
    cfg = tiny_env_cfg(num_envs=2, rewards=NS(action_rate=built(terms._reward, reward)))
    cfg.commands = NS(target=built(terms._portable_command, command))
    cfg.observations.policy.command = built(terms._observation, observation)
    environment = ManagerBasedRLEnv(cfg)
    yield environment
    environment.close()


def test_built_terms_run_through_an_episode(env):
    command_term = env.command_manager.get_term("target")
    assert type(command_term).__name__ == "TargetJointCommand"
    impl = command_term._impl
    assert isinstance(impl, TargetJointCommand)

    reward_term = env.payoffdesk.get_term_cfg("action_rate").func
    assert type(reward_term).__name__ == "ActionRate" and isinstance(reward_term._impl, ActionRate)

    for _ in range(8):  # past the 5-step episode, so every environment resets once
        obs, reward, terminated, truncated, extras = env.step(torch.ones(env.num_envs, 3))
    assert impl.resample_calls >= 1
    assert torch.equal(obs["policy"][:, -3:], impl.command)
    assert torch.equal(reward_term._impl.previous, torch.ones(env.num_envs, 3))  # the last action seen
    assert reward_term._impl.resets, "the reward manager's reset reached the portable term"
    assert impl.metrics is command_term.metrics


def test_joint_position_configuration_builds_the_delayed_action():
    pytest.importorskip("orvo_engine_isaacsim.actions")
    joints = ("joint_0", "joint_1", "joint_2")
    spec = ActionSpec(func="joint_position", target=EntityRef("robot", joint_names=joints, preserve_order=True),
                      params={"scale": 0.5, "use_default_offset": True, "delay_range": (1, 2)})
    cfg = terms._joint_position(spec, RecordingCtx(spec.params, entity=Selector(None, "robot", joints)))
    env = ManagerBasedRLEnv(tiny_env_cfg(num_envs=2, actions=NS(joint_pos=cfg)))
    try:
        env.step(torch.zeros(env.num_envs, 3))
        term = env.action_manager.get_term("joint_pos")
        assert type(term).__name__ == "RandomlyDelayedJointPositionAction" and term.cfg is cfg
        assert (term.cfg.delay_min_lag, term.cfg.delay_max_lag) == (1, 2)
    finally:
        env.close()
