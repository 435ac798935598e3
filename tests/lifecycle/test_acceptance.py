"""A compiled portable task (multi-group rewards, a monitor, the randomly delayed action, reset and
interval events) snapshotted through the framework's lifecycle service: after a restore the same
actions give bit-identical observations, rewards, dones and monitor logs."""
from __future__ import annotations

import contextlib
import io
import random
import re
import signal
import threading
import time

import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from tests.fixtures import main_job
from tests.fixtures.digest import digest
from tests.fixtures.imports import built
from tests.fixtures.processes import poll
from tests.fixtures.terrain_meshes import stair_terrain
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


def _hand_obstacle():
    """A greedy edge obstacle along the steps of a small staircase, in float64 rows (queried in float32)."""
    from orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg import GreedyconcatRimpostCfg

    mesh, _ = stair_terrain(3, 0.2)
    cfg = GreedyconcatRimpostCfg(cylinder_radius=0.3, min_points=2)
    obstacle = cfg.class_type(cfg)
    with contextlib.redirect_stdout(io.StringIO()):
        obstacle.generate(mesh, "cpu")
    return obstacle


def _sensor_outputs(env, steps):
    """What each step gives and what the lazily filled sensors read afterwards, copied."""
    g = torch.Generator().manual_seed(13)
    camera, points = env.scene["depth_camera"], env.scene["volume_points"]
    out = []
    for _ in range(steps):
        obs, rewards, terminated, truncated, _ = env.step(
            torch.rand(env.num_envs, env.action_manager.total_action_dim, generator=g) * 2 - 1)
        out.append({"obs": _copy(obs), "rewards": _copy(rewards), "dones": terminated | truncated,
                    "images": _copy(dict(camera.data.output)), "offsets": points.data.penetration_offset.clone()})
    return out


def test_a_snapshot_taken_before_the_sensors_are_first_read_restores_after_and_replays():
    with main_job.main_job_env(stepped=False) as env:
        obstacle = _hand_obstacle()
        env.scene["volume_points"].register_phantomwalls({"edges": obstacle})
        ring = env.scene["depth_camera"].output_history_buffers["distance_to_image_plane_noised"]
        assert ring._buffer is None and obstacle.cylinders._tables == {}  # nothing read yet
        tree = env.lifecycle.capture()
        first = _sensor_outputs(env, 3)
        assert ring._buffer is not None and obstacle.cylinders._tables  # filled by the first read
        env.lifecycle.restore(tree)
        assert ring._buffer is None  # the camera's history is back to not yet filled
        assert_same(_sensor_outputs(env, 3), first, "after restore")
        tree = env.lifecycle.capture()  # and a snapshot of the filled sensors restores over an emptied ring
        second = _sensor_outputs(env, 2)
        env.lifecycle.restore(tree)
        assert_same(_sensor_outputs(env, 2), second, "after the second restore")


def _list_at(*path):
    def find(components):
        node = components
        for key in path:
            node = node[key]
        return node
    return path, find


JOINT_IDS = ("params", "asset_cfg", "joint_ids")
LISTS = {
    "action-joints": _list_at("action_manager", "_terms", "joint_pos", "_joint_ids"),
    "observation-joints": _list_at("observation_manager", "_manager", "_group_obs_term_cfgs", "policy", 0, *JOINT_IDS),
    "reward-joints": _list_at("payoffdesk", "cfg", "task", "tracking", *JOINT_IDS),
    "event-joints": _list_at("event_manager", "_mode_term_cfgs", "reset", 1, *JOINT_IDS),
    "event-triggers": _list_at("event_manager", "_reset_term_last_triggered_step_id"),
    "camera-latencies": _list_at("sensors", "depth_camera", "cfg", "noise_pipeline", "latency", "latency_choices"),
    "robot-stiffness": _list_at("articulations", "robot", "cfg", "description", "joint_stiffness"),
    # empty in this environment: only a longer list differs
    "reward-term-names": _list_at("payoffdesk", "_term_names"),
    "reward-term-cfgs": _list_at("payoffdesk", "_term_cfgs"),
}
CHANGES = {
    "shortened": lambda items: items[:-1],
    "lengthened": lambda items: items + (items[-1:] or [0]),
    "emptied": lambda items: [],
    "retyped": lambda items: [float(i) if isinstance(i, int) else 0 for i in items],
}
CASES = [(where, change) for where in LISTS for change in CHANGES
         if change == "lengthened" or not where.startswith("reward-term-")]


