"""The simulation's USD stage: prim-path queries, spawners and the scene's authoring."""

import pytest
import torch
from pxr import Usd, UsdGeom, UsdPhysics, UsdShade

import isaaclab.sim as sim_utils
from isaaclab.assets import RigidObjectCfg
from isaaclab.assets.articulation import simple_robot_cfg
from isaaclab.scene import InteractiveScene, InteractiveSceneCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.terrains import TerrainImporterCfg
from isaaclab.utils.assets import ISAACLAB_NUCLEUS_DIR

CRATE_USDA = """#usda 1.0
(
    defaultPrim = "Crate"
)

def Xform "Crate" (
    prepend apiSchemas = ["PhysicsRigidBodyAPI"]
)
{
    def Cube "geom" (
        prepend apiSchemas = ["PhysicsCollisionAPI"]
    )
    {
        double size = 0.5
    }
}
"""


@pytest.fixture
def sim():
    context = SimulationContext(SimulationCfg(device="cpu"))
    yield context
    SimulationContext.clear_instance()


@pytest.fixture
def crate_usd(tmp_path):
    path = tmp_path / "crate.usda"
    path.write_text(CRATE_USDA)
    return str(path)


def _xform(stage, *names):
    for name in names:
        UsdGeom.Xform.Define(stage, name)


def test_stage_belongs_to_the_simulation_context(sim):
    stage = sim_utils.get_current_stage()
    assert stage is sim.stage
    assert UsdGeom.GetStageUpAxis(stage) == UsdGeom.Tokens.z
    assert stage.GetPrimAtPath("/physicsScene").IsA(UsdPhysics.Scene)
    other = SimulationContext(SimulationCfg(device="cpu"))
    assert sim_utils.get_current_stage() is other.stage and other.stage is not stage
    SimulationContext.clear_instance()
    with pytest.raises(RuntimeError, match="create a SimulationContext"):
        sim_utils.get_current_stage()


@pytest.mark.parametrize("pattern, expected", [
    ("/World/envs/env_.*/Robot", ["/World/envs/env_0/Robot", "/World/envs/env_1/Robot"]),
    ("/World/envs/env_1/Robot", ["/World/envs/env_1/Robot"]),
    ("/World/envs/env_[02]/.*", ["/World/envs/env_0/Robot", "/World/envs/env_2/Cube"]),
    ("/World/envs/env_.", ["/World/envs/env_0", "/World/envs/env_1", "/World/envs/env_2"]),
    ("/World/envs/env_.*/Rob", []),  # components match whole names
    ("/World/nothing/.*", []),
])
def test_find_matching_prim_paths(sim, pattern, expected):
    _xform(sim.stage, "/World/envs/env_0/Robot", "/World/envs/env_1/Robot", "/World/envs/env_2/Cube")
    assert sim_utils.find_matching_prim_paths(pattern) == expected


@pytest.mark.parametrize("bad, error", [("World/x", ValueError), ("/World//x", ValueError), (None, TypeError),
                                        ("/World/env_[", ValueError)])
def test_find_matching_prim_paths_refuses_malformed_paths(sim, bad, error):
    with pytest.raises(error):
        sim_utils.find_matching_prim_paths(bad)


def test_get_all_matching_child_prims_walks_below_the_prim_down_to_depth(sim):
    _xform(sim.stage, "/R/base/sensor", "/R/leg_a/foot", "/R/leg_b")
    names = lambda prims: [p.GetName() for p in prims]  # noqa: E731
    assert names(sim_utils.get_all_matching_child_prims("/R", depth=1)) == ["base", "leg_a", "leg_b"]
    assert names(sim_utils.get_all_matching_child_prims("/R")) == ["base", "leg_a", "leg_b", "sensor", "foot"]
    legs = sim_utils.get_all_matching_child_prims("/R", predicate=lambda p: p.GetName().startswith("leg"), depth=1)
    assert names(legs) == ["leg_a", "leg_b"]
    with pytest.raises(ValueError, match="not valid"):
        sim_utils.get_all_matching_child_prims("/Nowhere")
    with pytest.raises(ValueError, match="depth"):
        sim_utils.get_all_matching_child_prims("/R", depth=-1)


