"""Stand-in environments for the snapshot provider: the tiny environment of tests/fixtures, grown
with a rigid object, a plane terrain, a command, reset and interval events and a history term, so
that a snapshot has every kind of state to carry."""
from __future__ import annotations

import types

import numpy as np
import pytest
import torch

from tests.fixtures.tiny_env import ROBOT, tiny_env_cfg

NS = types.SimpleNamespace
CRATE = "crate"


def crate_pos(env, asset_cfg):
    return env.scene[asset_cfg.name].data.root_pos_w - env.scene.env_origins


def joint_vel(env, asset_cfg):
    return env.scene[asset_cfg.name].data.joint_vel


def command(env, name):
    return env.command_manager.get_command(name)


def action_rate(env):
    return ((env.action_manager.action - env.action_manager.prev_action) ** 2).sum(dim=1)


def tracking(env, name):
    error = env.scene[ROBOT].data.joint_pos - env.command_manager.get_command(name)
    return torch.exp(-(error ** 2).sum(dim=1))


def _command_term_class():
    from isaaclab.managers import CommandTerm

    class JointTarget(CommandTerm):
        """A joint-position goal per environment, redrawn from torch's generator on its timer."""

        def __init__(self, cfg, env):
            super().__init__(cfg, env)
            self._goal = torch.zeros(self.num_envs, env.scene[ROBOT].num_joints, device=self.device)
            self.metrics["error"] = torch.zeros(self.num_envs, device=self.device)

        @property
        def command(self):
            return self._goal

        def _update_metrics(self):
            self.metrics["error"] += (self._env.scene[ROBOT].data.joint_pos - self._goal).norm(dim=1)

        def _resample_command(self, env_ids):
            self._goal[env_ids] = torch.rand(len(env_ids), self._goal.shape[1], device=self.device) - 0.5

        def _update_command(self):
            pass

    return JointTarget


def lifecycle_env_cfg(*, num_envs: int = 4, rich: bool = True):
    """The tiny environment; `rich` adds the rigid object, terrain, command, events and history."""
    from isaaclab.assets import RigidObjectCfg
    from isaaclab.envs import mdp
    from isaaclab.managers import (CommandTermCfg, EventTermCfg, ObservationTermCfg, RewardTermCfg,
                                   SceneEntityCfg)
    from isaaclab.terrains import TerrainImporterCfg

    cfg = tiny_env_cfg(num_envs=num_envs, episode_length_s=0.1)
    if not rich:
        return cfg
    cfg.scene.terrain = TerrainImporterCfg(prim_path="/World/ground", terrain_type="plane")
    cfg.scene.crate = RigidObjectCfg(prim_path="{ENV_REGEX_NS}/Crate", mass=2.0)
    policy = cfg.observations.policy
    policy.joint_vel = ObservationTermCfg(func=joint_vel, params={"asset_cfg": SceneEntityCfg(ROBOT)},
                                          history_length=3)
    policy.crate = ObservationTermCfg(func=crate_pos, params={"asset_cfg": SceneEntityCfg(CRATE)})
    policy.goal = ObservationTermCfg(func=command, params={"name": "goal"})
    cfg.commands = NS(goal=CommandTermCfg(class_type=_command_term_class(), resampling_time_range=(0.03, 0.07)))
    cfg.rewards.tracking = RewardTermCfg(func=tracking, weight=1.0, params={"name": "goal"})
    cfg.rewards.action_rate = RewardTermCfg(func=action_rate, weight=-0.1)
    cfg.events = NS(
        reset_joints=EventTermCfg(func=mdp.reset_joints_by_offset, mode="reset",
                                  params={"position_range": (-0.3, 0.3), "velocity_range": (-0.5, 0.5),
                                          "asset_cfg": SceneEntityCfg(ROBOT)}),
        shove=EventTermCfg(func=mdp.apply_external_force_torque, mode="interval", interval_range_s=(0.02, 0.06),
                           params={"force_range": (-5.0, 5.0), "torque_range": (-1.0, 1.0),
                                   "asset_cfg": SceneEntityCfg(CRATE)}),
        mass=EventTermCfg(func=mdp.randomize_rigid_body_mass, mode="interval", interval_range_s=(0.02, 0.06),
                          params={"asset_cfg": SceneEntityCfg(CRATE), "mass_distribution_params": (0.5, 1.5),
                                  "operation": "scale"}),
        push=EventTermCfg(func=mdp.push_by_setting_velocity, mode="interval", interval_range_s=(0.03, 0.05),
                          params={"velocity_range": {"x": (-0.5, 0.5), "yaw": (-0.3, 0.3)},
                                  "asset_cfg": SceneEntityCfg(CRATE)}),
    )
    return cfg