@pytest.mark.parametrize("where, change", CASES, ids=[f"{where}-{change}" for where, change in CASES])
def test_a_configuration_list_of_another_length_or_element_type_is_refused_with_nothing_written(
        main_job_env, where, change):
    env = main_job_env
    tree = env.lifecycle.capture()
    env.step(torch.zeros(env.num_envs, env.action_manager.total_action_dim))  # the live state now differs
    path, find = LISTS[where]
    holder = _list_at(*path[:-1])[1](tree["components"])
    holder[path[-1]] = CHANGES[change](list(holder[path[-1]]))
    before = env.lifecycle.capture()
    with pytest.raises(SnapshotError) as info:
        env.lifecycle.restore(tree)
    where = f"components.{'.'.join(map(str, path))}"
    if change == "retyped":
        assert str(info.value) == f"State value is incompatible at {where}."
    else:
        assert str(info.value).startswith(f"State list has {len(holder[path[-1]])} items at {where}, the live one ")
    assert_same(env.lifecycle.capture(), before, "environment")


def test_a_step_an_interrupt_left_unfinished_is_named_until_it_is_cancelled(make_compiled, monkeypatch):
    from orvo_engine.lifecycle import LifecycleError

    env = make_compiled()
    _steps(env, 1, seed=3)
    tree = env.lifecycle.capture()

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        patch.setattr(env.sim, "step", interrupted)
        with pytest.raises(KeyboardInterrupt):
            _steps(env, 1, seed=4)
    # the interrupt does not cancel the step: what refuses to go on says how to
    how = "; if an earlier step was interrupted, call env.lifecycle.cancel_step() to end it first."
    with pytest.raises(LifecycleError) as info:
        _steps(env, 1, seed=4)
    assert str(info.value) == "before_step called while a step is already in progress" + how
    for operation, call in (("capture", env.lifecycle.capture), ("restore", lambda: env.lifecycle.restore(tree))):
        with pytest.raises(SnapshotError) as info:
            call()
        assert str(info.value) == f"Cannot {operation} a snapshot while a step is in progress" + how
    with pytest.raises(LifecycleError) as info:
        env.lifecycle.record_transition(actions=None, observations=None, rewards=None, dones=None, timeouts=None)
    assert str(info.value) == "record_transition called before the step ended" + how
    env.lifecycle.cancel_step()
    _steps(env, 2, seed=5)
    env.lifecycle.restore(tree)
    assert env.lifecycle.steps_completed == 3 and env.lifecycle.steps_cancelled == 1


RING = ("sensors", "depth_camera", "output_history_buffers", "distance_to_image_plane_noised")
# A ring as a snapshot holds it, damaged: (storage, pointer) of a filled ring -> new entries.
LAZY_DAMAGES = {
    "storage-number": lambda storage, pointer: (3.0, pointer),
    "storage-zero-not-made": lambda storage, pointer: (0, -1),
    "storage-text": lambda storage, pointer: ("storage", pointer),
    "storage-list": lambda storage, pointer: ([storage], pointer),
    "storage-row-short": lambda storage, pointer: (storage[:, :-1].clone(), pointer),
    "storage-slot-short": lambda storage, pointer: (storage[:-1].clone(), pointer),
    "storage-image-short": lambda storage, pointer: (storage[:, :, :-1].clone(), pointer),
    "storage-dtype": lambda storage, pointer: (storage.double(), pointer),
    "storage-1d": lambda storage, pointer: (storage.flatten(), pointer),
    "storage-0d": lambda storage, pointer: (storage.sum(), pointer),
    "storage-meta": lambda storage, pointer: (storage.to("meta"), pointer),
    "pointer-none": lambda storage, pointer: (storage, None),
    "pointer-float": lambda storage, pointer: (storage, 1.5),
    "pointer-placeholder": lambda storage, pointer: (storage, -1),
    "pointer-dtype": lambda storage, pointer: (storage, pointer.long()),
    "pointer-short": lambda storage, pointer: (storage, pointer[:-1].clone()),
    "pointer-0d": lambda storage, pointer: (storage, pointer[0].clone()),
    "storage-not-made": lambda storage, pointer: (None, pointer),
    "not-made-pointer-none": lambda storage, pointer: (None, None),
    "not-made-pointer-float": lambda storage, pointer: (None, 1.5),
    "not-made-pointer-text": lambda storage, pointer: (None, "-1"),
    "both": lambda storage, pointer: (storage.double(), pointer.long()),
    "both-swapped": lambda storage, pointer: (pointer, storage),
}


