"""Whole-terrain builders: the importer configuration of each terrain kind, materials, obstacles."""
import dataclasses
import inspect
import os
from pathlib import Path

import pytest
from orvo_api.spec.task import PhantomwallSpec, SubTerrainSpec, TerrainGeneratorSpec, TerrainSpec

from tests.fixtures.imports import load_report

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")

MDL = "/Materials/TilesMarbleSpiderWhiteBrickBondHoned/TilesMarbleSpiderWhiteBrickBondHoned.mdl"
STAIRS = SubTerrainSpec(kind="pyramid_stairs", proportion=0.6, params={"step_height_range": (0.05, 0.2),
                                                                        "step_width": 0.3})
BOXES = SubTerrainSpec(kind="boxes", proportion=0.4, params={"grid_width": 0.45, "grid_height_range": (0.05, 0.1)})


def generator_spec(**changes):
    fields = dict(seed=7, size=(6.0, 6.0), border_width=1.0, num_rows=2, num_cols=3, horizontal_scale=0.1,
                  vertical_scale=0.005, slope_threshold=0.75, curriculum=True, max_init_level=1,
                  sub_terrains={"stairs": STAIRS, "boxes": BOXES})
    fields.update(changes)
    return TerrainGeneratorSpec(**fields)


def terrain(kind, **changes):
    fields = dict(kind=kind, static_friction=0.8, dynamic_friction=0.6, restitution=0.1)
    fields.update(changes)
    return TerrainSpec(**fields)


def fields(cfg, names):
    return {n: getattr(cfg, n) for n in names}


def test_module_surface_and_signatures():
    assert gs.__all__ == ["build_generator", "build_motion_matched", "build_plane", "build_rough", "build_rough_tile",
                          "build_standard_tile"]
    for name in ("build_plane", "build_generator", "build_rough", "build_motion_matched"):
        assert list(inspect.signature(getattr(gs, name)).parameters) == ["spec", "profile"]
    for name in ("build_standard_tile", "build_rough_tile", "_build_sub_terrain"):
        assert list(inspect.signature(getattr(gs, name)).parameters) == ["tile", "generator"]


def test_loads_without_simulator_or_torch():
    report = load_report("orvo_engine_isaacsim.groundsmith")
    assert report["error"] is None and report["platform"] == [] and report["extension_modules"] == []


@pytest.mark.parametrize("kind", ["generator", "rough"])
def test_missing_generator_is_refused_before_the_simulator_is_imported(kind):
    after = (f"from orvo_api.spec.task import TerrainSpec; import orvo_engine_isaacsim.groundsmith as m; "
             f"m.build_{kind}(TerrainSpec(kind={kind!r}), {{}})")
    report = load_report("orvo_engine_isaacsim.groundsmith", after=after)
    assert report["error"] == f"ValueError: kind={kind!r} needs a TerrainGeneratorSpec."
    assert report["platform"] == []


@pytest.mark.parametrize("kind", ["generator", "rough"])
def test_generated_terrains_need_a_generator(kind):
    with pytest.raises(ValueError, match=rf"^kind='{kind}' needs a TerrainGeneratorSpec\.$"):
        getattr(gs, f"build_{kind}")(terrain(kind), {})


def test_registrations_resolve_to_the_builders(registered):
    from orvo_engine.registry import TERRAIN_EXTENSIONS

    for kind in ("plane", "generator", "rough", "motion_matched"):
        assert TERRAIN_EXTENSIONS.terrain("isaacsim", kind) is getattr(gs, f"build_{kind}")
    for kind in TERRAIN_EXTENSIONS.sub_terrain_kinds("isaacsim"):
        assert TERRAIN_EXTENSIONS.sub_terrain("isaacsim", kind) is gs.build_standard_tile


@pytest.mark.parametrize("profile", [{}, {"use_terrain_physics_material": True}, {"gravity": (0, 0, -1), "x": 1}])
def test_plane_is_a_flat_ground_whatever_the_profile(profile):
    from isaaclab.sim import RigidBodyMaterialCfg
    from isaaclab.terrains import TerrainImporterCfg

    # A generator on a plane is ignored; its obstacles are refused (below).
    cfg = gs.build_plane(terrain("plane", generator=generator_spec()), profile)
    assert type(cfg) is TerrainImporterCfg
    assert fields(cfg, ["prim_path", "terrain_type", "terrain_generator", "max_init_terrain_level", "collision_group",
                        "visual_material", "debug_vis"]) == {
        "prim_path": "/World/ground", "terrain_type": "plane", "terrain_generator": None,
        "max_init_terrain_level": None, "collision_group": -1, "visual_material": None, "debug_vis": False}
    assert cfg.physics_material == RigidBodyMaterialCfg(static_friction=0.8, dynamic_friction=0.6, restitution=0.1,
                                                        friction_combine_mode="multiply",
                                                        restitution_combine_mode="multiply")


