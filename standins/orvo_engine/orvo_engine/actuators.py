"""Actuator capabilities, the actuator-model registry and task actuator requirements.

Loads before the simulator boots (no simulator layer, no tensor library).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from ._refs import check_ref, resolve_ref
from .assets import (  # noqa: F401  (re-exported: actuator compilers import them from here too)
    ActuationSpec,
    ActuatorBinding,
    ActuatorProfile,
    CompiledActuatorGroup,
    NativeAssetContractError,
    resolve_actuator_bindings,
)

# Opaque actuator capability names.
APPLIED_EFFORT = "actuator.applied_effort"
EFFORT_LIMITS = "actuator.effort_limits"
GAIN_RANDOMIZATION = "actuator.gain_randomization"
JOINT_POSITION_COMMAND = "actuator.joint_position_command"
STATEFUL_RESET = "actuator.stateful_reset"
STIFFNESS = "actuator.stiffness"

ACTUATOR_CAPABILITIES = frozenset(
    {APPLIED_EFFORT, EFFORT_LIMITS, GAIN_RANDOMIZATION, JOINT_POSITION_COMMAND, STATEFUL_RESET, STIFFNESS}
)


@dataclass(frozen=True)
class ActuatorModel:
    model_id: str
    config_factory: str
    layout_compiler: str
    runtime_adapter: str
    capabilities: frozenset

    def resolve_config_factory(self) -> Any:
        return resolve_ref(self.config_factory)

    def resolve_layout_compiler(self) -> Any:
        return resolve_ref(self.layout_compiler)

    def resolve_runtime_adapter(self) -> Any:
        return resolve_ref(self.runtime_adapter)


class ActuatorModelRegistry:
    """Actuator models by id; every `register` call is also kept in `calls`, in order."""

    def __init__(self) -> None:
        self.models: dict[str, ActuatorModel] = {}
        self.calls: list[dict[str, Any]] = []

    def register(self, *, model_id, config_factory, layout_compiler, runtime_adapter, capabilities) -> ActuatorModel:
        self.calls.append(
            dict(
                model_id=model_id,
                config_factory=config_factory,
                layout_compiler=layout_compiler,
                runtime_adapter=runtime_adapter,
                capabilities=capabilities,
            )
        )
        if not isinstance(model_id, str) or not model_id:
            raise ValueError(f"model_id must be a non-empty text, got {model_id!r}")
        for ref in (config_factory, layout_compiler, runtime_adapter):
            check_ref(ref)
        if isinstance(capabilities, str):
            raise TypeError("capabilities must be a set of capability names, not a single text")
        caps = frozenset(capabilities)
        unknown = sorted(c for c in caps if c not in ACTUATOR_CAPABILITIES)
        if unknown:
            raise ValueError(f"actuator model {model_id!r} declares unknown capabilities {unknown}")
        model = ActuatorModel(model_id, config_factory, layout_compiler, runtime_adapter, caps)
        if model_id in self.models and self.models[model_id] != model:
            raise ValueError(f"actuator model {model_id!r} is already registered differently")
        self.models[model_id] = model
        return model

    def model(self, model_id: str) -> ActuatorModel:
        try:
            return self.models[model_id]
        except KeyError:
            raise KeyError(f"no actuator model {model_id!r} is registered") from None

    def clear(self) -> None:
        self.models.clear()
        self.calls.clear()


ACTUATOR_MODELS = ActuatorModelRegistry()


_SECTIONS = (("actions", "action"), ("events", "event"))


def task_actuator_requirements(spec: Any, registry: Any) -> dict[str, tuple[str, ...]]:
    """Actuator capabilities the task's terms need, keyed "<section>.<term name>" in MDP order.

    Only terms whose registered builder requires something appear; capabilities are sorted.
    """
    result: dict[str, tuple[str, ...]] = {}
    for section, kind in _SECTIONS:
        terms: Mapping[str, Any] = getattr(spec.mdp, section)
        for name, term in terms.items():
            func = getattr(term, "func", None)
            if not isinstance(func, str) or not registry.has(kind, func):
                continue
            requires = registry.entry(kind, func).requires_actuator
            if requires:
                result[f"{section}.{name}"] = tuple(sorted(requires))
    return result
