"""The motion reference sensor's step against a straightforward Python version of the same sensor.

4096 environments, a window of 10 frames, a per-step reference-frame cache installed. One "step" is
what the monitors and observations do to the sensor in one environment step: `update(dt)`, three reads
of `data`, four of `aiming_frame_idx` (the first recomputes), two of `time_to_aiming_frame`, two of
`ALL_INDICES` and two of `reference_frame`. Both sides run over the same in-memory runtime whose
refreshes only stamp their times, so the figure is the sensor's own cost. Interleaved in one process;
the figures are medians of paired rounds with their spread.
Run: tools/bench mimicfeed [--envs N] [--rounds R] [--calls C] [--threads T]
With --side ours|plain one side alone runs --calls steps (default 2000), for timing the whole
process; --side none does the same set-up and no steps (the start-up to subtract).
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from types import SimpleNamespace

import torch


from bench.sides import command_line, read_args, time_sides

NUM_FRAMES, INTERVAL, DT = 10, 0.02, 0.02


@dataclass(eq=False)
class Frames:
    timestamp: torch.Tensor
    time_to_target_frame: torch.Tensor
    base_pos_w: torch.Tensor
    base_quat_w: torch.Tensor
    joint_pos: torch.Tensor


class Runtime:
    """Holds the frame records; refreshes only stamp their times."""

    def __init__(self, view, model_path, num_envs, device):
        self.ref = SimpleNamespace(joints=tuple(f"j{i}" for i in range(12)))

        def frames():
            return Frames(torch.zeros(num_envs), torch.linspace(0.01, 0.2, NUM_FRAMES).repeat(num_envs, 1),
                          torch.zeros(num_envs, NUM_FRAMES, 3), torch.zeros(num_envs, NUM_FRAMES, 4),
                          torch.zeros(num_envs, NUM_FRAMES, 12))

        self.buffers, self.reference_buffers, self.init_buffers = frames(), frames(), frames()

    @classmethod
    def create(cls, view, model_path, num_envs, device):
        return cls(view, model_path, num_envs, device)

    def refresh(self, env_ids):
        pass

    def refresh_reference(self, env_ids):
        self._reference_timestamp[env_ids] = self.buffers.timestamp[env_ids]

    def reset_sampling(self, env_ids):
        pass

    def refresh_initial(self, env_ids):
        pass


def plain_sensor_class(view):
    """The same sensor written directly in Python."""
    from isaaclab.sensors import SensorBase

    class PlainSensor(SensorBase):
        def _initialize_impl(self):
            super()._initialize_impl()
            self._observation_reference_frames = None
            self._lookahead_needs_check = True
            self._runtime = Runtime.create(view, "", self._num_envs, self.device)
            self._runtime.buffers.timestamp = self._timestamp
            self._runtime.last_update = torch.zeros_like(self._timestamp)
            self._runtime._reference_timestamp = torch.zeros_like(self._timestamp)
            self._data = self._runtime.buffers
            self._aiming_frame_idx = torch.zeros(self._num_envs, dtype=torch.int64, device=self.device)
            self._aiming_frame_timestamp = torch.full_like(self._timestamp, -1.0)
            self.reset()

        @property
        def data(self):
            self._update_outdated_buffers()
            return self._data

        def update(self, dt, force_recompute=False):
            if self._observation_reference_frames is not None:
                self._observation_reference_frames.clear()
            self._lookahead_needs_check = True
            super().update(dt, force_recompute)

        def _update_outdated_buffers(self):
            if not self._lookahead_needs_check:
                return
            super()._update_outdated_buffers()
            self._lookahead_needs_check = False

        def reset(self, env_ids=None):
            if not hasattr(self, "_runtime"):
                return
            if self._observation_reference_frames is not None:
                self._observation_reference_frames.clear()
            ids = torch.arange(self._num_envs, device=self.device) if env_ids is None else \
                torch.as_tensor(env_ids, device=self.device)
            self._lookahead_needs_check = True
            super().reset(ids)
            kept = self._runtime._reference_timestamp[ids].clone()
            self._runtime.reset_sampling(ids)
            self._runtime.refresh_initial(ids)
            for record in (self._runtime.buffers, self._runtime.reference_buffers):
                for f in dataclasses.fields(record):
                    value = getattr(record, f.name)
                    if not isinstance(value, torch.Tensor) or f.name in ("timestamp", "start_s", "motion_id"):
                        continue
                    value[ids] = -1.0 if f.name == "time_to_target_frame" else 0
                    if "quat" in f.name:
                        value[ids, ..., 0] = 1.0
            self._runtime._reference_timestamp[ids] = kept

        @property
        def aiming_frame_idx(self):
            if torch.any(torch.abs(self._aiming_frame_timestamp - self._data.timestamp) > 1e-6):
                elapsed = self.time_passed_from_update
                time_to = self.data.time_to_target_frame
                count = ((elapsed.unsqueeze(-1) > time_to) & (time_to > 0.0)).sum(dim=-1)
                count[count >= view.num_frames] = -1
                self._aiming_frame_idx = count
                self._aiming_frame_timestamp = self._data.timestamp.clone()
            return self._aiming_frame_idx

        @property
        def ALL_INDICES(self):  # noqa: N802 - the sensor's name
            return torch.arange(self._num_envs, device=self.device)

        @property
        def reference_frame(self):
            if self._observation_reference_frames is None:
                return self._read_reference_frame()
            if "current" not in self._observation_reference_frames:
                self._observation_reference_frames["current"] = self._read_reference_frame()
            return self._observation_reference_frames["current"]

        def _read_reference_frame(self):
            ref_ts = self._runtime._reference_timestamp
            stale = (torch.abs(ref_ts - self._data.timestamp) > 1e-6) | (ref_ts < 1e-6)
            if torch.any(stale):
                self._runtime.refresh_reference(torch.nonzero(stale).flatten())
            return self._runtime.reference_buffers

        @property
        def time_passed_from_update(self):
            return self._timestamp - self._timestamp_last_update

        @property
        def time_to_aiming_frame(self):
            return (self.aiming_frame_idx + 1) * view.frame_interval_s - self.time_passed_from_update

        def _update_buffers_impl(self, env_ids):
            env_ids = torch.as_tensor(env_ids, device=self.device)
            self._runtime.buffers.timestamp[env_ids] = self._timestamp[env_ids]
            self._runtime.refresh(env_ids)
            self._runtime.last_update[env_ids] = self._timestamp[env_ids]

    return PlainSensor


def build(n: int):
    from isaaclab.sensors import SensorBaseCfg
    from isaaclab.sim import SimulationCfg, SimulationContext
    from orvo_api.spec.robot import BackendAsset, RobotSpec
    from orvo_api.spec.sensor import MotionReferenceRef
    from orvo_engine_isaacsim import mimicfeed

    mimicfeed.MotionReferenceRuntime = Runtime
    view = MotionReferenceRef(name="m", clip="none", update_period=DT, num_frames=NUM_FRAMES, frame_interval_s=INTERVAL)
    robot = RobotSpec(name="r", assets=(BackendAsset(backend="isaacsim", path="/r.urdf"),))
    sim = SimulationContext(SimulationCfg(dt=DT, device="cpu"))
    sensors = {}
    cfg = mimicfeed.build_mimicfeed(view, robot)
    plain_cfg = SensorBaseCfg(prim_path="/r", update_period=DT)
    for name, sensor in (("ours", cfg.class_type(cfg)), ("plain", plain_sensor_class(view)(plain_cfg))):
        sensor._attach(sim, n)
        sensor._initialize_callback()
        sensor._observation_reference_frames = {}
        sensors[name] = sensor
    return sensors


def step(sensor):
    sensor.update(DT)
    for _ in range(3):
        sensor.data
    for _ in range(4):
        sensor.aiming_frame_idx
    for _ in range(2):
        sensor.time_to_aiming_frame
        sensor.ALL_INDICES
        sensor.reference_frame


def main() -> None:
    parser = command_line(__doc__, ("ours", "plain"), rounds=5, calls=(300, 2000))
    parser.add_argument("--envs", type=int, default=4096)
    args = read_args(parser)
    sensors = build(args.envs)
    # the same results on both sides
    step(sensors["ours"]), step(sensors["plain"])
    assert torch.equal(sensors["ours"].aiming_frame_idx, sensors["plain"].aiming_frame_idx)
    sides = {name: (lambda s=s: step(s)) for name, s in sensors.items()}
    best = time_sides(sides, side=args.side, calls=args.calls, rounds=args.rounds, label="sensor step")
    if best is None:
        return
    print(f"Motion reference sensor, {args.envs} environments, {NUM_FRAMES} frames, {args.threads} torch thread(s)")
    print(f"  one step of reads   ours {best['ours'] * 1e6:8.1f} us   plain Python {best['plain'] * 1e6:8.1f} us"
          f"   ratio {best.ratio('ours', 'plain'):.2f}")


if __name__ == "__main__":
    main()
