"""Where the platform's shared assets live.

The stand-in ships no asset and reads none: materials that name a file below these directories are
recorded on the stage by path only (see ``isaaclab.sim.spawners.materials``).
"""

import os

__all__ = ["ISAACLAB_NUCLEUS_DIR", "ISAAC_NUCLEUS_DIR", "NUCLEUS_ASSET_ROOT_DIR"]

NUCLEUS_ASSET_ROOT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "assets_root")
ISAAC_NUCLEUS_DIR = f"{NUCLEUS_ASSET_ROOT_DIR}/Isaac"
ISAACLAB_NUCLEUS_DIR = f"{ISAAC_NUCLEUS_DIR}/IsaacLab"
