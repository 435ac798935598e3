"""Contact-buffer overflow: detection and a guard that checks after every step and reset.

The check reads the simulation's contact report (`env.unwrapped.sim.get_contact_report()`: the
rigid patch and contact counts of the current state and the physx budgets for them) and fails when
a count exceeds its budget. Something that is not an environment with a simulation is refused.
"""

from __future__ import annotations

from typing import Any

BUDGET_KEYS = ("gpu_max_rigid_patch_count", "gpu_max_rigid_contact_count", "gpu_collision_stack_size")


class ContactOverflowError(RuntimeError):
    """The physics engine dropped contacts because its contact buffers are too small."""


def check_contact_overflow(env: Any, *, phase: str) -> dict[str, Any]:
    try:
        report = env.unwrapped.sim.get_contact_report()
    except AttributeError as error:
        raise TypeError(f"check_contact_overflow needs an environment whose simulation reports its contacts, "
                        f"got {type(env).__name__} ({error}).") from None
    exceeded = [f"{kind} {report[kind]} > {report['gpu_max_' + kind]}"
                for kind in ("rigid_patch_count", "rigid_contact_count") if report[kind] > report["gpu_max_" + kind]]
    if exceeded:
        raise ContactOverflowError(
            f"Contact buffers overflowed during {phase} ({', '.join(exceeded)}); raise the engine profile's "
            f"{', '.join(BUDGET_KEYS)}."
        )
    return {"phase": phase, "overflow": False, "report": report}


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
