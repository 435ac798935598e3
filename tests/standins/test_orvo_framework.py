"""Framework and portable-record behaviours the backend relies on but its own tests cannot see."""
import pytest
import torch

import orvo_engine
from orvo_api.data import resolve_data_path
from orvo_api.spec.mdp import EntityRef, RewardTermSpec
from orvo_engine.bridge import entity
from orvo_engine.compile import CompileCtx, compile_mdp, flatten_reward_groups
from orvo_engine.lifecycle import LifecycleError, SnapshotError, attach_lifecycle
from orvo_engine.name_order import copy_named_columns_
from orvo_engine.registry import TermRegistry
from tests.fixtures.imports import load_report
from tests.fixtures.threads import on_thread
from tests.fixtures.tiny_task import ENGINE, tiny_task

PRE_BOOT = ["orvo_engine", "orvo_engine.base", "orvo_engine.compile", "orvo_engine.registry", "orvo_engine.actuators",
            "orvo_engine.assets", "orvo_engine.bridge", "orvo_api.spec.task", "orvo_api.spec.mdp",
            "orvo_api.spec.capability", "orvo_api.spec.robot", "orvo_api.data"]


@pytest.mark.parametrize("module", PRE_BOOT)
def test_pre_boot_modules_load_without_simulator_or_torch(module):
    report = load_report(module)
    assert report["error"] is None and report["platform"] == []


@pytest.fixture
def binding():
    orvo_engine.clear_registrations()
    entity.register(ENGINE, kinds=("joint", "body", "fixed_tendon", "object_collection"),
                    cfg=("isaaclab.managers", "SceneEntityCfg"), container=list)
    yield
    orvo_engine.clear_registrations()


def _ctx(task):
    return CompileCtx(engine=ENGINE, spec=task, resolution=None, profile={}, num_envs=2, device="cpu")


def test_params_are_fresh_and_entity_refs_become_engine_selectors(binding):
    from isaaclab.managers import SceneEntityCfg

    names = ("a", "b")
    term = RewardTermSpec(func=len, params={"asset_cfg": EntityRef("robot", joint_names=names), "ranges": (1, 2)})
    ctx = _ctx(tiny_task())
    first, second = ctx.params(term), ctx.params(term)
    assert first is not second and first["ranges"] is term.params["ranges"]
    cfg = first["asset_cfg"]
    assert isinstance(cfg, SceneEntityCfg) and cfg.name == "robot" and cfg.joint_names == ["a", "b"]
    assert ctx.entity(None).name == "robot"


def test_compile_without_an_entity_binding_names_the_missing_plugin():
    orvo_engine.clear_registrations()
    with pytest.raises(LookupError, match="no scene-entity binding registered for engine 'isaacsim'"):
        _ctx(tiny_task()).entity("robot")


def test_registry_refuses_duplicates_and_bare_text_declarations():
    terms = TermRegistry(ENGINE)
    terms.register("event", "push", len, provides=("root.velocity_write",))
    with pytest.raises(ValueError, match="already registered"):
        terms.register("event", "push", len)
    with pytest.raises(TypeError, match="tuple of capability names"):
        terms.register("event", "kick", len, provides=("root.velocity_write"))  # the missing comma
    assert [(e.kind, e.name) for e in terms.entries()] == [("event", "push")]


def test_compile_mdp_calls_builders_with_term_and_ctx_and_keeps_orders(binding):
    seen = []
    terms = TermRegistry(ENGINE)
    for kind in ("observation", "reward", "termination", "curriculum", "command", "event"):
        terms.portable(kind)(lambda spec, ctx, kind=kind: seen.append((kind, spec, ctx)) or kind)
    terms.action("joint_position")(lambda spec, ctx: "action")
    terms.register("event", "reset_joints_by_offset", lambda spec, ctx: "named event")
    task = tiny_task(combine_method="sum", policy_settings={"concatenate_terms": False})
    ctx = _ctx(task)
    out = compile_mdp(task.mdp, ctx, terms)
    assert list(out) == ["observations", "actions", "rewards", "terminations", "events", "commands", "curriculum"]
    assert out["observations"]["policy"] == {"concatenate_terms": False, "terms": dict.fromkeys(
        ["joint_pos", "joint_vel", "command", "last_action"], "observation")}
    assert out["rewards"]["task"] == {"tracking": "reward", "combine_method": "sum"}
    assert out["events"] == {"reset_joints": "named event"}
    assert out["actions"] == {"joint_pos": "action"}
    assert all(c is ctx for _, _, c in seen)
    assert flatten_reward_groups(out["rewards"]) == {"tracking": "reward", "joint_vel_l2": "reward"}


@pytest.mark.parametrize("groups", [{"a": {"x": 1}, "b": {"x": 2}}, {"a": {"x": 1, "combine_method": "prod"}}])
def test_flattening_refuses_to_change_the_reward(groups):
    with pytest.raises(ValueError):
        flatten_reward_groups(groups)


