"""The scene configuration of a compiled task, built for the stand-in platform."""
import dataclasses

import pytest
from orvo_api.spec.task import SubTerrainSpec, TerrainGeneratorSpec, TerrainSpec

from orvo_engine_isaacsim.scene import PROFILE_DEFAULTS, build_scene
from tests.fixtures.tiny_task import JOINT_NAMES, tiny_task


@pytest.fixture(autouse=True)
def _plugin():
    """The framework loads the plugin, whose registrations name the terrain builders."""
    import orvo_engine

    from orvo_engine_isaacsim import plugin

    orvo_engine.clear_registrations()
    plugin.register()
    yield
    orvo_engine.clear_registrations()


def _build(spec, num_envs=3):
    return build_scene(spec.scene, spec.robot, dict(PROFILE_DEFAULTS), num_envs=num_envs,
                       sensor_period=spec.sim.physics_dt)


def test_robot_and_plane_terrain_from_the_portable_task():
    from isaaclab.assets.articulation import ArticulationCfg
    from isaaclab.terrains import TerrainImporterCfg

    spec = tiny_task()
    cfg = _build(spec)
    assert (cfg.num_envs, cfg.env_spacing) == (3, spec.scene.env_spacing)
    assert isinstance(cfg.robot, ArticulationCfg) and isinstance(cfg.terrain, TerrainImporterCfg)
    desc = cfg.robot.description
    assert desc.joint_names == list(JOINT_NAMES) and desc.body_names == list(spec.robot.body_names)
    assert desc.joint_stiffness == [40.0] * 3 and desc.joint_effort_limit == [30.0] * 3
    assert cfg.robot.init_state.joint_pos == {"joint_a": 0.0, "joint_b": 0.1, "joint_c": 0.2}
    assert cfg.terrain.terrain_type == "plane" and cfg.terrain.prim_path == "/World/ground"
    terrain = spec.scene.terrain
    material = cfg.terrain.physics_material
    assert (material.static_friction, material.dynamic_friction, material.restitution) == (
        terrain.static_friction, terrain.dynamic_friction, terrain.restitution)


def test_built_scene_simulates_the_robot_at_its_defaults():
    import torch
    from isaaclab.scene import InteractiveScene
    from isaaclab.sim import SimulationCfg, SimulationContext

    sim = SimulationContext(SimulationCfg(dt=0.005, device="cpu"))
    try:
        scene = InteractiveScene(_build(tiny_task()))
        robot = scene["robot"]
        assert robot.joint_names == list(JOINT_NAMES) and scene.env_origins.shape == (3, 3)
        assert torch.allclose(robot.data.joint_pos, torch.tensor([[0.0, 0.1, 0.2]] * 3))
    finally:
        SimulationContext.clear_instance()
        del sim


def test_one_motion_reference_sensor_per_motion_reference():
    from isaaclab.sensors import SensorBase, SensorBaseCfg

    spec = tiny_task(motion_references=("walk", "run"))
    cfg = _build(spec)
    walk, run = cfg.walk, cfg.run
    assert isinstance(walk, SensorBaseCfg) and issubclass(walk.class_type, SensorBase)
    assert walk.class_type is not run.class_type and type(walk).__name__ == "MimicfeedCfg"
    assert walk.clip_path == spec.scene.motion_references[0].clip
    assert walk.prim_path == "{ENV_REGEX_NS}/Robot"


@pytest.mark.parametrize("knobs, message", [
    (dict(terrain_kind="lunar"), r"no terrain builder for 'lunar'; registered terrains are \['generator', "),
])
def test_entities_it_cannot_build_are_refused(knobs, message):
    with pytest.raises(NotImplementedError, match=message):
        _build(tiny_task(**knobs))


class TileRegistry:
    """A terrain registry with the tile lookups alone (`sub_terrain`, `sub_terrain_kinds`); the whole-terrain
    lookup (`terrain`) and the kind list (`terrain_kinds`) may be given too, each on its own."""

    def __init__(self, full, **extra):
        self.sub_terrain, self.sub_terrain_kinds = full.sub_terrain, full.sub_terrain_kinds
        vars(self).update(extra)