def _camera_steps(env, count, seed):
    """Steps that read the camera after each step (it updates when read)."""
    g = torch.Generator().manual_seed(seed)
    for _ in range(count):
        env.step(torch.rand(env.num_envs, env.action_manager.total_action_dim, generator=g) * 2 - 1)
        env.scene["depth_camera"].data


def _at(components, path):
    for key in path:
        components = components[key]
    return components


def _latency_ring(components):
    """The path of the latency model's delay line's ring: it keeps the frames in a ring of its own."""
    terms = ("sensors", "depth_camera", "_noise_terms", "distance_to_image_plane")
    where = next(index for index, term in _at(components, terms).items() if "delay_buffer" in term)
    return (*terms, where, "delay_buffer", "_circular_buffer")


# (the ring's path in a snapshot's components, whether the live ring holds frames when the damaged snapshot is
# restored): the camera's history ring fills at its first read, the latency ring when the camera is built.
DAMAGED_RINGS = [
    pytest.param(lambda components: RING, False, id="history-live-not-made"),
    pytest.param(lambda components: RING, True, id="history-live-filled"),
    pytest.param(_latency_ring, True, id="latency-live-filled"),
]


@pytest.mark.parametrize("ring, filled", DAMAGED_RINGS)
@pytest.mark.parametrize("damage", LAZY_DAMAGES)
def test_a_damaged_ring_entry_is_refused_naming_it_with_nothing_written(damage, ring, filled):
    with main_job.main_job_env(stepped=False) as env:
        empty = env.lifecycle.capture()
        _camera_steps(env, 1, seed=5)
        tree = env.lifecycle.capture()
        path = ring(tree["components"])
        entry = _at(tree["components"], path)
        entry["_buffer"], entry["_pointer"] = LAZY_DAMAGES[damage](entry["_buffer"], entry["_pointer"])
        if filled:
            _camera_steps(env, 2, seed=6)  # the live state now differs from the snapshot everywhere
        else:
            env.lifecycle.restore(empty)
        before = env.lifecycle.capture()
        assert (_at(before["components"], path)["_buffer"] is not None) == filled
        with pytest.raises(SnapshotError, match=re.escape(f" is incompatible at components.{'.'.join(map(str, path))}")):
            env.lifecycle.restore(tree)
        assert_same(env.lifecycle.capture(), before, "environment")
        _camera_steps(env, 1, seed=7)  # and the ring still works


@pytest.mark.parametrize("filled", [False, True], ids=["live-not-made", "live-filled"])
@pytest.mark.parametrize("made", [False, True], ids=["snapshot-not-made", "snapshot-filled"])
def test_a_history_ring_restores_as_not_made_or_as_filled_whatever_the_live_ring_holds(made, filled):
    with main_job.main_job_env(stepped=False) as env:
        ring = env.scene["depth_camera"].output_history_buffers[RING[-1]]
        empty = env.lifecycle.capture()
        _camera_steps(env, 2, seed=5)
        tree = env.lifecycle.capture() if made else empty
        after = _sensor_outputs(env, 2)
        env.lifecycle.restore(empty)
        if filled:
            _camera_steps(env, 3, seed=6)
        assert (ring._buffer is not None) == filled
        env.lifecycle.restore(tree)
        assert (ring._buffer is not None) == made
        assert_same(env.lifecycle.capture(), tree, "restored")
        if made:
            assert_same(_sensor_outputs(env, 2), after, "after restore")


PARTLY = ("a snapshot restore was interrupted and may have left the environment partly restored; restore a "
          "snapshot again.")


