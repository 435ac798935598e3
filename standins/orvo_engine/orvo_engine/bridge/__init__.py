"""Bridges between the framework and an engine's running environment."""

from . import entity  # noqa: F401  (plugins import it as `from orvo_engine.bridge import entity`)
