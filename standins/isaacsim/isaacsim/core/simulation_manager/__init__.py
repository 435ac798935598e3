"""The simulation manager: access to the physics simulation view of the running simulation.

The simulation context hands the manager a new physics simulation view every time the simulation starts
playing and takes it back (invalidated) when it stops; in between ``get_physics_sim_view`` returns it, and
before the first start or after a stop it returns None.
"""

from __future__ import annotations

__all__ = ["SimulationManager"]


class SimulationManager:
    _physics_sim_view = None

    @classmethod
    def get_physics_sim_view(cls):
        return cls._physics_sim_view

    @classmethod
    def _set_physics_sim_view(cls, view) -> None:
        old = cls._physics_sim_view
        if old is not None and old is not view:
            old.invalidate()
        cls._physics_sim_view = view
