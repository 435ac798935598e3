"""Actuator models and their configurations."""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence

import torch

from isaaclab.utils import MISSING, configclass


class ArticulationActions:
    """Joint commands flowing through an actuator model (``None`` = nothing to send for that channel)."""

    def __init__(self, joint_positions=None, joint_velocities=None, joint_efforts=None, joint_indices=None):
        self.joint_positions = joint_positions
        self.joint_velocities = joint_velocities
        self.joint_efforts = joint_efforts
        self.joint_indices = joint_indices


def values_per_joint(value, joint_names: Sequence[str], default, what: str) -> list | None:
    """Expand a per-joint setting: ``None`` keeps ``default`` (a list or None), a number applies to all joints,
    a mapping {regex: number} applies to the joints whose name fully matches (a joint matched twice is an
    error, a pattern matching nothing too), and a sequence gives one value per joint."""
    n = len(joint_names)
    if value is None:
        return None if default is None else list(default)
    if isinstance(value, bool):
        raise TypeError(f"{what}: expected a number, a sequence or a mapping, got {value!r}.")
    if isinstance(value, (int, float)):
        return [float(value)] * n
    if isinstance(value, Mapping):
        out = list(default) if default is not None else [None] * n
        owner: dict[int, str] = {}
        for pattern, v in value.items():
            hits = [i for i, name in enumerate(joint_names) if re.fullmatch(pattern, name)]
            if not hits:
                raise ValueError(f"{what}: the pattern '{pattern}' matches none of the joints {list(joint_names)}.")
            for i in hits:
                if i in owner:
                    raise ValueError(f"{what}: joint '{joint_names[i]}' matches both '{owner[i]}' and '{pattern}'.")
                owner[i] = pattern
                out[i] = float(v)
        if any(v is None for v in out):
            missing = [joint_names[i] for i, v in enumerate(out) if v is None]
            raise ValueError(f"{what}: no value for the joints {missing}.")
        return out
    if isinstance(value, (Sequence, torch.Tensor)) and not isinstance(value, str):
        values = [float(v) for v in value]
        if len(values) != n:
            raise ValueError(f"{what}: expected {n} values (one per joint), got {len(values)}.")
        return values
    raise TypeError(f"{what}: expected a number, a sequence or a mapping, got {type(value).__name__}.")


@configclass
class ActuatorBaseCfg:
    """Common settings of an actuator group (a number, a {regex: number} mapping or None = the asset default)."""

    class_type: type = None
    joint_names_expr: list = MISSING
    effort_limit: object = None
    velocity_limit: object = None
    effort_limit_sim: object = None
    velocity_limit_sim: object = None
    stiffness: object = None
    damping: object = None
    armature: object = None
    friction: object = None


class ActuatorBase:
    """An actuator group driving a subset of the articulation's joints."""

    is_implicit_model = False

    def __init__(self, cfg: ActuatorBaseCfg, joint_names: list, joint_ids, num_envs: int, device: str,
                 stiffness: torch.Tensor, damping: torch.Tensor, armature: torch.Tensor, friction: torch.Tensor,
                 effort_limit: torch.Tensor, velocity_limit: torch.Tensor):
        self.cfg = cfg
        self._num_envs = num_envs
        self._device = device
        self._joint_names = list(joint_names)
        self._joint_indices = joint_ids
        n = len(self._joint_names)

        def param(value, fallback: torch.Tensor, what: str) -> torch.Tensor:
            per_joint = values_per_joint(value, self._joint_names, fallback[0].tolist(), f"{what} of actuator")
            return torch.tensor(per_joint, dtype=torch.float32, device=device).repeat(num_envs, 1)

        self.stiffness = param(cfg.stiffness, stiffness, "stiffness")
        self.damping = param(cfg.damping, damping, "damping")
        self.armature = param(cfg.armature, armature, "armature")
        self.friction = param(cfg.friction, friction, "friction")
        effort = cfg.effort_limit_sim if cfg.effort_limit_sim is not None else cfg.effort_limit
        velocity = cfg.velocity_limit_sim if cfg.velocity_limit_sim is not None else cfg.velocity_limit
        self.effort_limit_sim = param(effort, effort_limit, "effort limit")
        self.velocity_limit_sim = param(velocity, velocity_limit, "velocity limit")
        self.effort_limit = param(cfg.effort_limit, self.effort_limit_sim, "effort limit")
        self.velocity_limit = param(cfg.velocity_limit, self.velocity_limit_sim, "velocity limit")
        self.computed_effort = torch.zeros(num_envs, n, device=device)
        self.applied_effort = torch.zeros(num_envs, n, device=device)

    @property
    def num_joints(self) -> int:
        return len(self._joint_names)

    @property
    def joint_names(self) -> list:
        return self._joint_names

    @property
    def joint_indices(self):
        return self._joint_indices

    def reset(self, env_ids=None) -> None:
        pass

    def _clip_effort(self, effort: torch.Tensor) -> torch.Tensor:
        return torch.maximum(torch.minimum(effort, self.effort_limit), -self.effort_limit)

    def compute(self, control_action: ArticulationActions, joint_pos: torch.Tensor,
                joint_vel: torch.Tensor) -> ArticulationActions:
        raise NotImplementedError


