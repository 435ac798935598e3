"""Converters of asset files into USD files."""

from .mesh_converter import AssetConverterBaseCfg, MeshConverter, MeshConverterCfg

__all__ = ["AssetConverterBaseCfg", "MeshConverter", "MeshConverterCfg"]
