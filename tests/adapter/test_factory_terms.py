"""Environments made by one compiled task's factory run their own class-based terms."""
import pytest
import torch

from tests.fixtures.tiny_task import tiny_task

NUM_ENVS = 4


@pytest.fixture(autouse=True)
def _entity_binding():
    from orvo_engine_isaacsim import plugin

    plugin.register()


def test_two_environments_of_one_factory_keep_their_own_monitor_terms(Adapter):
    spec = tiny_task(profile={"payoffdesk": "multi"}, monitors={"reward_sum": {"kind": "RewardSumMonitorTerm"}},
                     episode_length_s=0.2)
    task = Adapter().compile(spec, num_envs=NUM_ENVS, device="cpu")
    compiled_func = task.env_cfg.monitors["reward_sum"].func
    first, second = task.env_factory(), task.env_factory()
    try:
        terms = [env.cfg.monitors["reward_sum"].func for env in (first, second)]
        assert isinstance(compiled_func, type)  # the compiled configuration stays as compiled
        assert [term._env for term in terms] == [first, second]
        torch.manual_seed(0)
        for _ in range(3):
            first.step(torch.rand(NUM_ENVS, 3))
        # the second environment never stepped: its monitor saw nothing of the first one's rewards
        logs = [env.watchboard.update(dt=0.0) for env in (first, second)]
        assert any(float(value) != 0.0 for value in logs[0].values())
        assert all(float(value) == 0.0 for value in logs[1].values())
    finally:
        first.close()
        second.close()
