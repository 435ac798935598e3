"""Where the framework finds this backend's engine adapter.

The plugin registers "orvo_engine_isaacsim.facade:IsaacSimAdapter"; the framework resolves it
before the simulator boots, which the adapter module allows.
"""

from .adapter import IsaacSimAdapter

__all__ = ["IsaacSimAdapter"]
