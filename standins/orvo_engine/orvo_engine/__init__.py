"""The cross-engine framework (stand-in).

This module, `.base`, `.compile`, `.registry` and `.actuators` load before any simulator boots:
they import neither the simulator layer nor the tensor library.
"""

from ._refs import resolve_ref
from .plugins import (
    calls as registration_calls,
    clear_registrations,
    register_adapter,
    register_sub_terrain,
    register_terrain,
)

__version__ = "0.1.5"

__all__ = [
    "clear_registrations",
    "register_adapter",
    "register_sub_terrain",
    "register_terrain",
    "registration_calls",
    "resolve_ref",
]
