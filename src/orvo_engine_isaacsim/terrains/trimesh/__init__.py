"""Mesh tiles of the package's terrains: the motion-matched tile, read from a data directory."""