OWN = ("plane", "generator", "rough", "motion_matched")  # the package's builders: groundsmith.build_<kind>
FRAMEWORK = ("moon", "plane")  # the kinds the framework's stand-in lookup below finds


def _builder(whose, kind):
    return lambda terrain, profile: (whose, kind, terrain, profile)


def _lookup(engine, kind):
    assert engine == "isaacsim"
    return _builder("framework", kind) if kind in FRAMEWORK else None


def _kinds(engine):
    assert engine == "isaacsim"
    return FRAMEWORK


# What the registry offers besides the tile lookups; whose builders make the terrain, and the kinds they have;
# the kinds a refusal names (None: it names none).
REGISTRIES = {
    "tiles": ({}, "package", OWN, OWN),
    "tiles-and-kind-list": ({"terrain_kinds": _kinds}, "package", OWN, OWN),
    "tiles-and-lookup": ({"terrain": _lookup}, "framework", FRAMEWORK, None),
    "tiles-lookup-and-kind-list": ({"terrain": _lookup, "terrain_kinds": _kinds}, "framework", FRAMEWORK, FRAMEWORK),
}


@pytest.mark.parametrize("offered, whose, built, named", REGISTRIES.values(), ids=list(REGISTRIES))
@pytest.mark.parametrize("kind", [*OWN, "moon", "lunar"])
def test_the_frameworks_whole_terrain_lookup_is_used_wherever_offered_else_the_packages_own_builders(
        monkeypatch, offered, whose, built, named, kind):
    from orvo_engine import registry

    from orvo_engine_isaacsim import groundsmith

    monkeypatch.setattr(registry, "TERRAIN_EXTENSIONS", TileRegistry(registry.TERRAIN_EXTENSIONS, **offered))
    for own in OWN:
        monkeypatch.setattr(groundsmith, f"build_{own}", _builder("package", own))
    spec = tiny_task(terrain_kind=kind)
    profile = dict(PROFILE_DEFAULTS)

    def build():
        return build_scene(spec.scene, spec.robot, profile, num_envs=1, sensor_period=0.005)

    if kind in built:
        assert build().terrain == (whose, kind, spec.scene.terrain, profile)
    else:  # refused, with no other builder tried
        with pytest.raises(NotImplementedError) as info:
            build()
        listed = "" if named is None else f"; registered terrains are {sorted(named)}"
        assert str(info.value) == f"The isaacsim scene has no terrain builder for {kind!r}{listed}."


class NamedScene:
    """A portable scene record with the members the framework names alone: the terrain, the motion references
    and the symbol-table check."""

    def __init__(self, full):
        self.terrain, self.motion_references = full.terrain, full.motion_references
        self.validate_symbol_table = full.validate_symbol_table


def test_a_scene_record_without_spacing_or_rigid_objects_builds_with_the_default_spacing():
    from orvo_engine_isaacsim.scene import ENV_SPACING

    spec = tiny_task(motion_references=("walk",))
    cfg = build_scene(NamedScene(spec.scene), spec.robot, dict(PROFILE_DEFAULTS), num_envs=2, sensor_period=0.005)
    assert (cfg.num_envs, cfg.env_spacing) == (2, ENV_SPACING) and cfg.terrain.terrain_type == "plane"
    assert type(cfg.walk).__name__ == "MimicfeedCfg"


def test_the_robot_comes_from_its_native_asset_and_caches_its_centres_of_mass():
    from orvo_engine_isaacsim.massmemo import CachedComArticulation

    cfg = _build(tiny_task())
    assert cfg.robot.class_type is CachedComArticulation and cfg.robot.prim_path == "{ENV_REGEX_NS}/Robot"


@pytest.fixture
def spawned():
    """Builds the scene of a task and spawns it on a new simulation's stage; `profile` updates the defaults."""
    from isaaclab.scene import InteractiveScene
    from isaaclab.sim import SimulationCfg, SimulationContext

    def build(spec, **profile):
        SimulationContext(SimulationCfg(dt=0.005, device="cpu"))
        cfg = build_scene(spec.scene, spec.robot, {**PROFILE_DEFAULTS, **profile}, num_envs=2,
                          sensor_period=spec.sim.physics_dt)
        return cfg, InteractiveScene(cfg)

    yield build
    SimulationContext.clear_instance()


