"""Per-environment asynchronous buffers: rows advance independently of each other."""

from .laggingring import Laggingring
from .lagqueue import Lagqueue

__all__ = ["Laggingring", "Lagqueue"]
