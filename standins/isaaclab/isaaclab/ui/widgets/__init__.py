"""Live views of managers. Headless: the visualizer only keeps what it would show."""

from __future__ import annotations

from typing import Any


class ManagerLiveVisualizer:
    """Plots a manager's ``get_active_iterable_terms`` live; here it keeps the manager and its settings."""

    def __init__(self, manager: Any, cfg: Any = None):
        self._manager = manager
        self.cfg = cfg
        self.debug_vis = False

    @property
    def manager(self) -> Any:
        return self._manager

    def get_values(self, env_idx: int = 0):
        """What the live plot would show for environment ``env_idx``."""
        return self._manager.get_active_iterable_terms(env_idx)
