"""Location of the framework's data files."""

from __future__ import annotations

import os
from pathlib import Path

_DATA_ROOT: Path | None = None


def data_root() -> Path:
    """The data root: set by `set_data_root`, else $ORVO_API_DATA_ROOT, else the package's data folder."""
    if _DATA_ROOT is not None:
        return _DATA_ROOT
    env = os.environ.get("ORVO_API_DATA_ROOT")
    return Path(env) if env else Path(__file__).resolve().parent / "data"


def set_data_root(path: str | os.PathLike | None) -> None:
    global _DATA_ROOT
    _DATA_ROOT = None if path is None else Path(path)


def resolve_data_path(path: str | os.PathLike, *, root: str | os.PathLike | None = None) -> Path:
    """Resolve `path` (relative to the data root, or absolute inside it) to an absolute path.

    Paths that lead outside the root, through "..", an absolute location or a symbolic link,
    are refused with a value error: data references come from task files and must not reach
    arbitrary places on the machine.
    """
    if isinstance(path, str) and not path:
        raise ValueError("data path must not be empty")
    if "\x00" in os.fspath(path):
        raise ValueError("data path must not contain NUL characters")
    base = Path(root) if root is not None else data_root()
    base = base.resolve()
    candidate = Path(path)
    full = (candidate if candidate.is_absolute() else base / candidate).resolve()
    if full != base and base not in full.parents:
        raise ValueError(f"data path {os.fspath(path)!r} escapes the data root {str(base)!r}")
    return full
