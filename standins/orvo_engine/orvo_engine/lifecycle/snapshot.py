"""Snapshot errors."""


class SnapshotError(Exception):
    """A snapshot that cannot be taken, or that does not fit what it is restored into."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message
