"""Utilities: configuration classes and small helpers (no tensor library at import)."""

from .configclass import MISSING, configclass

__all__ = ["configclass", "MISSING"]
