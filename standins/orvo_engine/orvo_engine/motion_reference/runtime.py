"""The motion-reference runtime: serves windows of reference frames from a clip, per environment.

Each environment plays the clip on its own clock: at sensor time t it is at clip time
``start_s + t``, where ``start_s`` is drawn on every ``reset_sampling``. The runtime fills three
records from the clip by interpolation (linear for positions and joints, spherical for the root
rotation), with positions shifted by the environment's origin:

* ``buffers`` (``refresh``): the lookahead window, frame k due (k + 1) frame intervals after the
  refresh. ``time_to_target_frame`` holds, per frame, the time at which it is due counted from the
  environment's previous refresh (``last_update``, which the sensor writes after the refresh).
* ``reference_buffers`` (``refresh_reference``): the window starting at the present, frame k at
  k frame intervals from now; stamps ``_reference_timestamp`` with the time it was computed for.
* ``init_buffers`` (``refresh_initial``): the single frame at the restart (clip time ``start_s``).

Choices the framework leaves open, made here plainly:
* The clip path of the reference is resolved through ``orvo_api.data.resolve_data_path`` (inside
  the data root only); the file format is ``clip.MotionClip``'s. One reference plays one clip, so
  ``motion_id`` is 0 everywhere.
* ``reset_sampling`` draws ``start_s`` uniformly in [0, clip duration] from the tensor library's
  generator of the runtime's device (so environment snapshots that capture the generators replay
  it), and restarts the environment's refresh clock (``last_update`` = 0).
* Frames past the end of the clip repeat the last frame and are marked invalid (``validity``).
* ``match_terrain_origins`` binds the terrain's environment origins.
* ``snapshot_state(env_ids)`` keeps the rows of the given environments (all for none) of every
  tensor the runtime owns, the records' included; ``restore_state(state, env_ids)`` writes back the
  rows of ``env_ids`` (all the snapshot holds for none), which must be among the snapshot's
  environments. Everything is checked before anything is written; ``validate_state(state, env_ids)``
  runs the same checks alone.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

import torch

from .clip import MotionClip, load_clip


def _holds_data(tensor: torch.Tensor) -> bool:
    """A dense tensor on a device that stores values ("meta" stores none): one that can be copied."""
    return not tensor.is_meta and tensor.layout is torch.strided and not tensor.is_nested


@dataclass(frozen=True)
class MotionReferenceDescription:
    """What a runtime serves: the reference's declared channels and timing."""

    name: str
    clip: str
    joints: tuple[str, ...]
    links: tuple[str, ...]
    dataset_kind: str
    num_frames: int
    frame_interval_s: float


@dataclass(eq=False)
class MotionReferenceFrames:
    """A window of reference frames per environment (N environments, F frames)."""

    timestamp: torch.Tensor  # (N,)
    start_s: torch.Tensor  # (N,) clip time at the environment's restart
    motion_id: torch.Tensor  # (N,) int64
    time_to_target_frame: torch.Tensor  # (N, F)
    base_pos_w: torch.Tensor  # (N, F, 3)
    base_quat_w: torch.Tensor  # (N, F, 4) w, x, y, z
    joint_pos: torch.Tensor  # (N, F, J)
    joint_vel: torch.Tensor  # (N, F, J)
    link_pos_w: torch.Tensor  # (N, F, L, 3)
    link_pos_b: torch.Tensor  # (N, F, L, 3) in the reference base frame
    validity: torch.Tensor  # (N, F) bool


@dataclass(eq=False)
class MotionReferenceState:
    """One reference frame per environment: the state an environment restarts from."""

    timestamp: torch.Tensor  # (N,)
    base_pos_w: torch.Tensor  # (N, 3)
    base_quat_w: torch.Tensor  # (N, 4)
    joint_pos: torch.Tensor  # (N, J)
    joint_vel: torch.Tensor  # (N, J)
    link_pos_w: torch.Tensor  # (N, L, 3)


_RECORDS = ("buffers", "reference_buffers", "init_buffers")
_OWN = ("start_s", "motion_id", "last_update", "_reference_timestamp")


def _quat_slerp(q0: torch.Tensor, q1: torch.Tensor, a: torch.Tensor) -> torch.Tensor:
    return _slerp_at(_slerp_segments(q0, q1), a)