def test_lifecycle_refuses_calls_out_of_order():
    env = type("Env", (), {})()
    life = attach_lifecycle(env, tiny_task(), engine=ENGINE)
    assert env.lifecycle is life
    with pytest.raises(LifecycleError):
        life.after_step()
    life.before_step()
    with pytest.raises(LifecycleError):
        life.before_step()
    with pytest.raises(SnapshotError):
        life.capture()  # no provider, and inside a step
    with pytest.raises(LifecycleError) as info:
        life.record_transition(actions=None, observations=None, rewards=None, dones=None, timeouts=None)
    assert str(info.value) == ("record_transition called before the step ended; if an earlier step was "
                               "interrupted, call env.lifecycle.cancel_step() to end it first.")
    life.cancel_step()
    assert life.call_names() == ["after_step", "before_step", "before_step", "cancel_step"]


def test_lifecycle_keeps_only_the_latest_transition_and_logs_no_tensors():
    life = attach_lifecycle(type("Env", (), {})(), tiny_task(), engine=ENGINE)
    for step in range(3):
        life.before_step()
        life.after_step()
        tensors = {key: torch.full((2,), float(step)) for key in ("actions", "observations", "rewards", "dones",
                                                                  "timeouts")}
        life.record_transition(**tensors)
    assert life.transitions == 3 and life.last_transition["rewards"] is tensors["rewards"]
    assert life.call_names()[-3:] == ["before_step", "after_step", "record_transition"]
    assert all(details is None for op, details in life.calls if op == "record_transition")


class _Provider:
    """Restores a tree of the environment's keys into `env.state` key by key, telling the lifecycle when it
    begins and ends writing as the snapshot provider does; `during(key)` runs before each write."""

    def __init__(self, env, during=lambda key: None):
        self.env, self.during = env, during

    def capture(self):
        return dict(self.env.state)

    def restore(self, tree):
        if set(tree) != set(self.env.state):
            raise SnapshotError("Tree keys differ.")
        self.env.lifecycle.before_restore_writes()
        for key in tree:
            self.during(key)
            self.env.state[key] = tree[key]
        self.env.lifecycle.after_restore_writes()


def _lifecycle(during=lambda key: None):
    env = type("Env", (), {})()
    env.state = {"a": 0, "b": 0, "c": 0}
    life = attach_lifecycle(env, tiny_task(), engine=ENGINE)
    life.set_snapshot_provider(_Provider(env, during))
    return env, life


PARTLY = "a snapshot restore was interrupted and may have left the environment partly restored; restore a " \
         "snapshot again."


@pytest.mark.parametrize("thread", ["main", "other"])
@pytest.mark.parametrize("failure", [RuntimeError("the view is gone"), SnapshotError("Re-checked and refused."),
                                     KeyboardInterrupt()], ids=["error", "snapshot-error", "interrupt"])
def test_a_restore_that_fails_while_writing_marks_the_environment_until_a_restore_ends_whole(thread, failure):
    def fail_at_b(key):
        if key == "b" and failing:
            raise failure

    failing = True
    env, life = _lifecycle(fail_at_b)
    run = (lambda call: call()) if thread == "main" else on_thread
    whole = {"a": 1, "b": 2, "c": 3}
    with pytest.raises(SnapshotError, match="^Tree keys differ"):  # refused before writing: no mark
        run(lambda: life.restore({"a": 1}))
    life.before_step()
    life.after_step()
    with pytest.raises(type(failure)):
        run(lambda: life.restore(whole))
    assert env.state == {"a": 1, "b": 0, "c": 0} and life.restore_interrupted
    with pytest.raises(LifecycleError) as info:
        life.before_step()
    assert str(info.value) == "Cannot step: " + PARTLY and not life.in_step
    with pytest.raises(SnapshotError) as info:
        life.capture()
    assert str(info.value) == "Cannot capture a snapshot: " + PARTLY
    with pytest.raises(SnapshotError, match="^Tree keys differ"):  # refused before writing: still marked
        run(lambda: life.restore({"a": 1}))
    with pytest.raises(LifecycleError, match="^Cannot step: "):
        life.before_step()
    failing = False
    run(lambda: life.restore(whole))
    assert env.state == whole and not life.restore_interrupted and life.capture() == whole
    life.before_step()
    life.after_step()
    assert life.steps_completed == 2


def test_copy_named_columns_matches_by_name():
    target = torch.zeros(3, 3)
    values = torch.tensor([[1.0, 2.0], [3.0, 4.0]])
    copy_named_columns_(target, values, torch.tensor([2, 0]), value_names=("c", "a"), target_names=("a", "b", "c"))
    assert target.tolist() == [[4.0, 0.0, 3.0], [0.0, 0.0, 0.0], [2.0, 0.0, 1.0]]


@pytest.mark.parametrize("path", ["../outside", "/etc/passwd", "a/../../b", "link/secret"])
def test_data_paths_cannot_escape_the_root(tmp_path, path):
    root = tmp_path / "data"
    root.mkdir()
    (root / "link").symlink_to(tmp_path)
    with pytest.raises(ValueError, match="escapes the data root"):
        resolve_data_path(path, root=root)
    assert resolve_data_path("terrains/x", root=root) == (root / "terrains/x").resolve()
