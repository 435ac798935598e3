"""The physics material that a spawned rigid object with collision gets, read back from the stage."""
import pytest

from tests.fixtures.stage import crate_usda, sim, write_usda  # noqa: F401  (fixture)

propkit = pytest.importorskip("orvo_engine_isaacsim.propkit")

CRATES = "/World/envs/env_.*/Crate"


@pytest.fixture
def crate(tmp_path):
    import isaaclab.sim as sim_utils

    made = []

    def make(**kwargs):
        made.append(write_usda(tmp_path, f"crate{len(made)}.usda", crate_usda(**kwargs)))
        return sim_utils.UsdFileCfg(usd_path=made[-1])

    return make


def physics_binding(prim):
    from pxr import UsdShade

    rel = UsdShade.MaterialBindingAPI(prim).GetDirectBindingRel("physics")
    if not rel:
        return None
    return [str(t) for t in rel.GetTargets()], str(UsdShade.MaterialBindingAPI.GetMaterialBindingStrength(rel))


@pytest.mark.parametrize("layout", [
    {}, {"root_api": 'prepend apiSchemas = ["PhysicsCollisionAPI"]', "geom_api": ""}, {"instanced": True}],
    ids=["collision on a child", "collision on the root", "collision only inside an instance"])
def test_every_instance_binds_its_own_material_on_its_root(sim, crate, layout):
    from pxr import UsdPhysics

    spawn = propkit._with_physics_material(crate(**layout), 0.7)
    prim = spawn.func(CRATES, spawn)
    assert str(prim.GetPath()) == "/World/envs/env_0/Crate"
    for env in range(3):
        root = f"/World/envs/env_{env}/Crate"
        material = sim.stage.GetPrimAtPath(root + "/physicsMaterial")
        api = UsdPhysics.MaterialAPI(material)
        assert material.HasAPI(UsdPhysics.MaterialAPI)
        assert [api.GetStaticFrictionAttr().Get(), api.GetDynamicFrictionAttr().Get(),
                api.GetRestitutionAttr().Get()] == pytest.approx([0.7, 0.7, 0.0])
        assert physics_binding(sim.stage.GetPrimAtPath(root)) == ([root + "/physicsMaterial"],
                                                                  "strongerThanDescendants")
        assert physics_binding(sim.stage.GetPrimAtPath(root + "/geom")) is None  # bound once, on the root


def test_the_wrapped_function_sees_itself_and_the_given_configuration_stays(sim, crate):
    given = crate()
    own, calls = given.func, []

    def recording(prim_path, cfg, translation=None, orientation=None):
        calls.append((cfg.func, translation, orientation))
        return own(prim_path, cfg, translation=translation, orientation=orientation)

    given = given.replace(func=recording)
    first, second = propkit._with_physics_material(given, 0.4), propkit._with_physics_material(given, 0.9)
    assert given.func is recording and first is not second and first.func is not second.func
    assert first.func.__name__ == "spawn_with_material"
    first.func("/World/envs/env_0/Crate", first)
    second.func("/World/envs/env_1/Crate", second, translation=(1.0, 0.0, 0.0))
    assert calls == [(recording, None, None), (recording, (1.0, 0.0, 0.0), None)]
    from pxr import UsdPhysics

    frictions = [UsdPhysics.MaterialAPI(sim.stage.GetPrimAtPath(f"/World/envs/env_{i}/Crate/physicsMaterial"))
                 .GetStaticFrictionAttr().Get() for i in range(2)]
    assert frictions == pytest.approx([0.4, 0.9])


def test_an_instance_without_collision_fails_after_its_material_is_created(sim, crate):
    spawn = propkit._with_physics_material(crate(geom_api=""), 0.5)
    with pytest.raises(RuntimeError) as err:
        spawn.func(CRATES, spawn)
    assert str(err.value) == ("Isaac rigid object at '/World/envs/env_0/Crate' has no collision geometry for its "
                              "declared material binding.")
    assert sim.stage.GetPrimAtPath("/World/envs/env_0/Crate/physicsMaterial").IsValid()  # left, as documented
    assert physics_binding(sim.stage.GetPrimAtPath("/World/envs/env_0/Crate")) is None
    assert not sim.stage.GetPrimAtPath("/World/envs/env_1/Crate/physicsMaterial").IsValid()


def test_a_spawn_that_matches_no_prim_is_not_reported_as_success(sim, crate):
    def nothing(prim_path, cfg, translation=None, orientation=None):
        return None

    spawn = propkit._with_physics_material(crate().replace(func=nothing), 0.5)
    with pytest.raises(RuntimeError) as err:
        spawn.func(CRATES, spawn)
    assert str(err.value) == "Isaac physics material matched no rigid object at '/World/envs/env_.*/Crate'."
