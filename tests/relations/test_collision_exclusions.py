"""Collision exclusions between a robot's bodies, authored on the real stage after the robot spawns."""
import pytest

from tests.fixtures.imports import load_report
from tests.fixtures.stage import ROBOT_USDA, sim, write_usda  # noqa: F401  (fixture)

relations = pytest.importorskip("orvo_engine_isaacsim.relations")

ROBOTS = "/World/envs/env_.*/Robot"


def Exclusion(body_a, body_b):
    from orvo_api.spec.robot import CollisionExclusion

    return CollisionExclusion(body_a=body_a, body_b=body_b)


@pytest.fixture
def robot_spawn(tmp_path):
    import isaaclab.sim as sim_utils

    return sim_utils.UsdFileCfg(usd_path=write_usda(tmp_path, "robot.usda", ROBOT_USDA))


def targets(stage, path):
    from pxr import UsdPhysics

    prim = stage.GetPrimAtPath(path)
    if not prim.HasAPI(UsdPhysics.FilteredPairsAPI):
        return None
    return [str(t) for t in UsdPhysics.FilteredPairsAPI(prim).GetFilteredPairsRel().GetTargets()]


def test_every_robot_gets_every_exclusion_from_body_a_only(sim, robot_spawn):
    exclusions = [Exclusion("base", "thigh"), Exclusion("base", "arm/hand"), Exclusion("arm/hand", "thigh")]
    spawn = relations.with_collision_exclusions(robot_spawn, iter(exclusions))
    prim = spawn.func(ROBOTS, spawn)
    assert str(prim.GetPath()) == "/World/envs/env_0/Robot"  # the inner spawn function's result
    for env in range(3):
        root = f"/World/envs/env_{env}/Robot"
        assert targets(sim.stage, f"{root}/base") == [f"{root}/thigh", f"{root}/arm/hand"]
        assert targets(sim.stage, f"{root}/arm/hand") == [f"{root}/thigh"]
        assert targets(sim.stage, f"{root}/thigh") is None  # body B is left untouched


def test_wrapping_copies_the_configuration_and_the_inner_function_sees_itself(sim, robot_spawn):
    calls = []
    own = robot_spawn.func

    def inner(prim_path, cfg, translation=None, orientation=None):
        calls.append((cfg.func, translation, orientation))
        return own(prim_path, cfg, translation=translation, orientation=orientation)

    given = robot_spawn.replace(func=inner)
    exclusions = [Exclusion("base", "thigh")]
    spawn = relations.with_collision_exclusions(given, exclusions)
    exclusions.append(Exclusion("thigh", "base"))  # taken at wrapping time
    assert given.func is inner and spawn is not given and spawn.func is not inner
    assert spawn.func.__name__ == "spawn_with_exclusions"
    spawn.func("/World/envs/env_1/Robot", spawn)
    assert calls == [(inner, None, None)]
    assert targets(sim.stage, "/World/envs/env_1/Robot/thigh") is None
    assert targets(sim.stage, "/World/envs/env_1/Robot/base") == ["/World/envs/env_1/Robot/thigh"]


@pytest.mark.parametrize("exclusions", [[], ()])
def test_no_exclusion_keeps_the_configuration_itself(sim, robot_spawn, exclusions):
    assert relations.with_collision_exclusions(robot_spawn, exclusions) is robot_spawn


def test_a_pattern_that_matches_no_robot_fails_after_spawning(sim):
    import isaaclab.sim as sim_utils

    def nothing(prim_path, cfg, translation=None, orientation=None):
        return "spawned"

    inner_free = relations.with_collision_exclusions(sim_utils.UsdFileCfg(func=nothing, usd_path="unused"),
                                                     [Exclusion("a", "b")])
    with pytest.raises(RuntimeError) as err:
        inner_free.func("/World/envs/env_.*/Ghost", inner_free)
    assert str(err.value) == "Isaac collision exclusions matched no articulation at '/World/envs/env_.*/Ghost'."


def test_a_missing_body_fails_naming_the_robot_after_earlier_robots_are_authored(sim, robot_spawn, tmp_path):
    # The second robot comes from a model without the pair's second body (an existing prim is kept).
    thighless = ROBOT_USDA.replace('def Xform "thigh"', 'def Xform "shin"')
    other = robot_spawn.replace(usd_path=write_usda(tmp_path, "thighless.usda", thighless))
    other.func("/World/envs/env_1/Robot", other)
    spawn = relations.with_collision_exclusions(robot_spawn, [Exclusion("base", "thigh")])
    with pytest.raises(RuntimeError) as err:
        spawn.func(ROBOTS, spawn)
    assert str(err.value) == ("Isaac collision exclusion ('base', 'thigh') did not resolve under "
                              "'/World/envs/env_1/Robot'.")
    assert targets(sim.stage, "/World/envs/env_0/Robot/base") == ["/World/envs/env_0/Robot/thigh"]
    assert targets(sim.stage, "/World/envs/env_2/Robot/base") is None


def test_loads_and_wraps_without_the_platform():
    prelude = """
from dataclasses import dataclass, replace

@dataclass
class Cfg:
    func: object = None
    def replace(self, **changes):
        return replace(self, **changes)
"""
    report = load_report("orvo_engine_isaacsim.relations", prelude=prelude,
                         after="sys.modules['orvo_engine_isaacsim.relations'].with_collision_exclusions(Cfg(print), "
                               "[(1, 2)])")
    assert report["error"] is None and report["platform"] == [] and report["extension_modules"] == []