def test_usd_file_spawn_references_the_file_below_an_authorable_root(sim, crate_usd):
    _xform(sim.stage, "/World/envs/env_0", "/World/envs/env_1")
    cfg = sim_utils.UsdFileCfg(usd_path=crate_usd, scale=(2.0, 2.0, 2.0),
                               rigid_props=sim_utils.RigidBodyPropertiesCfg(kinematic_enabled=True),
                               mass_props=sim_utils.MassPropertiesCfg(mass=3.0),
                               collision_props=sim_utils.CollisionPropertiesCfg(collision_enabled=False))
    first = cfg.func("/World/envs/env_.*/Crate", cfg, translation=(0.0, 0.0, 1.0), orientation=(0.0, 0.0, 0.0, 1.0))
    stage = sim.stage
    assert str(first.GetPath()) == "/World/envs/env_0/Crate"
    for env in (0, 1):
        root = stage.GetPrimAtPath(f"/World/envs/env_{env}/Crate")
        assert not root.IsInstance() and root.HasAuthoredReferences()
        geom = stage.GetPrimAtPath(f"/World/envs/env_{env}/Crate/geom")
        assert geom.IsA(UsdGeom.Cube) and geom.GetAttribute("size").Get() == 0.5
        assert UsdPhysics.RigidBodyAPI(root).GetKinematicEnabledAttr().Get() is True
        assert UsdPhysics.MassAPI(root).GetMassAttr().Get() == 3.0
        assert UsdPhysics.CollisionAPI(geom).GetCollisionEnabledAttr().Get() is False
        matrix = UsdGeom.Xformable(root).GetLocalTransformation()
        assert tuple(matrix.ExtractTranslation()) == (0.0, 0.0, 1.0)
        assert [round(abs(v), 6) for v in matrix.GetRow3(0)] == [2.0, 0.0, 0.0]  # 180 deg about z, scaled 2
    # the root stays authorable: a physics material below it governs the referenced collider
    root = stage.GetPrimAtPath("/World/envs/env_0/Crate")
    material = sim_utils.RigidBodyMaterialCfg(static_friction=0.8, dynamic_friction=0.6)
    material_prim = material.func("/World/envs/env_0/Crate/physicsMaterial", material)
    UsdShade.MaterialBindingAPI.Apply(root).Bind(UsdShade.Material(material_prim),
                                                 bindingStrength=UsdShade.Tokens.strongerThanDescendants,
                                                 materialPurpose="physics")
    bound, _ = UsdShade.MaterialBindingAPI(stage.GetPrimAtPath("/World/envs/env_0/Crate/geom")).ComputeBoundMaterial(
        "physics")
    assert bound.GetPath() == material_prim.GetPath()
    physics = UsdPhysics.MaterialAPI(material_prim)
    assert (physics.GetStaticFrictionAttr().Get(), physics.GetDynamicFrictionAttr().Get()) == pytest.approx((0.8, 0.6))
    assert physics.GetRestitutionAttr().Get() == 0.0


@pytest.mark.parametrize("content, error, match", [
    (None, FileNotFoundError, "not found"),
    ('#usda 1.0\ndef Xform "A" {}\n', RuntimeError, "no default prim"),
    ("not usd at all", RuntimeError, "could not be opened"),
])
def test_usd_file_spawn_refuses_unusable_files(sim, tmp_path, content, error, match):
    path = tmp_path / "thing.usda"
    if content is not None:
        path.write_text(content)
    cfg = sim_utils.UsdFileCfg(usd_path=str(path))
    with pytest.raises(error, match=match):
        cfg.func("/World/Thing", cfg)
    assert not sim.stage.GetPrimAtPath("/World/Thing").IsValid()


def test_spawn_under_a_pattern_with_no_match_fails(sim, crate_usd):
    cfg = sim_utils.UsdFileCfg(usd_path=crate_usd)
    with pytest.raises(RuntimeError, match="env_"):
        cfg.func("/World/envs/env_.*/Crate", cfg)


def test_shapes_and_visual_materials(sim):
    surface = sim_utils.PreviewSurfaceCfg(diffuse_color=(0.0, 0.0, 0.9), opacity=0.2)
    cylinder = sim_utils.CylinderCfg(radius=1.0, height=2.0, visual_material=surface,
                                     collision_props=sim_utils.CollisionPropertiesCfg())
    prim = cylinder.func("/Visuals/proto", cylinder, translation=(1.0, 2.0, 3.0))
    gprim = UsdGeom.Cylinder(sim.stage.GetPrimAtPath("/Visuals/proto/geometry/mesh"))
    assert (gprim.GetRadiusAttr().Get(), gprim.GetHeightAttr().Get(), gprim.GetAxisAttr().Get()) == (1.0, 2.0, "Z")
    assert gprim.GetPrim().HasAPI(UsdPhysics.CollisionAPI)
    bound, _ = UsdShade.MaterialBindingAPI(gprim.GetPrim()).ComputeBoundMaterial()
    shader = UsdShade.Shader(sim.stage.GetPrimAtPath(bound.GetPath().AppendChild("Shader")))
    assert tuple(shader.GetInput("diffuseColor").Get()) == pytest.approx((0.0, 0.0, 0.9))
    assert shader.GetInput("opacity").Get() == pytest.approx(0.2)
    assert tuple(UsdGeom.Xformable(prim).GetLocalTransformation().ExtractTranslation()) == (1.0, 2.0, 3.0)
    sphere = sim_utils.SphereCfg(radius=0.01)
    sphere.func("/Visuals/dot", sphere)
    assert UsdGeom.Sphere(sim.stage.GetPrimAtPath("/Visuals/dot/geometry/mesh")).GetRadiusAttr().Get() == 0.01


