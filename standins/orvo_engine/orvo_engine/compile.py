"""Compiling a portable MDP into an engine's term configurations.

Loads before the simulator boots: the engine's selector class is resolved only when a selector is
built, through the scene-entity binding the engine's plugin registered.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from orvo_api.spec.mdp import EntityRef

from .actuators import task_actuator_requirements
from .plugins import entity_binding

SECTIONS = ("observations", "actions", "rewards", "terminations", "events", "commands", "curriculum")
_KIND_OF = {
    "observations": "observation",
    "actions": "action",
    "rewards": "reward",
    "terminations": "termination",
    "events": "event",
    "commands": "command",
    "curriculum": "curriculum",
}
_GROUP_SETTINGS = ("concatenate_terms", "concatenate_dim", "enable_corruption", "history_length", "flatten_history_dim")

# The entity a term acts on when it names none.
DEFAULT_ENTITY = "robot"


@dataclass(frozen=True)
class JointPositionTarget:
    """The articulation and joints a joint-position action drives, in action order."""

    name: str
    joint_names: tuple[str, ...]
    preserve_order: bool
    body_names: None = None


class CompileCtx:
    """What every term builder gets besides its term. Engines subclass it to add operations."""

    def __init__(self, *, engine, spec, resolution, profile, num_envs, device, strict=False):
        self.engine = engine
        self.spec = spec
        self.resolution = resolution
        self.profile = profile
        self.num_envs = num_envs
        self.device = device
        self.strict = strict

    def __repr__(self) -> str:
        task_id = getattr(self.spec, "task_id", None)
        return f"{type(self).__name__}(engine={self.engine!r}, task={task_id!r}, num_envs={self.num_envs!r})"

    def entity(self, target: Any) -> Any:
        """The engine's selector for `target`: None (the robot), an entity name, or a record with
        `name` and optionally `joint_names`, `body_names`, `<kind>_names`, `preserve_order`."""
        binding = entity_binding(self.engine)
        if target is None:
            name, source = DEFAULT_ENTITY, None
        elif isinstance(target, str):
            name, source = target, None
        else:
            name, source = target.name, target
        if not isinstance(name, str) or not name:
            raise ValueError(f"an entity selection needs a non-empty name, got {name!r}")
        kwargs: dict[str, Any] = {"name": name}
        if source is not None:
            for kind in binding.kinds:
                names = getattr(source, f"{kind}_names", None)
                if names is not None:
                    if isinstance(names, str):
                        raise TypeError(f"{kind}_names of entity {name!r} must be a sequence of names, not a text")
                    kwargs[f"{kind}_names"] = binding.container(names)
            preserve_order = getattr(source, "preserve_order", None)
            if preserve_order is not None:
                kwargs["preserve_order"] = bool(preserve_order)
        return binding.cfg_class()(**kwargs)

    def params(self, term: Any) -> dict[str, Any]:
        """A new mapping of the term's parameters with every `EntityRef` turned into a selector.

        Other values are handed over as they are (containers are rebuilt only where they hold a
        reference), so the caller may add, remove and replace entries freely.
        """
        raw = getattr(term, "params", None)
        if raw is None:
            return {}
        if not isinstance(raw, Mapping):
            raise TypeError(f"term params must be a mapping, got {type(raw).__name__}")
        return {key: self._resolve_value(value) for key, value in raw.items()}

    def _resolve_value(self, value: Any) -> Any:
        if isinstance(value, EntityRef):
            return self.entity(value)
        if isinstance(value, Mapping) and _holds_ref(value):
            return {k: self._resolve_value(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)) and _holds_ref(value):
            items = [self._resolve_value(v) for v in value]
            return items if isinstance(value, list) else tuple(items)
        return value


def _holds_ref(value: Any) -> bool:
    if isinstance(value, EntityRef):
        return True
    if isinstance(value, Mapping):
        return any(_holds_ref(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return any(_holds_ref(v) for v in value)
    return False


def _build(registry: Any, section: str, name: str, term: Any, ctx: CompileCtx) -> Any:
    entry = registry.entry_for_term(_KIND_OF[section], term)
    try:
        return entry.builder(term, ctx)
    except Exception as exc:
        # Same exception object and message; the note only says where it happened.
        exc.add_note(f"while building {section} term {name!r} for engine {registry.engine!r}")
        raise


def _group_terms(group: Any) -> Mapping[str, Any]:
    terms = getattr(group, "terms", group)
    if not isinstance(terms, Mapping):
        raise TypeError(f"a term group must hold a mapping of terms, got {type(terms).__name__}")
    return terms


def compile_mdp(mdp: Any, ctx: CompileCtx, registry: Any) -> dict[str, Any]:
    """Build every term of `mdp` with the registry's builders.

    Returns the seven sections: "observations" maps group names to {"terms": {...}, <settings>},
    "rewards" maps group names to {term name: cfg, ["combine_method": text]}, every other section
    maps term names to configurations. Orders follow the portable MDP.
    """
    compiled: dict[str, Any] = {}

    observations: dict[str, Any] = {}
    for group_name, group in mdp.observations.items():
        compiled_group: dict[str, Any] = {}
        for setting in _GROUP_SETTINGS:
            value = getattr(group, setting, None)
            if value is not None:
                compiled_group[setting] = value
        compiled_group["terms"] = {
            name: _build(registry, "observations", f"{group_name}/{name}", term, ctx)
            for name, term in _group_terms(group).items()
        }
        observations[group_name] = compiled_group
    compiled["observations"] = observations

    compiled["actions"] = {name: _build(registry, "actions", name, t, ctx) for name, t in mdp.actions.items()}

    rewards: dict[str, Any] = {}
    for group_name, group in mdp.rewards.items():
        compiled_rewards = {
            name: _build(registry, "rewards", f"{group_name}/{name}", term, ctx)
            for name, term in _group_terms(group).items()
        }
        combine_method = getattr(group, "combine_method", None)
        if combine_method is not None:
            if "combine_method" in compiled_rewards:
                raise ValueError(f"reward group {group_name!r} has a term named 'combine_method'")
            compiled_rewards["combine_method"] = combine_method
        rewards[group_name] = compiled_rewards
    compiled["rewards"] = rewards

    for section in ("terminations", "events", "commands", "curriculum"):
        terms = getattr(mdp, section)
        compiled[section] = {name: _build(registry, section, name, t, ctx) for name, t in terms.items()}
    return compiled


def observation_group_settings(compiled_group: Mapping[str, Any]) -> dict[str, Any]:
    """The group settings of a compiled observation group (everything but "terms"), in order."""
    return {key: value for key, value in compiled_group.items() if key != "terms"}


def flatten_reward_groups(compiled: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    """All reward terms of all groups in one mapping, for a manager that sums one reward.

    Two groups with a term of the same name, or a group combined other than by summing, cannot
    be flattened without changing the reward, so both are refused.
    """
    flat: dict[str, Any] = {}
    owner: dict[str, str] = {}
    for group_name, group in compiled.items():
        for name, cfg in group.items():
            if name == "combine_method":
                if cfg not in (None, "sum"):
                    raise ValueError(
                        f"reward group {group_name!r} combines its terms by {cfg!r}; a single reward "
                        f"manager only sums terms"
                    )
                continue
            if name in flat:
                raise ValueError(
                    f"reward term {name!r} appears in groups {owner[name]!r} and {group_name!r}; "
                    f"term names must be unique to flatten reward groups"
                )
            flat[name] = cfg
            owner[name] = group_name
    return flat


def _iter_terms(mdp: Any):
    for group_name, group in mdp.observations.items():
        for name, term in _group_terms(group).items():
            yield "observations", f"{group_name}/{name}", term
    for name, term in mdp.actions.items():
        yield "actions", name, term
    for group_name, group in mdp.rewards.items():
        for name, term in _group_terms(group).items():
            yield "rewards", f"{group_name}/{name}", term
    for section in ("terminations", "events", "commands", "curriculum"):
        for name, term in getattr(mdp, section).items():
            yield section, name, term


def contract_report(spec: Any, *, engine: str, registry: Any, capabilities: Any) -> dict[str, Any]:
    """What of the task the engine supports: unbuildable terms, missing capabilities, actuator needs."""
    unsupported = []
    for section, name, term in _iter_terms(spec.mdp):
        try:
            registry.entry_for_term(_KIND_OF[section], term)
        except KeyError as exc:
            unsupported.append({"section": section, "term": name, "reason": exc.args[0]})
    required = tuple(sorted(set(getattr(spec, "required_capabilities", ()))))
    missing = tuple(c for c in required if c not in capabilities)
    return {
        "engine": engine,
        "task_id": spec.task_id,
        "supported": not unsupported and not missing,
        "unsupported_terms": unsupported,
        "required_capabilities": required,
        "missing_capabilities": missing,
        "capabilities": tuple(capabilities),
        "actuator_requirements": task_actuator_requirements(spec, registry),
    }


def joint_position_target(spec: Any, ctx: CompileCtx) -> JointPositionTarget:
    """The joints a joint-position action drives: the target's joints, or all robot joints.

    Order is preserved unless the target says otherwise: the portable action lists its joints
    in action order.
    """
    target = getattr(spec, "target", None)
    name = DEFAULT_ENTITY if target is None else target.name
    joint_names = None if target is None else target.joint_names
    if joint_names is None:
        joint_names = tuple(ctx.spec.robot.joint_names)
    preserve_order = True if target is None or target.preserve_order is None else bool(target.preserve_order)
    if not joint_names:
        raise ValueError(f"the joint-position action on {name!r} selects no joints")
    return JointPositionTarget(name, tuple(joint_names), preserve_order)
