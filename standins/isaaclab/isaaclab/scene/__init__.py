"""The interactive scene: builds and drives the assets, sensors and terrain of all environments."""

from .interactive_scene import InteractiveScene
from .interactive_scene_cfg import InteractiveSceneCfg

__all__ = ["InteractiveScene", "InteractiveSceneCfg"]