def test_generator_terrain_builds_the_standard_generator(registered):
    from isaaclab.sim import MdlFileCfg
    from isaaclab.terrains import (MeshPyramidStairsTerrainCfg, MeshRandomGridTerrainCfg, TerrainGeneratorCfg,
                                   TerrainImporterCfg)
    from isaaclab.utils.assets import ISAACLAB_NUCLEUS_DIR

    spec = terrain("generator", generator=generator_spec())
    cfg = gs.build_generator(spec, {})
    assert type(cfg) is TerrainImporterCfg
    assert fields(cfg, ["prim_path", "terrain_type", "max_init_terrain_level", "collision_group", "debug_vis"]) == {
        "prim_path": "/World/ground", "terrain_type": "generator", "max_init_terrain_level": 1,
        "collision_group": -1, "debug_vis": False}
    assert cfg.visual_material == MdlFileCfg(mdl_path=str(ISAACLAB_NUCLEUS_DIR) + MDL, project_uvw=True,
                                             texture_scale=(0.25, 0.25))
    assert cfg.physics_material == gs._physics_material(spec)
    gen = cfg.terrain_generator
    assert type(gen) is TerrainGeneratorCfg
    assert fields(gen, ["seed", "curriculum", "size", "border_width", "num_rows", "num_cols", "horizontal_scale",
                        "vertical_scale", "slope_threshold", "use_cache"]) == {
        "seed": 7, "curriculum": True, "size": (6.0, 6.0), "border_width": 1.0, "num_rows": 2, "num_cols": 3,
        "horizontal_scale": 0.1, "vertical_scale": 0.005, "slope_threshold": 0.75, "use_cache": False}
    assert list(gen.sub_terrains) == ["stairs", "boxes"]
    assert gen.sub_terrains["stairs"] == MeshPyramidStairsTerrainCfg(proportion=0.6, step_height_range=(0.05, 0.2),
                                                                     step_width=0.3)
    assert type(gen.sub_terrains["boxes"]) is MeshRandomGridTerrainCfg


def test_rough_terrain_uses_the_package_importer_and_the_same_generator_values(registered):
    from orvo_engine_isaacsim.terrains import TerrainImporterCfg

    spec = terrain("rough", generator=generator_spec(seed=None, curriculum=False))
    rough = gs.build_rough(spec, {})
    standard = gs.build_generator(dataclasses.replace(spec, kind="generator"), {})
    assert type(rough) is TerrainImporterCfg and rough.terrain_type == "generator"
    assert rough.terrain_generator == standard.terrain_generator
    assert rough.terrain_generator.seed is None and rough.terrain_generator.curriculum is False
    assert (rough.max_init_terrain_level, rough.visual_material) == (1, standard.visual_material)
    assert rough.phantomwalls == {}  # none listed: the class default stands
    assert gs._rough_generator(spec.generator) == gs._standard_generator(spec.generator)


def test_builders_share_nothing_between_calls(registered):
    spec = terrain("generator", generator=generator_spec())
    first, second = gs.build_generator(spec, {}), gs.build_generator(spec, {})
    assert first == second
    for name in ("physics_material", "visual_material", "terrain_generator"):
        assert getattr(first, name) is not getattr(second, name)


@pytest.fixture
def data_root(tmp_path):
    from orvo_api.data import set_data_root

    (tmp_path / "walks").mkdir()
    set_data_root(tmp_path)
    yield tmp_path
    set_data_root(None)


