"""Motion clips: a small JSON format of our own, and its reader and writer.

A clip file is one JSON object:

    {"format": "orvo-motion-clip", "version": 1,
     "frame_interval_s": 0.02,                       # seconds between two frames, > 0
     "joint_names": ["shoulder", ...],               # J distinct names
     "link_names": ["upper", ...],                   # L distinct names (may be empty)
     "root_pos": [[x, y, z], ...],                   # T frames, world frame of the clip
     "root_quat_wxyz": [[w, x, y, z], ...],          # T frames, normalised on load
     "joint_pos": [[...J...], ...],                  # T frames
     "joint_vel": [[...J...], ...],                  # T frames
     "link_pos": [[[x, y, z] * L], ...]}             # T frames, world frame of the clip

Every value is checked on load (shapes, finite numbers, a non-zero quaternion); a file that does
not fit is refused with a value error naming the file and the entry. JSON keeps the committed
example clips small and readable in a review.
"""

from __future__ import annotations

import json
import math
import os
import stat
from dataclasses import dataclass
from pathlib import Path

import torch

CLIP_FORMAT = "orvo-motion-clip"
CLIP_VERSION = 1
_SERIES = ("root_pos", "root_quat_wxyz", "joint_pos", "joint_vel", "link_pos")


@dataclass(frozen=True, eq=False)
class MotionClip:
    """One loaded clip. Tensors are float32 on the CPU, frames first."""

    name: str
    frame_interval_s: float
    joint_names: tuple[str, ...]
    link_names: tuple[str, ...]
    root_pos: torch.Tensor  # (T, 3)
    root_quat_wxyz: torch.Tensor  # (T, 4), unit
    joint_pos: torch.Tensor  # (T, J)
    joint_vel: torch.Tensor  # (T, J)
    link_pos: torch.Tensor  # (T, L, 3)

    @property
    def num_frames(self) -> int:
        return int(self.root_pos.shape[0])

    @property
    def duration_s(self) -> float:
        return (self.num_frames - 1) * self.frame_interval_s


def _names(raw, key: str, where: str) -> tuple[str, ...]:
    if not isinstance(raw, list) or not all(isinstance(n, str) and n for n in raw):
        raise ValueError(f"Motion clip {where}: {key!r} must be a list of non-empty names.")
    if len(set(raw)) != len(raw):
        raise ValueError(f"Motion clip {where}: {key!r} holds a name twice.")
    return tuple(raw)


def _series(raw, key: str, shape: tuple[int, ...], where: str) -> torch.Tensor:
    if math.prod(shape) == 0:
        # no channels: one empty list per frame
        if not isinstance(raw, list) or len(raw) != shape[0] or any(row != [] for row in raw):
            raise ValueError(f"Motion clip {where}: {key!r} must hold one empty list per frame.")
        return torch.zeros(shape, dtype=torch.float32)
    try:
        values = torch.tensor(raw, dtype=torch.float64)
    except (TypeError, ValueError, RuntimeError) as exc:
        raise ValueError(f"Motion clip {where}: {key!r} is not a regular array of numbers.") from exc
    if tuple(values.shape) != shape:
        raise ValueError(f"Motion clip {where}: {key!r} has shape {tuple(values.shape)}, expected {shape}.")
    if not bool(torch.isfinite(values).all()):
        raise ValueError(f"Motion clip {where}: {key!r} holds a value that is not finite.")
    return values.to(torch.float32)


def _read_regular_file(path: Path, where: str) -> bytes:
    """The bytes of `path`, which must be a regular file. Opened without blocking and checked on the
    open descriptor, so a FIFO or a device named as a clip is refused instead of waited on."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"Motion clip {where} is not a regular file.")
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb") as f:
            fd = -1  # the file object owns it now
            return f.read()
    finally:
        if fd >= 0:
            os.close(fd)


def load_clip(path: str | os.PathLike) -> MotionClip:
    """Read and check a clip file."""
    path = Path(path)
    where = repr(str(path))
    data = _read_regular_file(path, where)
    try:
        raw = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as exc:
        raise ValueError(f"Motion clip {where} is not UTF-8 text: {exc}.") from exc
    except RecursionError as exc:
        raise ValueError(f"Motion clip {where} nests its values too deeply.") from exc
    except ValueError as exc:  # malformed JSON, or a number too long to convert
        raise ValueError(f"Motion clip {where} is not valid JSON: {exc}.") from exc
    if not isinstance(raw, dict) or raw.get("format") != CLIP_FORMAT:
        raise ValueError(f"Motion clip {where} is not an {CLIP_FORMAT!r} file.")
    if raw.get("version") != CLIP_VERSION:
        raise ValueError(f"Motion clip {where} has version {raw.get('version')!r}; this reader knows {CLIP_VERSION}.")
    missing = [k for k in ("frame_interval_s", "joint_names", "link_names", *_SERIES) if k not in raw]
    if missing:
        raise ValueError(f"Motion clip {where} lacks {missing}.")
    dt = raw["frame_interval_s"]
    if isinstance(dt, bool) or not isinstance(dt, (int, float)) or not math.isfinite(dt) or dt <= 0:
        raise ValueError(f"Motion clip {where}: 'frame_interval_s' must be a positive number, got {dt!r}.")
    joints = _names(raw["joint_names"], "joint_names", where)
    links = _names(raw["link_names"], "link_names", where)
    if not isinstance(raw["root_pos"], list) or not raw["root_pos"]:
        raise ValueError(f"Motion clip {where}: 'root_pos' must hold at least one frame.")
    t, j, l = len(raw["root_pos"]), len(joints), len(links)
    quat = _series(raw["root_quat_wxyz"], "root_quat_wxyz", (t, 4), where)
    norm = quat.norm(dim=-1, keepdim=True)
    if bool((norm < 1e-6).any()):
        raise ValueError(f"Motion clip {where}: 'root_quat_wxyz' holds a zero quaternion.")
    return MotionClip(
        name=path.stem, frame_interval_s=float(dt), joint_names=joints, link_names=links,
        root_pos=_series(raw["root_pos"], "root_pos", (t, 3), where), root_quat_wxyz=quat / norm,
        joint_pos=_series(raw["joint_pos"], "joint_pos", (t, j), where),
        joint_vel=_series(raw["joint_vel"], "joint_vel", (t, j), where),
        link_pos=_series(raw["link_pos"], "link_pos", (t, l, 3), where))


def save_clip(path: str | os.PathLike, *, frame_interval_s: float, joint_names, link_names, root_pos,
              root_quat_wxyz, joint_pos, joint_vel, link_pos, digits: int = 6) -> Path:
    """Write a clip file (values rounded to `digits` decimals); returns the path. The result is
    checked by reading it back, so a writer never leaves a file the reader refuses."""
    def rows(values):
        return torch.as_tensor(values, dtype=torch.float64).round(decimals=digits).tolist()

    doc = {"format": CLIP_FORMAT, "version": CLIP_VERSION, "frame_interval_s": float(frame_interval_s),
           "joint_names": list(joint_names), "link_names": list(link_names),
           "root_pos": rows(root_pos), "root_quat_wxyz": rows(root_quat_wxyz), "joint_pos": rows(joint_pos),
           "joint_vel": rows(joint_vel), "link_pos": rows(link_pos)}
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(path.suffix + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, separators=(",", ":")) + "\n")
    try:
        load_clip(tmp)
    except Exception:
        tmp.unlink()
        raise
    os.replace(tmp, path)
    return path


__all__ = ["CLIP_FORMAT", "CLIP_VERSION", "MotionClip", "load_clip", "save_clip"]