class ImplicitActuator(ActuatorBase):
    """PD drive computed by the physics; the torque here is the estimate the drive applies."""

    is_implicit_model = True

    def compute(self, control_action, joint_pos, joint_vel):
        error_pos = control_action.joint_positions - joint_pos
        error_vel = control_action.joint_velocities - joint_vel
        self.computed_effort = self.stiffness * error_pos + self.damping * error_vel + control_action.joint_efforts
        self.applied_effort = self._clip_effort(self.computed_effort)
        return control_action


class IdealPDActuator(ActuatorBase):
    """Explicit PD law: the torque is computed here and sent to the physics as an actuation force."""

    def compute(self, control_action, joint_pos, joint_vel):
        error_pos = control_action.joint_positions - joint_pos
        error_vel = control_action.joint_velocities - joint_vel
        self.computed_effort = self.stiffness * error_pos + self.damping * error_vel + control_action.joint_efforts
        self.applied_effort = self._clip_effort(self.computed_effort)
        control_action.joint_efforts = self.applied_effort
        control_action.joint_positions = None
        control_action.joint_velocities = None
        return control_action


class DelayedPDActuator(IdealPDActuator):
    """Ideal PD law acting on commands delayed by a per-environment number of physics steps, drawn in
    [min_delay, max_delay] at every reset."""

    def __init__(self, cfg, *args, **kwargs):
        super().__init__(cfg, *args, **kwargs)
        lo, hi = int(cfg.min_delay), int(cfg.max_delay)
        if lo < 0 or hi < lo:
            raise ValueError(f"Delayed PD actuator needs 0 <= min_delay <= max_delay, got {lo} and {hi}.")
        self._min_delay, self._max_delay = lo, hi
        shape = (hi + 1, self._num_envs, self.num_joints)
        self._history = {k: torch.zeros(shape, device=self._device) for k in ("pos", "vel", "eff")}
        self._filled = torch.zeros(self._num_envs, dtype=torch.bool, device=self._device)
        self.delays = torch.full((self._num_envs,), lo, dtype=torch.long, device=self._device)
        self.reset()

    def reset(self, env_ids=None) -> None:
        ids = torch.arange(self._num_envs, device=self._device) if env_ids is None else \
            torch.as_tensor(env_ids, dtype=torch.long, device=self._device)
        self.delays[ids] = torch.randint(self._min_delay, self._max_delay + 1, (ids.numel(),), device=self._device)
        self._filled[ids] = False

    def _delay(self, key: str, value: torch.Tensor) -> torch.Tensor:
        hist = self._history[key]
        hist.copy_(torch.roll(hist, 1, dims=0))
        hist[0] = value
        fresh = ~self._filled
        if bool(fresh.any()):
            hist[:, fresh] = value[fresh]
        return hist[self.delays, torch.arange(self._num_envs, device=self._device)]

    def compute(self, control_action, joint_pos, joint_vel):
        control_action.joint_positions = self._delay("pos", control_action.joint_positions)
        control_action.joint_velocities = self._delay("vel", control_action.joint_velocities)
        control_action.joint_efforts = self._delay("eff", control_action.joint_efforts)
        self._filled[:] = True
        return super().compute(control_action, joint_pos, joint_vel)


@configclass
class ImplicitActuatorCfg(ActuatorBaseCfg):
    class_type: type = ImplicitActuator


@configclass
class IdealPDActuatorCfg(ActuatorBaseCfg):
    class_type: type = IdealPDActuator


@configclass
class DelayedPDActuatorCfg(IdealPDActuatorCfg):
    class_type: type = DelayedPDActuator
    min_delay: int = 0
    max_delay: int = 0
