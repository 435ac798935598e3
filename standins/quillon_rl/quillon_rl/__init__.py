"""The RL library's environment interface (stand-in)."""

__version__ = "0.1.0"