def test_rigid_objects_get_their_material_and_exclusions_reach_the_robot_bodies(spawned, tmp_path, monkeypatch):
    import dataclasses

    import isaaclab.sim as sim_utils
    from orvo_api.spec.robot import CollisionExclusion
    from orvo_api.spec.task import RigidObjectRef
    from orvo_engine import assets as framework
    from pxr import UsdPhysics, UsdShade

    from tests.fixtures import tiny_task as fixture
    from tests.fixtures.stage import ROBOT_USDA, crate_usda, write_usda

    spec = tiny_task()  # registers the tiny arm's native asset
    # The tiny arm's model spawned from a USD file, so that its spawn can author the exclusions.
    robot_usd = write_usda(tmp_path, "robot.usda", ROBOT_USDA)
    key = (fixture.ASSET_ID, "isaacsim", "articulation")
    monkeypatch.setitem(framework._ASSETS, key, dataclasses.replace(
        framework._ASSETS[key], builder=lambda variant, robot: fixture.tiny_arm_articulation(variant, robot).replace(
            spawn=sim_utils.UsdFileCfg(usd_path=robot_usd))))
    crate = RigidObjectRef(name="crate", resources={"isaacsim": write_usda(tmp_path, "crate.usda", crate_usda())},
                           friction=0.6, initial_position=(1.0, 0.0, 0.2))
    spec = dataclasses.replace(spec, scene=dataclasses.replace(spec.scene, rigid_objects=(crate,)))

    cfg, scene = spawned(spec, collision_exclusions=(CollisionExclusion(body_a="base", body_b="arm/hand"),))
    assert cfg.crate.spawn.func.__name__ == "spawn_with_material" and cfg.crate.init_state.pos == (1.0, 0.0, 0.2)
    assert type(scene["crate"]).__name__ == "RigidObject"
    stage = sim_utils.get_current_stage()
    for env in range(2):
        root = stage.GetPrimAtPath(f"/World/envs/env_{env}/crate")
        rel = UsdShade.MaterialBindingAPI(root).GetDirectBindingRel("physics")
        assert [str(t) for t in rel.GetTargets()] == [f"/World/envs/env_{env}/crate/physicsMaterial"]
        base = stage.GetPrimAtPath(f"/World/envs/env_{env}/Robot/base")
        assert [str(t) for t in UsdPhysics.FilteredPairsAPI(base).GetFilteredPairsRel().GetTargets()] == [
            f"/World/envs/env_{env}/Robot/arm/hand"]


def test_exclusions_need_a_robot_spawn_configuration():
    from orvo_api.spec.robot import CollisionExclusion

    spec = tiny_task()
    with pytest.raises(ValueError, match="collision exclusions of robot 'tiny_arm'.*no spawn configuration"):
        build_scene(spec.scene, spec.robot, {"collision_exclusions": [CollisionExclusion(body_a="a", body_b="b")]},
                    num_envs=1, sensor_period=0.005)


STAIRS = TerrainGeneratorSpec(seed=2, size=(4.0, 4.0), num_rows=2, num_cols=2, max_init_level=1, sub_terrains={
    "stairs": SubTerrainSpec(kind="pyramid_stairs", params={"step_height_range": (0.1, 0.1), "step_width": 0.5})})