@pytest.mark.parametrize("cfg, match", [
    (sim_utils.SphereCfg(radius=0.0), "radius"),
    (sim_utils.CylinderCfg(radius=1.0, height=1.0, axis="W"), "axis"),
    (sim_utils.PreviewSurfaceCfg(opacity=1.5), "opacity"),
    (sim_utils.RigidBodyMaterialCfg(friction_combine_mode="sum"), "friction_combine_mode"),
    (sim_utils.MdlFileCfg(), "mdl_path"),
])
def test_spawners_refuse_bad_settings(sim, cfg, match):
    with pytest.raises(ValueError, match=match):
        cfg.func("/World/Bad", cfg)


def test_scene_authors_environments_entities_and_terrain_materials(sim, crate_usd):
    calls = []

    def recording_spawn(prim_path, cfg, translation=None, orientation=None):
        calls.append((prim_path, translation, orientation))
        return sim_utils.spawn_from_usd(prim_path, cfg, translation=translation, orientation=orientation)

    scene_cfg = InteractiveSceneCfg(num_envs=2, env_spacing=3.0)
    scene_cfg.terrain = TerrainImporterCfg(
        prim_path="/World/ground", terrain_type="plane",
        physics_material=sim_utils.RigidBodyMaterialCfg(friction_combine_mode="multiply", static_friction=0.7),
        visual_material=sim_utils.MdlFileCfg(mdl_path=f"{ISAACLAB_NUCLEUS_DIR}/Materials/Tiles/Tiles.mdl",
                                             project_uvw=True, texture_scale=(0.25, 0.25)))
    scene_cfg.robot = simple_robot_cfg(2)
    scene_cfg.crate = RigidObjectCfg(prim_path="{ENV_REGEX_NS}/Crate",
                                     spawn=sim_utils.UsdFileCfg(func=recording_spawn, usd_path=crate_usd),
                                     init_state=RigidObjectCfg.InitialStateCfg(pos=(0.0, 0.0, 0.5)))
    scene_cfg.ball = RigidObjectCfg(prim_path="{ENV_REGEX_NS}/Ball")
    scene = InteractiveScene(scene_cfg)
    stage = sim.stage
    assert calls == [("/World/envs/env_.*/Crate", (0.0, 0.0, 0.5), (1.0, 0.0, 0.0, 0.0))]
    assert scene_cfg.crate.prim_path == "/World/envs/env_.*/Crate"
    for env, origin in enumerate(scene.env_origins.tolist()):
        env_prim = stage.GetPrimAtPath(f"/World/envs/env_{env}")
        assert list(UsdGeom.Xformable(env_prim).GetLocalTransformation().ExtractTranslation()) == pytest.approx(origin)
        assert stage.GetPrimAtPath(f"/World/envs/env_{env}/Crate/geom").IsValid()
        assert stage.GetPrimAtPath(f"/World/envs/env_{env}/Ball").HasAPI(UsdPhysics.RigidBodyAPI)
        robot = stage.GetPrimAtPath(f"/World/envs/env_{env}/Robot")
        assert robot.HasAPI(UsdPhysics.ArticulationRootAPI)
        bodies = [p.GetName() for p in robot.GetChildren() if p.HasAPI(UsdPhysics.RigidBodyAPI)]
        assert bodies == ["base", "link_1", "link_2"]
    ground = stage.GetPrimAtPath("/World/ground")
    physics, _ = UsdShade.MaterialBindingAPI(ground).ComputeBoundMaterial("physics")
    assert physics.GetPrim().GetAttribute("physxMaterial:frictionCombineMode").Get() == "multiply"
    assert UsdPhysics.MaterialAPI(physics.GetPrim()).GetStaticFrictionAttr().Get() == pytest.approx(0.7)
    visual, _ = UsdShade.MaterialBindingAPI(ground).ComputeBoundMaterial()
    shader = UsdShade.Shader(stage.GetPrimAtPath(visual.GetPath().AppendChild("Shader")))
    assert shader.GetSourceAsset("mdl").path.endswith("/Materials/Tiles/Tiles.mdl")
    assert shader.GetInput("project_uvw").Get() is True
    assert torch.equal(scene["crate"].data.root_pos_w[:, 2], torch.full((2,), 0.5) + scene.env_origins[:, 2])


def test_scene_refuses_a_spawn_configuration_without_a_spawn_function(sim):
    scene_cfg = InteractiveSceneCfg(num_envs=1)
    scene_cfg.crate = RigidObjectCfg(prim_path="{ENV_REGEX_NS}/Crate", spawn=sim_utils.RigidBodyPropertiesCfg())
    with pytest.raises(TypeError, match="'crate'.*no spawn function"):
        InteractiveScene(scene_cfg)
