"""The three rules that reject tasks Isaac Lab would misread or cannot honour."""
from types import SimpleNamespace

import pytest

from orvo_api.spec.mdp import ObservationGroupSpec, ObservationTermSpec
from orvo_api.spec.task import SymbolTableError
from tests.fixtures.tiny_task import last_action, tiny_task


def _task_with_groups(**groups):
    return SimpleNamespace(mdp=SimpleNamespace(observations={
        name: ObservationGroupSpec(terms={t: ObservationTermSpec(func=last_action) for t in terms})
        for name, terms in groups.items()}))


@pytest.mark.parametrize("groups", [
    {},
    {"policy": ["joint_pos", "history_length_x", "my_concatenate_dim", "History_length"]},
])
def test_observation_names_that_pass(adapter, groups):
    assert adapter._validate_observation_term_names(_task_with_groups(**groups)) is None


def test_observation_clash_lists_sorted_names_of_the_first_group_only(adapter):
    task = _task_with_groups(
        policy=["joint_pos", "history_length", "concatenate_dim"],
        critic=["enable_corruption"],
    )
    with pytest.raises(ValueError) as info:
        adapter._validate_observation_term_names(task)
    assert str(info.value) == (
        "Isaac Sim observation group 'policy' uses reserved term names ['concatenate_dim', 'history_length']; "
        "Isaac Lab would interpret them as group settings instead of observations.")


def test_observation_group_name_in_quoted_form(adapter):
    task = _task_with_groups(**{"it's": ["flatten_history_dim"]})
    with pytest.raises(ValueError, match=r"""^Isaac Sim observation group "it's" uses reserved term names"""):
        adapter._validate_observation_term_names(task)


@pytest.mark.parametrize("name", ["robot", "terrain", "sky_light", "env_spacing", "filter_collisions",
                                  "lazy_sensor_update", "num_envs", "replicate_physics", "clone_in_fabric"])
def test_reserved_scene_names_are_rejected(adapter, name):
    with pytest.raises(SymbolTableError, match=r"reserved \(Isaac Sim InteractiveSceneCfg fields\)"):
        adapter._validate_scene_names(tiny_task(motion_references=(name,)))


def test_scene_rule_passes_the_reserved_table_and_context(adapter):
    calls = []
    scene = SimpleNamespace(validate_symbol_table=lambda **kw: calls.append(kw) or "ignored")
    assert adapter._validate_scene_names(SimpleNamespace(scene=scene)) is None
    assert calls == [{"reserved_names": adapter._SCENE_RESERVED_NAMES,
                      "reserved_context": "Isaac Sim InteractiveSceneCfg fields"}]
    adapter._validate_scene_names(tiny_task(motion_references=("ref",), rigid_objects=("box",)))


REWARD_MESSAGE = ("Isaac Lab always scales reward terms by step_dt and cannot honor "
                  "SimSpec.scale_rewards_by_dt=False. Use True for a cross-engine task.")


@pytest.mark.parametrize("value, ok", [(True, True), (1, True), (False, False), (None, False), (0, False)])
def test_reward_scaling(adapter, value, ok):
    task = tiny_task(scale_rewards_by_dt=value)
    if ok:
        assert adapter._validate_reward_scaling(task) is None
    else:
        with pytest.raises(ValueError) as info:
            adapter._validate_reward_scaling(task)
        assert str(info.value) == REWARD_MESSAGE