@pytest.mark.parametrize("kind, importer", [
    ("plane", "isaaclab.terrains.terrain_importer.TerrainImporter"),
    ("generator", "isaaclab.terrains.terrain_importer.TerrainImporter"),
    ("rough", "orvo_engine_isaacsim.terrains.terrain_importer.TerrainImporter"),
])
def test_every_terrain_kind_is_built_and_simulated(kind, importer):
    from isaaclab.scene import InteractiveScene
    from isaaclab.sim import SimulationCfg, SimulationContext

    spec = tiny_task()
    terrain = TerrainSpec(kind=kind, generator=STAIRS, static_friction=0.7)
    spec = dataclasses.replace(spec, scene=dataclasses.replace(spec.scene, terrain=terrain))
    cfg = _build(spec, num_envs=4)
    assert cfg.terrain.physics_material.static_friction == 0.7
    sim = SimulationContext(SimulationCfg(dt=0.005, device="cpu"))
    try:
        scene = InteractiveScene(cfg)
        built = scene.terrain
        assert f"{type(built).__module__}.{type(built).__qualname__}" == importer
        assert "terrain" in built.meshes and scene.env_origins.shape == (4, 3)
        if kind != "plane":
            # every environment stands on a stair tile's centre platform, one 0.1 m step above three others
            assert built.terrain_origins.shape == (2, 2, 3)
            assert scene.env_origins[:, 2].tolist() == pytest.approx([0.4] * 4)
    finally:
        SimulationContext.clear_instance()
        del sim


@pytest.mark.parametrize("notified", [True, False], ids=["sim-notifies-starts", "sim-without-subscribe"])
def test_volume_points_on_the_robot_measure_the_terrain_obstacles_across_restarts(notified):
    import types

    import torch
    from isaaclab.scene import InteractiveScene
    from isaaclab.sim import SimulationCfg, SimulationContext
    from orvo_api.spec.task import PhantomwallSpec

    from orvo_engine_isaacsim.scene import bind_phantomwalls
    from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck import Bodyspeck

    spec = tiny_task()
    terrain = TerrainSpec(kind="rough", generator=STAIRS,
                          phantomwalls=(PhantomwallSpec(kind="greedy_rimpost", name="edges", min_points=2),))
    spec = dataclasses.replace(spec, scene=dataclasses.replace(spec.scene, terrain=terrain))
    grid = {"x_min": -1.0, "x_max": 1.0, "x_num": 5, "y_min": -1.0, "y_max": 1.0, "y_num": 5, "z_min": -0.6,
            "z_max": -0.3, "z_num": 2}
    profile = {**PROFILE_DEFAULTS, "volume_points": {"bodies": "base", "grid": grid}}
    cfg = build_scene(spec.scene, spec.robot, profile, num_envs=2, sensor_period=spec.sim.physics_dt)
    assert cfg.volume_points.class_type is Bodyspeck and cfg.volume_points.dotsower.x_num == 5
    sim = SimulationContext(SimulationCfg(dt=0.005, device="cpu"))
    try:
        scene = InteractiveScene(cfg)
        # Without notifications of the simulation's starts, the caller binds again after a restart.
        env = types.SimpleNamespace(scene=scene, sim=sim if notified else types.SimpleNamespace())
        walls = bind_phantomwalls(env)
        sensor = scene["volume_points"]
        assert list(walls) == ["edges"] and sensor.registered_cylinder_count == len(walls["edges"].edges_pyt) > 0
        assert sensor.body_names == ["base"] and sensor.data.points_pos_w.shape == (2, 1, 50, 3)
        sim.stop()
        sim.play()  # a new start empties the sensor's registry; the binding hands the obstacles over again
        if not notified:
            assert not sensor.phantomwalls_registered and sensor.registered_cylinder_count == 0
            assert bind_phantomwalls(env) == walls
        assert sensor.phantomwalls_registered and sensor._phantomwalls == walls
        offsets = sensor.data.penetration_offset.reshape(-1, 3)
        expected = walls["edges"].get_points_penetration_offset(sensor.data.points_pos_w.reshape(-1, 3))
        assert torch.equal(offsets, expected)
    finally:
        SimulationContext.clear_instance()
        del sim


@pytest.mark.parametrize("request_, error", [
    ([1, 2], TypeError),
    ({"bodies": ".*", "grids": {}}, ValueError),
])
def test_a_bad_volume_points_request_is_refused(request_, error):
    spec = tiny_task()
    with pytest.raises(error, match="volume_points"):
        build_scene(spec.scene, spec.robot, {**PROFILE_DEFAULTS, "volume_points": request_}, num_envs=1,
                    sensor_period=spec.sim.physics_dt)
