"""The component roots handed to the framework's state-tree helpers."""
from __future__ import annotations

import pytest
import torch

from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider

from .conftest import NS

MANAGERS = ["action_manager", "command_manager", "observation_manager", "payoffdesk", "termination_manager",
            "event_manager", "curriculum_manager", "watchboard"]


def roots_of(env):
    return IsaacSimSnapshotProvider(env)._component_roots()


def scene_env(*, terrain=..., propkit=..., articulations=None, **managers):
    scene = NS(sensors={"ref": object()}, articulations=articulations if articulations is not None else {})
    if terrain is not ...:
        scene.terrain = terrain
    if propkit is not ...:
        scene.propkit = propkit
    return NS(scene=scene, **managers)


def test_roots_in_order_with_the_live_objects():
    managers = {name: object() for name in MANAGERS}
    legs_a, legs_b, arm_grip = object(), object(), object()
    robot = NS(data=object(), actuators={"legs": legs_a})
    arm = NS(data=object(), actuators={"legs": legs_b, "grip": arm_grip})
    bare = NS(data=object(), actuators={})
    articulations = {"robot": robot, "arm": arm, "bare": bare}
    propkit = {"crate": object()}
    origins = torch.zeros(4, 3)
    env = scene_env(articulations=articulations, propkit=propkit,
                    terrain=NS(terrain_levels=torch.zeros(4), terrain_types=None, env_origins=origins), **managers)
    roots = roots_of(env)
    assert list(roots) == MANAGERS + ["sensors", "articulation_data", "actuators", "articulations", "propkit",
                                      "terrain_state"]
    assert all(roots[name] is managers[name] for name in MANAGERS)
    assert roots["sensors"] is env.scene.sensors and roots["articulations"] is articulations
    assert roots["propkit"] is propkit
    assert roots["articulation_data"] == {"robot": robot.data, "arm": arm.data, "bare": bare.data}
    assert list(roots["actuators"]) == ["robot/legs", "arm/legs", "arm/grip"]
    assert roots["actuators"]["arm/legs"] is legs_b
    assert list(roots["terrain_state"]) == ["terrain_levels", "env_origins"]
    assert roots["terrain_state"]["env_origins"] is origins
    assert roots_of(env) is not roots and list(roots_of(env)) == list(roots)


@pytest.mark.parametrize("missing", [{"watchboard": ..., "curriculum_manager": ...},
                                     {"watchboard": None, "curriculum_manager": None}])
def test_absent_managers_leave_no_key(missing):
    managers = {name: object() for name in MANAGERS}
    env = scene_env(**{k: v for k, v in managers.items() if missing.get(k) is not ...})
    for name, value in missing.items():
        if value is None:
            setattr(env, name, None)
    roots = roots_of(env)
    assert [k for k in roots if k in MANAGERS] == [m for m in MANAGERS if m not in missing]


@pytest.mark.parametrize("terrain, expected", [
    (..., None), (None, None),
    (NS(terrain_levels=None, terrain_types=None, env_origins=torch.zeros(2, 3)), ["env_origins"]),
    (NS(terrain_levels=[0, 1], env_origins=None), []),
])
def test_terrain_state(terrain, expected):
    roots = roots_of(scene_env(terrain=terrain))
    assert (list(roots["terrain_state"]) if "terrain_state" in roots else None) == expected


def test_a_scene_without_propkit_or_articulations_gives_empty_mappings():
    roots = roots_of(scene_env())
    assert roots["propkit"] == {} and roots["articulation_data"] == {} and roots["actuators"] == {}
    assert roots["articulations"] == {}


@pytest.mark.parametrize("scene, error", [
    (NS(articulations={}), AttributeError),  # no sensors
    (NS(sensors={}, articulations={"robot": NS(data=None, actuators=None)}), TypeError),
])
def test_lookup_errors_propagate(scene, error):
    with pytest.raises(error):
        roots_of(NS(scene=scene))


def test_a_manager_attribute_that_fails_otherwise_propagates():
    class Env:
        scene = scene_env().scene

        @property
        def payoffdesk(self):
            raise RuntimeError("broken manager")

    with pytest.raises(RuntimeError, match="broken manager"):
        roots_of(Env())


def test_all_articulation_data_is_read_before_any_actuators():
    """The roots list every articulation's data before the actuators, and they are read in that order."""
    reads = []

    class Articulation:
        def __init__(self, name):
            self.name = name

        @property
        def data(self):
            reads.append(("data", self.name))
            return object()

        @property
        def actuators(self):
            reads.append(("actuators", self.name))
            return {}

    roots_of(scene_env(articulations={"robot": Articulation("robot"), "arm": Articulation("arm")}))
    assert reads == [("data", "robot"), ("data", "arm"), ("actuators", "robot"), ("actuators", "arm")]
