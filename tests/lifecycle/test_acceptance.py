"""A compiled portable task (multi-group rewards, a monitor, the randomly delayed action, reset and
interval events) snapshotted through the framework's lifecycle service: after a restore the same
actions give bit-identical observations, rewards, dones and monitor logs."""
from __future__ import annotations

import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from tests.fixtures import main_job
from tests.fixtures.imports import built
from tests.fixtures.tiny_task import tiny_task

from .conftest import assert_same

NEEDED = ("adapter", "terms", "env", "trainshell", "actions", "jostlekit", "payoffdesk", "payoffdesk_cfg",
          "watchboard", "watchbasis", "watchlets")
NUM_ENVS, BEFORE, AFTER = 4, 5, 24


pytestmark = pytest.mark.skipif(not all(built(f"orvo_engine_isaacsim.{name}") for name in NEEDED),
                                reason="the environment's neighbours are not built")


def _copy(value):
    if isinstance(value, torch.Tensor):
        return value.clone()
    if isinstance(value, dict):
        return {k: _copy(v) for k, v in value.items()}
    return value


def _nan_safe(record):
    """NaN != NaN: compare logged floats by their text."""
    return {k: (repr(v) if isinstance(v, float) else v) for k, v in record.items()}


@pytest.mark.parametrize("payoffdesk", ["multi", "single"])
def test_restored_environment_replays_observations_rewards_dones_and_monitor_logs(payoffdesk):
    from orvo_engine_isaacsim import plugin
    from orvo_engine_isaacsim.adapter import IsaacSimAdapter

    plugin.register()
    spec = tiny_task(profile={"payoffdesk": payoffdesk}, action_params={"delay_range": (1, 3)},
                     monitors={"reward_sum": {"kind": "RewardSumMonitorTerm"}}, portable_event=True,
                     class_reward=True, episode_length_s=0.2)
    env = IsaacSimAdapter().compile(spec, num_envs=NUM_ENVS, device="cpu").env_factory()
    wrapper = IsaacSimAdapter.wrap_for_rl(env)
    try:
        g = torch.Generator().manual_seed(7)
        actions = [torch.rand(NUM_ENVS, wrapper.num_actions, generator=g) * 2 - 1 for _ in range(BEFORE + AFTER)]
        for action in actions[:BEFORE]:
            wrapper.step(action)
        tree = env.lifecycle.capture()
        assert "watchboard" in tree["components"] and "payoffdesk" in tree["components"]

        def run():
            out = []
            for action in actions[BEFORE:]:
                obs, rewards, dones, extras = wrapper.step(action)
                step = {"obs": obs.clone(), "critic": extras["observations"]["critic"].clone(),
                        "rewards": rewards.clone(), "dones": dones.clone(),
                        "monitor": _nan_safe(_copy(extras["step"]))}
                if dones.any():  # the episode log belongs to the steps that reset something
                    step["episode"] = _nan_safe(_copy(extras["log"]))
                out.append(step)
            return out

        first = run()
        assert sum("episode" in step for step in first) >= 2
        env.lifecycle.restore(tree)
        assert_same(run(), first, "after restore")
    finally:
        wrapper.close()


@pytest.fixture
def make_compiled():
    """Builds the compiled task with reward groups and two monitors by the adapter's factory, reset."""
    from isaaclab.managers import SceneEntityCfg

    from orvo_engine_isaacsim import plugin
    from orvo_engine_isaacsim.adapter import IsaacSimAdapter

    plugin.register()
    made = []

    def build(class_reward=True):
        monitors = {"reward_sum": {"kind": "RewardSumMonitorTerm"},
                    "actuator": {"kind": "ActuatorMonitorTerm", "params": {"asset_cfg": SceneEntityCfg("robot")}}}
        spec = tiny_task(profile={"payoffdesk": "multi"}, action_params={"delay_range": (1, 3)}, monitors=monitors,
                         portable_event=True, class_reward=class_reward, episode_length_s=0.2)
        made.append(IsaacSimAdapter().compile(spec, num_envs=NUM_ENVS, device="cpu").env_factory())
        made[-1].reset()
        return made[-1]

    yield build
    for env in made:
        env.close()


def _steps(env, count, seed):
    g = torch.Generator().manual_seed(seed)
    for _ in range(count):
        env.step(torch.rand(NUM_ENVS, env.action_manager.total_action_dim, generator=g) * 2 - 1)


def test_a_snapshot_taken_before_the_first_step_of_reward_groups_restores_after_steps(make_compiled):
    env = make_compiled(class_reward=False)  # the class-based term makes its state at its first call
    assert isinstance(env.reward_buf, dict)  # the group mapping, already before the first step
    assert env.common_step_counter == 0
    tree = env.lifecycle.capture()
    _steps(env, 3, seed=1)
    env.lifecycle.restore(tree)
    assert_same(env.lifecycle.capture(), tree, "restored")


