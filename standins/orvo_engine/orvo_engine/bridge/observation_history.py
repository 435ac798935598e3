"""Clearing observation histories of environments that reset."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


def clear_observation_histories_on_reset(env: Any, env_ids: Any) -> int:
    """Reset the history buffers of every observation term for `env_ids`; return how many.

    The platform's observation manager keeps them per group and term; a manager without
    histories leaves nothing to clear.
    """
    manager = getattr(env, "observation_manager", None)
    histories = getattr(manager, "_group_obs_term_history_buffer", None)
    if not isinstance(histories, Mapping):
        return 0
    cleared = 0
    for group_buffers in histories.values():
        for buffer in group_buffers.values():
            if buffer is not None:
                buffer.reset(batch_ids=env_ids)
                cleared += 1
    return cleared
