"""Contact-buffer overflow: detection and a guard that checks after every step and reset.

The simulation reports overflow through `env.unwrapped.sim.contact_overflow` (a count, or a
truthy flag) when it has one; a simulation without that attribute never overflows.
"""

from __future__ import annotations

from typing import Any

BUDGET_KEYS = ("gpu_max_rigid_patch_count", "gpu_max_rigid_contact_count", "gpu_collision_stack_size")


class ContactOverflowError(RuntimeError):
    """The physics engine dropped contacts because its contact buffers are too small."""


def check_contact_overflow(env: Any, *, phase: str) -> dict[str, Any]:
    unwrapped = getattr(env, "unwrapped", env)
    sim = getattr(unwrapped, "sim", None)
    overflow = getattr(sim, "contact_overflow", 0) if sim is not None else 0
    if overflow:
        raise ContactOverflowError(
            f"Contact buffers overflowed during {phase} ({overflow!r}); raise the engine profile's "
            f"{', '.join(BUDGET_KEYS)}."
        )
    return {"phase": phase, "overflow": False}


class OverflowGuard:
    """Forwards the environment interface and checks for overflow after `step` and `reset`."""

    def __init__(self, env: Any):
        self.env = env

    @property
    def unwrapped(self) -> Any:
        return self.env.unwrapped

    @property
    def render_mode(self) -> Any:
        return self.env.render_mode

    @property
    def observation_space(self) -> Any:
        return self.env.observation_space

    @property
    def action_space(self) -> Any:
        return self.env.action_space

    def step(self, action: Any) -> Any:
        result = self.env.step(action)
        check_contact_overflow(self.env, phase="step")
        return result

    def reset(self, *args: Any, **kwargs: Any) -> Any:
        result = self.env.reset(*args, **kwargs)
        check_contact_overflow(self.env, phase="reset")
        return result

    def close(self) -> Any:
        return self.env.close()

    def __str__(self) -> str:
        return f"<OverflowGuard{self.env}>"

    def __repr__(self) -> str:
        return str(self)


def attach_overflow_guard(env: Any) -> OverflowGuard:
    return OverflowGuard(env)