@pytest.mark.parametrize("owner, write", [("scene", "reset_to"), ("sim", "forward")])
def test_a_restore_that_fails_while_writing_refuses_steps_and_captures_until_a_restore_ends_whole(
        make_compiled, monkeypatch, owner, write):
    from orvo_engine.lifecycle import LifecycleError

    from orvo_engine_isaacsim.adapter import IsaacSimAdapter

    env = make_compiled()
    wrapper = IsaacSimAdapter.wrap_for_rl(env)
    _steps(env, 2, seed=6)
    tree = env.lifecycle.capture()
    refused = {**tree, "rng": {}}  # refused by the last check, before anything is written
    with pytest.raises(SnapshotError, match="^Isaac RNG snapshot is malformed"):
        env.lifecycle.restore(refused)
    _steps(env, 2, seed=7)

    def broken(*args, **kwargs):
        raise RuntimeError("the simulation is gone")

    with monkeypatch.context() as patch:
        patch.setattr(getattr(env, owner), write, broken)
        with pytest.raises(RuntimeError, match="^the simulation is gone$"):
            env.lifecycle.restore(tree)
    left = digest(env.lifecycle.provider.capture())  # the provider itself still reads it
    action = torch.zeros(NUM_ENVS, wrapper.num_actions)
    for step in (env.step, wrapper.step):
        with pytest.raises(LifecycleError) as info:
            step(action)
        assert str(info.value) == "Cannot step: " + PARTLY
    with pytest.raises(SnapshotError) as info:
        env.lifecycle.capture()
    assert str(info.value) == "Cannot capture a snapshot: " + PARTLY
    with pytest.raises(SnapshotError, match="^Isaac RNG snapshot is malformed"):  # still marked
        env.lifecycle.restore(refused)
    with pytest.raises(LifecycleError, match="^Cannot step: "):
        wrapper.step(action)
    assert digest(env.lifecycle.provider.capture()) == left and not env.lifecycle.in_step
    env.lifecycle.restore(tree)
    assert_same(env.lifecycle.capture(), tree, "restored")
    wrapper.step(action)
    assert env.lifecycle.steps_completed == 5


def test_a_sigint_at_any_moment_of_a_provider_restore_leaves_the_snapshot_or_the_state_before_never_a_mark(
        make_compiled):
    env = make_compiled()
    _steps(env, 2, seed=8)
    tree = env.lifecycle.capture()
    snapshot = digest(tree)
    provider = env.lifecycle.provider  # the provider itself holds the interrupt, whichever framework calls it
    spans = []
    for seed in range(3):
        _steps(env, 1, seed=seed)
        start = time.perf_counter()
        provider.restore(tree)
        spans.append(time.perf_counter() - start)
    span, draw, main = min(spans), random.Random(40), threading.main_thread().ident
    handled, outcomes = [], []

    def on_sigint(signum, frame):  # the default handler, telling the test that it ran
        handled.append(signum)
        signal.default_int_handler(signum, frame)

    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        for round_ in range(40):
            _steps(env, 1, seed=100 + round_)
            before = digest(env.lifecycle.capture())
            handled.clear()
            timer = threading.Timer(draw.uniform(0, span), signal.pthread_kill, (main, signal.SIGINT))
            returned = False
            try:
                timer.start()
                try:
                    provider.restore(tree)
                    returned = True
                finally:
                    timer.join()
                    poll(lambda: handled, 60.0, step=0.001)  # a signal that lands after the restore raises here
            except KeyboardInterrupt:
                pass
            timer.join()
            assert handled == [signal.SIGINT]
            # the framework's lifecycle service marks what a restore cut in its writes leaves: a SIGINT never does
            assert not env.lifecycle.restore_interrupted, f"round {round_}: a SIGINT cut the writes"
            state = digest(env.lifecycle.capture())
            assert state in (snapshot, before), f"round {round_}: the restore left a mix"
            outcomes.append(("snapshot" if state == snapshot else "before") + ("" if returned else ", interrupted"))
    finally:
        signal.signal(signal.SIGINT, previous)
    assert any(outcome.endswith("interrupted") for outcome in outcomes), outcomes
    env.lifecycle.restore(tree)
    assert digest(env.lifecycle.capture()) == snapshot
    _steps(env, 1, seed=9)
