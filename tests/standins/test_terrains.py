"""The stand-in terrain generator and tiles: real meshes of the tiles' shapes, laid out in rows and columns."""
import numpy as np
import pytest
import torch


def tile_cfg(cls, **fields):
    import isaaclab.terrains as terrains

    return getattr(terrains, cls)(size=(4.0, 4.0), **fields)


def test_boxes_are_closed_with_outward_faces():
    from isaaclab.terrains.trimesh.utils import boxes_mesh

    mesh = boxes_mesh([[0, 0, 0], [2, 0, -1]], [[1, 1, 1], [3, 2, 0.5]])
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.volume == pytest.approx(1.0 + 3.0)  # positive: normals point out
    with pytest.raises(ValueError, match="upper corner lies below"):
        boxes_mesh([[0, 0, 1]], [[1, 1, 0]])


@pytest.mark.parametrize("cls, fields, low, high, origin_z", [
    # 4 m tile, 1 m platform, 0.5 m steps: 3 steps of 0.1 m (difficulty 0.5 of 0.0 .. 0.2), platform at 0.4
    ("MeshPyramidStairsTerrainCfg", dict(step_height_range=(0.0, 0.2), step_width=0.5), -0.1, 0.4, 0.4),
    ("MeshInvertedPyramidStairsTerrainCfg", dict(step_height_range=(0.0, 0.2), step_width=0.5), -0.5, -0.1, -0.4),
    ("MeshRandomGridTerrainCfg", dict(grid_width=0.5, grid_height_range=(0.0, 0.2)), -0.2, 0.1, 0.0),
    ("HfPyramidSlopedTerrainCfg", dict(slope_range=(0.0, 0.4)), 0.0, 0.3, 0.3),
    ("HfInvertedPyramidSlopedTerrainCfg", dict(slope_range=(0.0, 0.4)), -0.3, 0.0, -0.3),
    ("HfRandomUniformTerrainCfg", dict(noise_range=(0.0, 0.1), noise_step=0.05), 0.0, 0.1, None),
])
def test_tiles_are_meshes_of_their_shape(cls, fields, low, high, origin_z):
    np.random.seed(0)
    cfg = tile_cfg(cls, **fields)
    (mesh,), origin = cfg.function(0.5, cfg)
    assert np.allclose(mesh.bounds[:, :2], [[0.0, 0.0], [4.0, 4.0]])
    assert mesh.bounds[0, 2] >= low - 1e-9 and mesh.bounds[1, 2] <= high + 1e-9
    assert np.allclose(origin[:2], [2.0, 2.0])
    if origin_z is not None:
        assert origin[2] == pytest.approx(origin_z)
    if cls.startswith("Mesh"):
        assert mesh.is_watertight


@pytest.mark.parametrize("cls, fields", [
    ("MeshPyramidStairsTerrainCfg", dict(step_height_range=(0.1, 0.1), step_width=0.5, holes=True)),
    ("MeshRandomGridTerrainCfg", dict(grid_width=0.5, grid_height_range=(0.1, 0.1), holes=True)),
])
def test_holes_are_refused_not_ignored(cls, fields):
    cfg = tile_cfg(cls, **fields)
    with pytest.raises(NotImplementedError, match="holes"):
        cfg.function(0.5, cfg)


def test_steep_height_field_rises_become_vertical_walls():
    from isaaclab.terrains import convert_height_field_to_mesh

    hf = np.zeros((4, 3), dtype=np.int64)
    hf[2:] = 100  # a 0.5 m rise over 0.1 m
    gentle, _ = convert_height_field_to_mesh(hf, 0.1, 0.005)
    steep, triangles = convert_height_field_to_mesh(hf, 0.1, 0.005, slope_threshold=0.75)
    assert triangles.shape == (2 * 3 * 2, 3)
    assert np.allclose(gentle[:, 0], np.repeat([0.0, 0.1, 0.2, 0.3], 3))
    # the foot of the rise moves under its top: both lie at x = 0.2
    assert np.allclose(steep[:, 0], np.repeat([0.0, 0.2, 0.2, 0.3], 3))


