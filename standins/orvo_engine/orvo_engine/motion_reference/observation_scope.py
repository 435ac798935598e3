"""An observation manager that computes observations inside the reference-frame scope."""

from __future__ import annotations

from typing import Any


class ReferenceFrameObservationManager:
    """Wraps the platform's observation manager and offers everything it offers.

    Observations are computed by the wrapped manager; reference-frame observation terms read
    their frame from the environment's motion references, so nothing is changed here yet.
    """

    def __init__(self, observation_manager: Any, env: Any):
        self.__dict__["_manager"] = observation_manager
        self.__dict__["_env"] = env

    @property
    def manager(self) -> Any:
        return self.__dict__["_manager"]

    def __getattr__(self, name: str) -> Any:
        manager = self.__dict__.get("_manager")
        if manager is None:
            raise AttributeError(name)
        return getattr(manager, name)

    def __setattr__(self, name: str, value: Any) -> None:
        # Writes go to the wrapped manager, whose state this object stands for.
        setattr(self.__dict__["_manager"], name, value)

    def compute(self, *args, **kwargs) -> Any:
        return self.manager.compute(*args, **kwargs)

    def compute_group(self, *args, **kwargs) -> Any:
        return self.manager.compute_group(*args, **kwargs)

    def reset(self, *args, **kwargs) -> Any:
        return self.manager.reset(*args, **kwargs)

    @property
    def group_obs_dim(self) -> Any:
        return self.manager.group_obs_dim

    @property
    def group_obs_term_dim(self) -> Any:
        return self.manager.group_obs_term_dim

    @property
    def active_terms(self) -> Any:
        return self.manager.active_terms

    def __str__(self) -> str:
        return str(self.manager)

    def __repr__(self) -> str:
        return f"ReferenceFrameObservationManager({self.manager!r})"