def _first(node, kind):
    """Path of the first value of `kind` in a component state, depth first."""
    items = node.items() if isinstance(node, dict) else enumerate(node)
    for key, value in items:
        if isinstance(value, kind):
            return (key,)
        if isinstance(value, (dict, list)):
            found = _first(value, kind)
            if found:
                return (key, *found)
    return ()


def _damage(component, kind, change):
    def damage(tree):
        node = tree["components"][component]
        path = _first(node, kind)
        assert path, f"{component} holds no {kind.__name__}"
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = change(node[path[-1]])
    return damage


def _watchboard_term(change):
    def damage(tree):
        term = tree["components"]["watchboard"]["actuator"]
        key = next(k for k, v in term.items() if isinstance(v, torch.Tensor) and not k.startswith("_episodic_"))
        term[key] = change(term[key])
    return damage


def _actuator_entry(key, value):
    def damage(tree):
        term = tree["components"]["watchboard"]["actuator"]
        if value is None:
            del term[key]
        else:
            term[key] = value
    return damage


@pytest.mark.parametrize("damage, message", [
    (_watchboard_term(lambda t: "text"), "Invalid native monitor state for 'actuator'."),
    (_actuator_entry("joint_vel_plot_scale", torch.zeros(3)), "Invalid native monitor state for 'actuator'."),
    (_actuator_entry("joint_vel_plot_scale", None), "Invalid native monitor state for 'actuator'."),
    (_actuator_entry("joint_vel_plot_offset", 0.0), "Invalid native monitor state for 'actuator'."),
    (_watchboard_term(lambda t: t.new_zeros(NUM_ENVS + 1)), "Invalid native monitor state for 'actuator'."),
    (_watchboard_term(lambda t: t.double()), "Invalid native monitor state for 'actuator'."),
    (_damage("payoffdesk", torch.Tensor, lambda t: t[:1]), None),
    (_damage("action_manager", torch.Tensor, lambda t: t.double()), None),
    (_damage("event_manager", torch.Tensor, lambda t: t[None]), None),
    (_damage("articulation_data", torch.Tensor, lambda t: t[:1]), None),
], ids=["monitor-type", "monitor-number-to-rows", "monitor-dropped", "monitor-added", "monitor-shape",
        "monitor-dtype", "rewards", "actions", "events", "robot-data"])
def test_a_damaged_component_entry_is_refused_and_leaves_the_environment_as_it_was(make_compiled, damage, message):
    env = make_compiled()
    _steps(env, 3, seed=2)
    tree = env.lifecycle.capture()
    _steps(env, 4, seed=3)  # the live state now differs from the snapshot everywhere
    damage(tree)
    before = env.lifecycle.capture()
    with env.sim.record_physics_calls() as log, pytest.raises(SnapshotError) as info:
        env.lifecycle.restore(tree)
    if message is not None:
        assert str(info.value) == message
    assert [c.name for c in log if not c.name.startswith("get_")] == []
    assert_same(env.lifecycle.capture(), before, "environment")


@pytest.fixture
def main_job_env():
    """The main job's environment with volume points on the arm's hand, two environments, stepped past a
    time-out so that every per-episode value exists."""
    with main_job.main_job_env() as env:
        yield env


def _tensor_paths(node, path=()):
    if isinstance(node, torch.Tensor):
        yield path
    elif isinstance(node, dict):
        for key, value in node.items():
            yield from _tensor_paths(value, (*path, key))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from _tensor_paths(value, (*path, index))


def test_a_tensor_without_data_anywhere_in_the_tree_is_refused_before_anything_is_written(main_job_env):
    # A "meta" tensor has the captured shape and dtype but no values: it must be refused by the checks, not
    # fail half-way through the writes.
    env = main_job_env
    tree = env.lifecycle.capture()
    paths = list(_tensor_paths(tree))
    assert any(key.startswith("_episodic_") for path in paths for key in path if isinstance(key, str))
    sensors = {path[2] for path in paths if path[:2] == ("components", "sensors")}
    assert {"volume_points", "depth_camera", "motion_reference"} <= sensors
    assert {path[0] for path in paths} == {"native_properties", "scene", "environment", "components", "rng"}
    env.step(torch.zeros(2, env.action_manager.total_action_dim))  # the live state now differs from the tree
    for path in paths:
        *parents, key = path
        holder = tree
        for step in parents:
            holder = holder[step]
        kept = holder[key]
        holder[key] = kept.to("meta")
        before = env.lifecycle.capture()
        try:
            with pytest.raises(SnapshotError):
                env.lifecycle.restore(tree)
        finally:
            holder[key] = kept
        assert_same(env.lifecycle.capture(), before, ".".join(map(str, path)))
    env.lifecycle.restore(tree)  # the undamaged tree still restores