def generator_cfg(**changes):
    from isaaclab.terrains import MeshPyramidStairsTerrainCfg, MeshRandomGridTerrainCfg, TerrainGeneratorCfg

    fields = dict(seed=1, size=(4.0, 4.0), num_rows=3, num_cols=4, curriculum=True, sub_terrains={
        "stairs": MeshPyramidStairsTerrainCfg(proportion=0.25, step_height_range=(0.0, 0.2), step_width=0.5),
        "grid": MeshRandomGridTerrainCfg(proportion=0.75, grid_width=0.5, grid_height_range=(0.0, 0.1))})
    fields.update(changes)
    return TerrainGeneratorCfg(**fields)


def test_curriculum_gives_each_column_one_kind_and_rows_rising_difficulty():
    from isaaclab.terrains import TerrainGenerator

    gen = TerrainGenerator(generator_cfg())
    assert gen.terrain_kinds == [["stairs", "grid", "grid", "grid"]] * 3
    stairs_tops = gen.terrain_origins[:, 0, 2]
    assert torch.all(stairs_tops[1:] >= stairs_tops[:-1]) and stairs_tops[-1] > stairs_tops[0]


@pytest.mark.parametrize("changes, message", [
    (dict(num_rows=0), "positive integer num_rows"),
    (dict(num_cols=True), "positive integer num_cols"),
    (dict(sub_terrains={}), "at least one sub-terrain"),
    (dict(size=(4.0, 0.0)), "two positive lengths"),
])
def test_generator_refuses_bad_layouts(changes, message):
    from isaaclab.terrains import TerrainGenerator

    with pytest.raises(ValueError, match=message):
        TerrainGenerator(generator_cfg(**changes))


def test_importer_meshes_planes_and_generated_terrains_on_the_stage():
    from pxr import UsdGeom

    from isaaclab.sim import SimulationCfg, SimulationContext
    from isaaclab.terrains import TerrainImporterCfg

    sim = SimulationContext(SimulationCfg(dt=0.005, device="cpu"))
    try:
        plane = TerrainImporterCfg(prim_path="/World/plane", terrain_type="plane", num_envs=2, env_spacing=1.0)
        assert len(plane.class_type(plane).meshes["terrain"].faces) == 2
        cfg = TerrainImporterCfg(prim_path="/World/ground", terrain_generator=generator_cfg(), num_envs=5,
                                 max_init_terrain_level=0)
        terrain = cfg.class_type(cfg)
        assert torch.all(terrain.terrain_levels == 0)
        prim = UsdGeom.Mesh(sim.stage.GetPrimAtPath("/World/ground/terrain"))
        assert len(prim.GetFaceVertexIndicesAttr().Get()) == 3 * len(terrain.meshes["terrain"].faces)
        filed = TerrainImporterCfg(prim_path="/World/x", terrain_type="hacked_generator", num_envs=1)
        with pytest.raises(ValueError, match="'hacked_generator' is not available"):
            filed.class_type(filed)
    finally:
        SimulationContext.clear_instance()


@pytest.mark.parametrize("rects, bottom, top", [
    ([[0, 0, 1, 1], [1, 0, 3, 2]], -0.5, [0.25, 1.0]),              # every box kept, one bottom for all
    ([[0, 0, 1, 1], [1, 1, 1, 2], [2, 0, 2.5, 0]], [-1, 0, 0], 0.5),  # empty rectangles dropped, one top for all
    ([[0, 0, 1, 1], [1, 0, 2, 1], [2, 0, 3, 1]], 0.0, [0.5, 0.0, np.nan]),  # boxes without height dropped
    ([[0.1, -0.0, 0.3, 0.7]], -0.0, 0.3),
])
def test_box_columns_mesh_is_the_boxes_of_their_rectangles(rects, bottom, top):
    from isaaclab.terrains.trimesh.utils import BoxColumns, boxes_mesh, rect_boxes

    columns = BoxColumns(rects)
    for _ in range(2):  # the shared layout is left as it was
        got, want = columns.mesh(bottom, top), boxes_mesh(*rect_boxes(rects, bottom, top))
        assert got.vertices.tobytes() == want.vertices.tobytes()
        assert np.array_equal(got.faces, want.faces)
        got.vertices[:] = 7.0
        got.faces[:] = 0
