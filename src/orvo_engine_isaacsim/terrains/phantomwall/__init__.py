"""Virtual obstacles of the terrains: the obstacle interface, the edge-cylinder obstacles and their configurations."""

from .rimpost_cfg import GreedyconcatRimpostCfg

__all__ = ["GreedyconcatRimpostCfg"]
