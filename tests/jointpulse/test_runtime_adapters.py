"""The runtime adapters of the two PD models, against the stand-in platform's actuators of a small
robot that drives two joints implicitly and one through a delayed PD model."""
import dataclasses
import inspect

import pytest

from tests.fixtures.imports import load_report

jointpulse = pytest.importorskip("orvo_engine_isaacsim.jointpulse")
torch = pytest.importorskip("torch")

from tests.fixtures.tiny_env import ROBOT, tiny_env_cfg  # noqa: E402

IMPLICIT, DELAYED = jointpulse.IMPLICIT_PD_RUNTIME, jointpulse.DELAYED_PD_RUNTIME


@pytest.fixture(scope="module")
def robot():
    from isaaclab.actuators import DelayedPDActuatorCfg, ImplicitActuatorCfg
    from isaaclab.envs import ManagerBasedRLEnv

    cfg = tiny_env_cfg(num_envs=2)
    cfg.scene.robot.actuators = {
        "hips": ImplicitActuatorCfg(joint_names_expr=["joint_[01]"], stiffness={"joint_0": 30.0, "joint_1": 50.0},
                                    damping=1.0),
        "tip": DelayedPDActuatorCfg(joint_names_expr=["joint_2"], stiffness=20.0, damping=1.0, min_delay=1,
                                    max_delay=2),
    }
    env = ManagerBasedRLEnv(cfg)
    yield env, env.scene[ROBOT]
    env.close()


def test_each_adapter_recognises_its_own_model_only(robot):
    _, asset = robot
    hips, tip = asset.actuators["hips"], asset.actuators["tip"]
    assert (IMPLICIT.matches(hips), IMPLICIT.matches(tip), IMPLICIT.matches(object())) == (True, False, False)
    assert (DELAYED.matches(hips), DELAYED.matches(tip), DELAYED.matches(None)) == (False, True, False)


def test_implicit_stiffness_is_the_articulation_data_at_the_actuator_columns(robot):
    env, asset = robot
    hips = asset.actuators["hips"]
    ((indices, stiffness),) = IMPLICIT.stiffness_groups(env, asset, hips)
    assert indices is hips.joint_indices
    assert torch.equal(stiffness, torch.tensor([[30.0, 50.0]] * 2))
    asset.data.joint_stiffness[:, 0] = 31.0  # a later write of the data shows in the next answer
    assert IMPLICIT.stiffness_groups(None, asset, hips)[0][1][0, 0] == 31.0


def test_delayed_stiffness_is_the_actuator_tensor_itself(robot):
    _, asset = robot
    tip = asset.actuators["tip"]
    groups = DELAYED.stiffness_groups(None, asset, tip)
    assert isinstance(groups, tuple) and len(groups) == 1
    assert groups[0][0] is tip.joint_indices and groups[0][1] is tip.stiffness


@pytest.mark.parametrize("model", ["Implicit", "", "ideal", "implicit\udc80"])
def test_an_unknown_model_is_refused_by_both_operations(robot, model):
    env, asset = robot
    adapter = jointpulse.IsaacPdRuntimeAdapter(model)
    message = f"unknown Isaac PD runtime model {model!r}"
    with pytest.raises(RuntimeError) as err:
        adapter.matches(asset.actuators["tip"])
    assert str(err.value) == message
    with pytest.raises(RuntimeError) as err:
        adapter.stiffness_groups(env, asset, asset.actuators["tip"])
    assert str(err.value) == message


def test_the_record_is_frozen_slotted_and_compares_by_model():
    cls = jointpulse.IsaacPdRuntimeAdapter
    assert dataclasses.is_dataclass(cls) and [f.name for f in dataclasses.fields(cls)] == ["model"]
    assert cls("delayed") == DELAYED and hash(cls("delayed")) == hash(DELAYED) and cls("implicit") != DELAYED
    with pytest.raises(dataclasses.FrozenInstanceError):
        IMPLICIT.model = "delayed"
    assert not hasattr(IMPLICIT, "__dict__")
    assert list(inspect.signature(cls.stiffness_groups).parameters) == ["self", "env", "asset", "actuator"]
    assert jointpulse.__all__ == ["DELAYED_PD_RUNTIME", "IMPLICIT_PD_RUNTIME", "IsaacPdRuntimeAdapter"]


def test_loads_without_the_platform_which_matches_then_needs():
    report = load_report("orvo_engine_isaacsim.jointpulse")
    assert report["error"] is None and report["platform"] == []
    report = load_report("orvo_engine_isaacsim.jointpulse",
                         after="importlib.import_module('orvo_engine_isaacsim.jointpulse').IMPLICIT_PD_RUNTIME.matches(1)")
    assert report["error"].startswith("ImportError")
