"""The wrapper module and small fake environments.

Fakes derive from the stand-in platform's environment classes (the wrapper checks the kind) but
skip their constructors: every attribute the wrapper reads is set by the test, so a missing one
is really missing.
"""
import importlib

import pytest
import torch
from isaaclab.envs import DirectRLEnv, ManagerBasedRLEnv

from tests.fixtures.imports import built


@pytest.fixture(scope="session")
def trainshell():
    if not built("orvo_engine_isaacsim.trainshell"):
        pytest.skip("the trainshell module is not built")
    return importlib.import_module("orvo_engine_isaacsim.trainshell")


@pytest.fixture
def Wrapper(trainshell):
    return trainshell.QuillonRlVecEnvWrapper


class _Fake:
    # Plain class attributes in place of the platform's properties.
    num_envs = 2
    device = "cpu"
    max_episode_length = 10
    cfg = None

    @property
    def unwrapped(self):
        return self

    def __init__(self, **attrs):
        self.calls = []
        self.sim = QuietSim()
        self.step_result = None
        self.on_reset = None
        self.reset_result = ({"policy": torch.zeros(2, 1)}, {})
        for name, value in attrs.items():
            setattr(self, name, value)

    def reset(self, *args, **kwargs):
        self.calls.append(("reset", args, kwargs))
        if self.on_reset is not None:
            self.on_reset()
        return self.reset_result

    def step(self, action):
        self.calls.append(("step", (action,), {}))
        return self.step_result

    def seed(self, seed=-1):
        self.calls.append(("seed", (seed,), {}))
        return 1234

    def close(self):
        self.calls.append(("close", (), {}))
        return "closed"

    def __str__(self):
        return "<fake>"


class QuietSim:
    """A simulation whose contact report never overflows."""

    def get_contact_report(self):
        return {"rigid_patch_count": 0, "rigid_contact_count": 0,
                "gpu_max_rigid_patch_count": 1, "gpu_max_rigid_contact_count": 1}


class FakeManagerEnv(_Fake, ManagerBasedRLEnv):
    pass


class FakeDirectEnv(_Fake, DirectRLEnv):
    pass


class FakeObservationManager:
    def __init__(self, term_names, term_dims, group_obs_dim=None, pack=None):
        self.active_terms = term_names
        self.group_obs_term_dim = term_dims
        self.group_obs_dim = dict(group_obs_dim if group_obs_dim is not None else term_dims)
        self.pack = pack

    def compute(self):
        return self.pack


class Recorder:
    """A lifecycle object that records transitions."""

    def __init__(self):
        self.transitions = []

    def record_transition(self, **kwargs):
        self.transitions.append(kwargs)


class Cfg:
    def __init__(self, is_finite_horizon=False):
        self.is_finite_horizon = is_finite_horizon


def manager_env(policy_dims=((1,),), *, critic_dims=None, actions=3, **attrs):
    """A manager-based fake with an observation manager for "policy" (and "critic")."""
    names = {"policy": [f"p{i}" for i in range(len(policy_dims))]}
    dims = {"policy": list(policy_dims)}
    if critic_dims is not None:
        names["critic"] = [f"c{i}" for i in range(len(critic_dims))]
        dims["critic"] = list(critic_dims)
    attrs.setdefault("observation_manager", FakeObservationManager(names, dims))
    attrs.setdefault("action_manager", type("AM", (), {"total_action_dim": actions})())
    attrs.setdefault("cfg", Cfg())
    attrs.setdefault("lifecycle", Recorder())
    return FakeManagerEnv(**attrs)
