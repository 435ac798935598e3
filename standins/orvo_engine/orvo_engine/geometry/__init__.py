"""Geometry services of the framework."""

from .cylinder import CylinderSpatialGrid

__all__ = ["CylinderSpatialGrid"]
