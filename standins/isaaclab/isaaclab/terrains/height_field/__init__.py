"""Height-field tiles and the conversion of height fields to triangle meshes."""

from .hf_terrains import pyramid_sloped_terrain, random_uniform_terrain
from .utils import convert_height_field_to_mesh, height_field_to_mesh

__all__ = ["convert_height_field_to_mesh", "height_field_to_mesh", "pyramid_sloped_terrain", "random_uniform_terrain"]
