from tests.fixtures.reward_env import cfgs, env, pd  # noqa: F401 (fixtures)
