"""Visualisation markers."""

from .visualization_markers import VisualizationMarkers, VisualizationMarkersCfg

__all__ = ["VisualizationMarkers", "VisualizationMarkersCfg"]
