"""The scene configuration of a compiled task, built for the stand-in platform."""
import pytest

from orvo_engine_isaacsim.scene import PROFILE_DEFAULTS, build_scene
from tests.fixtures.tiny_task import JOINT_NAMES, tiny_task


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
    (dict(terrain_kind="rough"), "only 'plane' terrains"),
    (dict(rigid_objects=("box",)), "rigid_objects"),
])
def test_entities_it_cannot_build_are_refused(knobs, message):
    with pytest.raises(NotImplementedError, match=message):
        _build(tiny_task(**knobs))
