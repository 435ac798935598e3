"""Buffers of a rigid object (one body per instance)."""

from __future__ import annotations

from ..asset_data import RootData, TimestampedBuffer

__all__ = ["RigidObjectData", "TimestampedBuffer"]


class RigidObjectData(RootData):
    """Root and body buffers of a rigid object; new attributes may be added freely."""

    def __init__(self, view, device, gravity_dir):
        super().__init__(view, device, gravity_dir)
        self.body_names: list = []
