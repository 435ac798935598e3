"""Mesh tiles: stairs and box grids made of closed box columns."""

from .mesh_terrains import inverted_pyramid_stairs_terrain, pyramid_stairs_terrain, random_grid_terrain

__all__ = ["inverted_pyramid_stairs_terrain", "pyramid_stairs_terrain", "random_grid_terrain"]