def _slerp_segments(q0: torch.Tensor, q1: torch.Tensor) -> dict[str, torch.Tensor]:
    """What a spherical interpolation from q0 to q1 needs that does not depend on where along the arc."""
    dot = (q0 * q1).sum(-1, keepdim=True)
    q1 = torch.where(dot < 0, -q1, q1)  # the shorter arc
    dot = dot.abs().clamp(max=1.0)
    theta = torch.acos(dot)
    sin = torch.sin(theta)
    near = sin < 1e-6
    safe = torch.where(near, torch.ones_like(sin), sin)
    return {"q0": q0, "q1": q1, "theta": theta, "safe": safe, "near": near}


def _slerp_at(seg: dict[str, torch.Tensor], a: torch.Tensor) -> torch.Tensor:
    """The interpolation at fraction `a` of segments from `_slerp_segments`; where no segment is near a
    half turn or none (`near` absent), the weights need no fallback."""
    theta, safe, near = seg["theta"], seg["safe"], seg.get("near")
    rest = torch.rsub(a, 1.0)  # 1 - a, without the Python-level wrapper of the reflected operator
    w0 = torch.sin(rest * theta) / safe
    w1 = torch.sin(a * theta) / safe
    if near is not None:
        w0 = torch.where(near, rest, w0)
        w1 = torch.where(near, a, w1)
    q = w0 * seg["q0"] + w1 * seg["q1"]
    return q / q.norm(dim=-1, keepdim=True)


def _read(tensor: torch.Tensor, rows: Any) -> torch.Tensor:
    """tensor[rows], for reading only: the tensor itself for the whole axis (a slice)."""
    return tensor if isinstance(rows, slice) else tensor[rows]


def _write(tensor: torch.Tensor, rows: Any, value: torch.Tensor) -> None:
    """tensor[rows] = value, as one copy for the whole axis (a slice)."""
    if isinstance(rows, slice):
        tensor.copy_(value)
    else:
        tensor[rows] = value


