"""Terrains of the package."""