@pytest.mark.parametrize("metadata, expected", [
    ("meta.yaml", "walks/meta.yaml"),
    ("/elsewhere/meta.yaml", "/elsewhere/meta.yaml"),  # an absolute name replaces the data directory
])
def test_motion_matched_terrain_is_filed_in_its_data_directory(data_root, metadata, expected):
    from orvo_engine_isaacsim.terrains import TerrainImporterCfg
    from orvo_engine_isaacsim.terrains.terrain_generator_cfg import FiledTerrainGeneratorCfg
    from orvo_engine_isaacsim.terrains.trimesh.mesh_terrains_cfg import MotionMatchedTerrainCfg

    spec = terrain("motion_matched", generator=generator_spec(),  # a generator is ignored
                   params={"engine_paths": {"isaacsim": "walks", "other": "x"}, "metadata_yaml": metadata})
    cfg = gs.build_motion_matched(spec, {"use_terrain_physics_material": True})
    assert type(cfg) is TerrainImporterCfg
    assert fields(cfg, ["prim_path", "terrain_type", "max_init_terrain_level", "collision_group", "debug_vis"]) == {
        "prim_path": "/World/ground", "terrain_type": "hacked_generator", "max_init_terrain_level": None,
        "collision_group": -1, "debug_vis": False}
    assert cfg.visual_material == gs._visual_material() and cfg.physics_material == gs._physics_material(spec)
    gen = cfg.terrain_generator
    assert type(gen) is FiledTerrainGeneratorCfg
    assert fields(gen, ["size", "border_width", "border_height", "num_rows", "num_cols", "seed", "curriculum"]) == {
        "size": (9.0, 12.0), "border_width": 0.0, "border_height": 0.0, "num_rows": 7, "num_cols": 7, "seed": None,
        "curriculum": False}
    tile = gen.sub_terrains["motion_matched"]
    assert list(gen.sub_terrains) == ["motion_matched"] and type(tile) is MotionMatchedTerrainCfg
    directory = str(data_root / "walks")
    assert (tile.proportion, tile.path) == (1.0, directory) and type(tile.path) is str
    assert tile.metadata_yaml == os.path.join(str(data_root), expected)


def test_motion_matched_path_object_becomes_text(monkeypatch):
    monkeypatch.setattr(gs, "resolve_data_path", lambda path: Path("/data") / path)
    spec = terrain("motion_matched", params={"engine_paths": {"isaacsim": "walks"}, "metadata_yaml": "m.yaml"})
    tile = gs.build_motion_matched(spec, {}).terrain_generator.sub_terrains["motion_matched"]
    assert (tile.path, tile.metadata_yaml) == ("/data/walks", "/data/walks/m.yaml")


@pytest.mark.parametrize("params, missing", [
    ({"metadata_yaml": "m.yaml"}, "engine_paths"),
    ({"engine_paths": {"other": "x"}, "metadata_yaml": "m.yaml"}, "isaacsim"),
    ({"engine_paths": {"isaacsim": "walks"}}, "metadata_yaml"),
])
def test_motion_matched_missing_parameters_raise_key_errors(data_root, params, missing):
    with pytest.raises(KeyError, match=missing):
        gs.build_motion_matched(terrain("motion_matched", params=params), {})


@pytest.mark.parametrize("kind", ["plane", "generator", "motion_matched"])
def test_obstacles_on_terrains_without_them_are_refused(registered, data_root, kind):
    walls = (PhantomwallSpec(kind="greedy_rimpost", name="edges"),)
    spec = terrain(kind, generator=generator_spec(), phantomwalls=walls,
                   params={"engine_paths": {"isaacsim": "walks"}, "metadata_yaml": "m.yaml"})
    with pytest.raises(NotImplementedError, match=rf"only on 'rough' terrains, not on '{kind}' terrains\.$"):
        getattr(gs, f"build_{kind}")(spec, {})
    # An empty list asks for nothing.
    getattr(gs, f"build_{kind}")(dataclasses.replace(spec, phantomwalls=[]), {})


def test_rough_terrain_attaches_its_obstacles(registered, fake_phantomwall):
    walls = [PhantomwallSpec(kind="greedy_rimpost", name="edges", cylinder_radius=0.1, min_points=4,
                             angle_threshold=60.0),
             PhantomwallSpec(kind="greedy_rimpost", name="stairs")]
    cfg = gs.build_rough(terrain("rough", generator=generator_spec(), phantomwalls=walls), {})
    assert list(cfg.phantomwalls) == ["edges", "stairs"]
    assert cfg.phantomwalls["edges"].kwargs == {"cylinder_radius": 0.1, "min_points": 4, "angle_threshold": 60.0}
    assert cfg.phantomwalls["stairs"].kwargs == {"cylinder_radius": 0.2, "min_points": 5, "angle_threshold": 70.0}