def _quat_apply_inverse(q: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
    w, xyz = q[..., :1], -q[..., 1:]
    t = 2.0 * torch.cross(xyz, v, dim=-1)
    return v + w * t + torch.cross(xyz, t, dim=-1)


class MotionReferenceRuntime:
    """Serves the frames of one motion reference to a scene sensor (see the module docstring)."""

    def __init__(self, view: Any, model_path: str, num_envs: int, device: Any, clip: MotionClip):
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError(f"A motion-reference runtime needs a positive environment count, got {num_envs!r}.")
        num_frames = view.num_frames
        if isinstance(num_frames, bool) or not isinstance(num_frames, int) or num_frames < 1:
            raise ValueError(f"Motion reference window must hold at least one frame, got {num_frames!r}.")
        interval = float(view.frame_interval_s)
        if not math.isfinite(interval) or interval <= 0:
            raise ValueError(f"Motion reference frame interval must be positive, got {view.frame_interval_s!r}.")
        self.ref = MotionReferenceDescription(
            name=getattr(view, "name", ""), clip=view.clip, joints=clip.joint_names, links=clip.link_names,
            dataset_kind=view.dataset_kind, num_frames=num_frames, frame_interval_s=interval)
        self.model_path = model_path
        self.num_envs = num_envs
        self.device = torch.device(device)
        self.clips = [clip]
        dev = self.device
        self._clip = {k: getattr(clip, k).to(dev) for k in ("root_pos", "root_quat_wxyz", "joint_pos",
                                                             "joint_vel", "link_pos")}
        self._segments_cache = None
        self._offsets_of: dict[int, torch.Tensor] = {}
        self.origins = torch.zeros(num_envs, 3, device=dev)
        self._every = torch.arange(num_envs, device=dev)
        n, f, j, l = num_envs, num_frames, len(clip.joint_names), len(clip.link_names)
        self.start_s = torch.zeros(n, device=dev)
        self.motion_id = torch.zeros(n, dtype=torch.long, device=dev)
        self.last_update = torch.zeros(n, device=dev)
        self._reference_timestamp = torch.zeros(n, device=dev)
        self.buffers = self._frames(n, f, j, l)
        self.reference_buffers = self._frames(n, f, j, l)
        identity = torch.zeros(n, 4, device=dev)
        identity[:, 0] = 1.0
        self.init_buffers = MotionReferenceState(
            timestamp=torch.zeros(n, device=dev), base_pos_w=torch.zeros(n, 3, device=dev), base_quat_w=identity,
            joint_pos=torch.zeros(n, j, device=dev), joint_vel=torch.zeros(n, j, device=dev),
            link_pos_w=torch.zeros(n, l, 3, device=dev))

    def _clip_segments(self) -> dict[str, Any]:
        """Every clip frame k with the one after it (the last with itself), as one row per k: the linear series
        side by side, their change to the next frame, and the rotation's arc to the next frame. A sample at clip
        frame i0 + a takes row i0 in one gather. Made again whenever a clip tensor was replaced or written since
        (each in-place write bumps a tensor's version)."""
        key = tuple((name, value, value._version) for name, value in self._clip.items())
        cached = self._segments_cache
        if cached is None or len(cached[0]) != len(key) or any(
                a[0] != b[0] or a[1] is not b[1] or a[2] != b[2] for a, b in zip(cached[0], key)):
            self._segments_cache = cached = (key, self._segments_of(self._clip))
        return cached[1]

    def _segments_of(self, c: dict[str, torch.Tensor]) -> dict[str, Any]:
        frames = self.clips[0].num_frames
        nxt = (torch.arange(frames, device=self.device) + 1).clamp(max=frames - 1)
        # The linearly interpolated series side by side: one interpolation serves them all, element for
        # element as each alone.
        series = torch.cat([c["root_pos"], c["joint_pos"], c["joint_vel"], c["link_pos"].flatten(1)], dim=1)
        arc = _slerp_segments(c["root_quat_wxyz"], c["root_quat_wxyz"][nxt])
        near = arc.pop("near")
        width = series.shape[1]
        columns = [series, series[nxt] - series, arc["q0"], arc["q1"], arc["theta"], arc["safe"]]
        bounds, at = [], 0
        for column in columns:
            bounds.append((at, at + column.shape[1]))
            at += column.shape[1]
        return {"rows": torch.cat(columns, dim=1), "width": width, "bounds": bounds,
                "near": near if bool(near.any()) else None}

    def _frames(self, n: int, f: int, j: int, l: int) -> MotionReferenceFrames:
        dev = self.device
        quat = torch.zeros(n, f, 4, device=dev)
        quat[..., 0] = 1.0
        return MotionReferenceFrames(
            timestamp=torch.zeros(n, device=dev), start_s=torch.zeros(n, device=dev),
            motion_id=torch.zeros(n, dtype=torch.long, device=dev),
            time_to_target_frame=torch.full((n, f), -1.0, device=dev), base_pos_w=torch.zeros(n, f, 3, device=dev),
            base_quat_w=quat, joint_pos=torch.zeros(n, f, j, device=dev), joint_vel=torch.zeros(n, f, j, device=dev),
            link_pos_w=torch.zeros(n, f, l, 3, device=dev), link_pos_b=torch.zeros(n, f, l, 3, device=dev),
            validity=torch.zeros(n, f, dtype=torch.bool, device=dev))

    @classmethod
    def create(cls, ref: Any, model_path: str, num_envs: int, device: Any) -> "MotionReferenceRuntime":
        """Load the reference's clip (its path resolved inside the data root) and make the runtime."""
        from orvo_api.data import resolve_data_path

        clip = load_clip(resolve_data_path(ref.clip))
        return cls(ref, model_path, num_envs, device, clip)

    # -- environments and origins --------------------------------------------------------------------
    def _ids(self, env_ids: Any) -> torch.Tensor:
        ids = torch.as_tensor(env_ids, device=self.device).reshape(-1)
        if ids.dtype == torch.bool or ids.is_floating_point() or ids.is_complex():
            raise TypeError(f"Environment indices must be integers, got {ids.dtype}.")
        ids = ids.long()
        low, high = (int(v) for v in torch.aminmax(ids)) if ids.numel() else (0, 0)
        if low < 0 or high >= self.num_envs:
            raise IndexError(f"Environment indices must lie in [0, {self.num_envs}), got {ids.tolist()}.")
        return ids

    def _rows(self, ids: torch.Tensor) -> Any:
        """What picks the rows of `ids`: the whole axis when they are every environment in order (as every
        refresh of a whole step is), so reads are views and writes plain copies of the same values."""
        if ids.numel() == self.num_envs and torch.equal(ids, self._every):
            return slice(None)
        return ids

    def bind_origins(self, origins: Any) -> None:
        origins = torch.as_tensor(origins, device=self.device)
        if tuple(origins.shape) != (self.num_envs, 3) or not origins.is_floating_point():
            raise ValueError(f"Environment origins must be floats of shape ({self.num_envs}, 3), "
                             f"got {origins.dtype} {tuple(origins.shape)}.")
        self.origins = origins.to(torch.float32).clone()

    def match_terrain_origins(self, terrain: Any) -> None:
        self.bind_origins(terrain.env_origins)

    # -- sampling and frames ---------------------------------------------------------------------------
    def reset_sampling(self, env_ids: Any) -> None:
        ids = self._ids(env_ids)
        duration = (self.clips[0].num_frames - 1) * self.clips[0].frame_interval_s
        start = torch.rand(ids.numel(), device=self.device) * duration
        self.start_s[ids] = start
        self.motion_id[ids] = 0
        self.last_update[ids] = 0.0
        for record in (self.buffers, self.reference_buffers):
            record.start_s[ids] = start
            record.motion_id[ids] = 0

    def _sample(self, ids: Any, clip_time: torch.Tensor) -> dict[str, torch.Tensor]:
        """Clip values at `clip_time` (rows `ids` of the environments, any trailing shape), positions in the
        world."""
        clip = self.clips[0]
        frames = clip.num_frames
        u = (clip_time / clip.frame_interval_s).clamp(0.0, frames - 1)
        i0 = u.floor().long().clamp(max=frames - 1)
        a = (u - i0.to(u.dtype)).unsqueeze(-1)
        seg = self._clip_segments()
        rows = seg["rows"][i0]
        before, change, q0, q1, theta, safe = (rows[..., lo:hi] for lo, hi in seg["bounds"])
        linear = before + change * a
        arc = {"q0": q0, "q1": q1, "theta": theta, "safe": safe}
        if seg["near"] is not None:
            arc["near"] = seg["near"][i0]
        j = len(clip.joint_names)
        origin = self.origins[ids].reshape(clip_time.shape[0], *([1] * (clip_time.dim() - 1)), 3)
        base_pos = linear[..., :3] + origin
        base_quat = _slerp_at(arc, a)
        links = linear[..., 3 + 2 * j:].unflatten(-1, (-1, 3)) + origin.unsqueeze(-2)
        return {"base_pos_w": base_pos, "base_quat_w": base_quat, "joint_pos": linear[..., 3:3 + j],
                "joint_vel": linear[..., 3 + j:3 + 2 * j], "link_pos_w": links,
                "validity": clip_time <= clip.duration_s + 1e-6}

    def _fill_window(self, record: MotionReferenceFrames, ids: Any, offsets: torch.Tensor) -> dict:
        now = _read(self.buffers.timestamp, ids)  # the sensor clock
        clip_time = (_read(self.start_s, ids) + now).unsqueeze(-1) + offsets
        values = self._sample(ids, clip_time)
        rel = values["link_pos_w"] - values["base_pos_w"].unsqueeze(-2)
        base_quat = values["base_quat_w"].unsqueeze(-2).expand(*rel.shape[:-1], 4)
        values["link_pos_b"] = _quat_apply_inverse(base_quat, rel)
        for name, value in values.items():
            _write(getattr(record, name), ids, value)
        _write(record.start_s, ids, _read(self.start_s, ids))
        _write(record.motion_id, ids, _read(self.motion_id, ids))
        return values

    def _offsets(self, first: int) -> torch.Tensor:
        """The window's frame times from `first` frame intervals on; made once per `first` (the window's size
        and interval are fixed), never handed out to be written."""
        offsets = self._offsets_of.get(first)
        if offsets is None:
            interval = self.ref.frame_interval_s
            offsets = self._offsets_of[first] = torch.arange(
                first, first + self.ref.num_frames, device=self.device, dtype=torch.float32) * interval
        return offsets

    def refresh(self, env_ids: Any) -> None:
        ids = self._ids(env_ids)
        if ids.numel() == 0:
            return
        offsets = self._offsets(1)
        ids = self._rows(ids)
        self._fill_window(self.buffers, ids, offsets)
        # due times counted from the previous refresh (the sensor stamps last_update after this call)
        since = (_read(self.buffers.timestamp, ids) - _read(self.last_update, ids)).unsqueeze(-1)
        _write(self.buffers.time_to_target_frame, ids, since + offsets)

    def refresh_reference(self, env_ids: Any) -> None:
        ids = self._ids(env_ids)
        if ids.numel() == 0:
            return
        offsets = self._offsets(0)
        count, ids = ids.numel(), self._rows(ids)
        self._fill_window(self.reference_buffers, ids, offsets)
        self.reference_buffers.time_to_target_frame[ids] = offsets.expand(count, -1)
        now = self.buffers.timestamp[ids]
        self.reference_buffers.timestamp[ids] = now
        self._reference_timestamp[ids] = now

    def refresh_initial(self, env_ids: Any) -> None:
        ids = self._ids(env_ids)
        if ids.numel() == 0:
            return
        values = self._sample(ids, self.start_s[ids])
        record = self.init_buffers
        for name in ("base_pos_w", "base_quat_w", "joint_pos", "joint_vel", "link_pos_w"):
            getattr(record, name)[ids] = values[name]
        record.timestamp[ids] = self.buffers.timestamp[ids]

    # -- snapshots -----------------------------------------------------------------------------------
    def _live(self) -> dict[str, torch.Tensor]:
        live = {name: getattr(self, name) for name in _OWN}
        for record_name in _RECORDS:
            record = getattr(self, record_name)
            for f in dataclasses.fields(record):
                value = getattr(record, f.name)
                if isinstance(value, torch.Tensor):
                    live[f"{record_name}.{f.name}"] = value
        return live

    def snapshot_state(self, env_ids: Any = None) -> dict[str, Any]:
        ids = None if env_ids is None else self._ids(env_ids)
        rows = {key: (value if ids is None else value[ids]).clone() for key, value in self._live().items()}
        return {"env_ids": None if ids is None else ids.clone(), "rows": rows}

    def validate_state(self, state: Any, env_ids: Any = None) -> None:
        """Raise what ``restore_state`` would raise for ``state``; writes nothing."""
        self._restore_plan(state, env_ids)

    def restore_state(self, state: Any, env_ids: Any = None) -> None:
        targets, plan = self._restore_plan(state, env_ids)
        for value, saved in plan:
            value[targets] = saved

    def _restore_plan(self, state: Any, env_ids: Any) -> tuple[Any, list]:
        """Every check of a restore; the rows to write where."""
        if not isinstance(state, dict) or set(state) != {"env_ids", "rows"} or not isinstance(state["rows"], dict):
            raise ValueError("Motion-reference runtime state does not fit this runtime.")
        live = self._live()
        rows = state["rows"]
        if set(rows) != set(live):
            raise ValueError("Motion-reference runtime state does not fit this runtime.")
        held = state["env_ids"]
        if held is None:
            held = torch.arange(self.num_envs, device=self.device)
        elif not isinstance(held, torch.Tensor) or not _holds_data(held):
            raise ValueError("Motion-reference runtime state does not fit this runtime.")
        else:
            held = self._ids(held)
        # source row of every environment the snapshot holds, -1 elsewhere
        where = torch.full((self.num_envs,), -1, dtype=torch.long, device=self.device)
        where[held] = torch.arange(held.numel(), device=self.device)
        targets = held if env_ids is None else self._ids(env_ids)
        source = where[targets]
        if bool((source < 0).any()):
            missing = targets[source < 0].tolist()
            raise ValueError(f"Motion-reference runtime state holds no rows for environments {missing}.")
        plan = []
        for key, value in live.items():
            saved = rows[key]
            if (not isinstance(saved, torch.Tensor) or not _holds_data(saved) or saved.dtype != value.dtype
                    or tuple(saved.shape) != (held.numel(), *value.shape[1:])):
                raise ValueError(f"Motion-reference runtime state entry {key!r} does not fit this runtime.")
            plan.append((value, saved.to(value.device)[source]))
        return targets, plan


__all__ = ["MotionReferenceDescription", "MotionReferenceFrames", "MotionReferenceRuntime", "MotionReferenceState"]