@pytest.fixture
def make_env():
    """Builds stand-in environments and closes them afterwards."""
    from isaaclab.envs import ManagerBasedRLEnv

    made = []

    def build(**kwargs):
        env = ManagerBasedRLEnv(lifecycle_env_cfg(**kwargs))
        made.append(env)
        env.reset()
        return env

    yield build
    for env in made:
        env.close()


def actions_for(env, steps: int, seed: int = 0) -> list[torch.Tensor]:
    g = torch.Generator().manual_seed(seed)
    return [torch.randn(env.num_envs, env.action_manager.total_action_dim, generator=g) for _ in range(steps)]


def assert_same(a, b, path="tree"):
    """Deep equality of snapshot-like trees: tensors bit for bit (a NaN equals a NaN in its place), arrays,
    containers, plain values."""
    if isinstance(a, torch.Tensor):
        assert isinstance(b, torch.Tensor) and a.dtype == b.dtype and a.shape == b.shape, path
        a, b = a.cpu(), b.cpu()
        if a.is_floating_point() or a.is_complex():
            assert torch.equal(a.isnan(), b.isnan()), path
            a, b = a.nan_to_num(), b.nan_to_num()
        assert torch.equal(a, b), path
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and np.array_equal(a, b), path
    elif isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), f"{path}: {list(a)} != {list(b)}"
        for key in a:
            assert_same(a[key], b[key], f"{path}.{key}")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{path}[{i}]")
    else:
        assert a == b, f"{path}: {a!r} != {b!r}"


class FakeView:
    """A physics view offering get_<p>/set_<p> for the properties it is given; every call is logged
    as (view name, method, args) with the arguments as passed (not copied)."""

    def __init__(self, name, log, props=None, *, max_shapes=None, setters=None):
        self.name, self.log, self.props = name, log, dict(props or {})
        if max_shapes is not None:
            self.max_shapes = max_shapes
        for prop in self.props:
            setattr(self, "get_" + prop, self._getter(prop))
            if setters is None or prop in setters:
                setattr(self, "set_" + prop, self._setter(prop))

    def _getter(self, prop):
        def get():
            self.log.append((self.name, "get_" + prop, ()))
            return self.props[prop].clone()
        return get

    def _setter(self, prop):
        def set_(values, indices):
            self.log.append((self.name, "set_" + prop, (values, indices)))
            self.props[prop][indices.long()] = values[indices.long()]
        return set_

    def __getattr__(self, name):  # drive and wrench writers
        if name.startswith(("set_dof_", "apply_")):
            def call(*args, **kwargs):
                self.log.append((self.name, name, args or kwargs))
            return call
        raise AttributeError(name)


def body_props(n=3, bodies=2):
    return {"masses": torch.ones(n, bodies), "coms": torch.zeros(n, bodies, 7),
            "inertias": torch.ones(n, bodies, 9), "material_properties": torch.ones(n, bodies, 3)}


def fake_env(articulations=None, propkit=..., **attrs):
    """An environment object with a scene holding the given assets (propkit=... leaves it out)."""
    scene = NS(articulations=dict(articulations or {}), sensors={})
    if propkit is not ...:
        scene.propkit = dict(propkit)
    return NS(scene=scene, **attrs)


def setter_calls(log):
    return [(view, method) for view, method, _ in log if not method.startswith("get_")]
