"""Terrains that really generate: the importer builds the mesh from its generator, lays the tiles out in rows
and columns with their origins, and builds the configured obstacles on the finished mesh."""
import numpy as np
import pytest
import torch
import trimesh
from orvo_api.spec.task import SubTerrainSpec, TerrainGeneratorSpec, TerrainSpec

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")

PERLIN = {
    "perlin_plane": {},
    "perlin_square_gap": {"gap_width_range": (0.5, 0.5), "gap_depth": 0.8},
    "perlin_pyramid_stairs": {"step_height_range": (0.1, 0.1), "step_width": 0.5},
    "perlin_pyramid_stairs_inv": {"step_height_range": (0.1, 0.1), "step_width": 0.5},
    "perlin_discrete_obstacles": {"obstacle_height_range": (0.3, 0.3), "obstacle_width_range": (0.5, 1.0),
                                  "num_obstacles": 6},
    "perlin_random_multi_box": {"box_height_range": (0.3, 0.3), "box_width_range": (0.5, 1.0), "num_boxes": 6},
    "perlin_pyramid_slope_inv": {"slope_range": (0.2, 0.2)},
}
QUIET = {"noise_scale": 0.05}  # small noise, so each tile's shape dominates


class FakeWall:
    """An obstacle that records what it was built from."""

    def __init__(self, cfg):
        self.cfg, self.generated = cfg, []

    def generate(self, mesh, device="cpu"):
        self.generated.append((mesh, device))


class FakeWallCfg:
    class_type = FakeWall


@pytest.fixture
def perlin_registered(registered):
    from orvo_engine import register_sub_terrain

    for kind in PERLIN:
        register_sub_terrain("isaacsim", kind, "orvo_engine_isaacsim.groundsmith:build_rough_tile")


def importer(cfg, num_envs=6):
    cfg.num_envs = num_envs
    return cfg.class_type(cfg, device="cpu")


def stairs_and_boxes(**changes):
    fields = dict(seed=3, size=(6.0, 5.0), border_width=1.0, num_rows=2, num_cols=3, curriculum=True,
                  max_init_level=0, sub_terrains={
                      "stairs": SubTerrainSpec(kind="pyramid_stairs", proportion=0.5,
                                               params={"step_height_range": (0.1, 0.1), "step_width": 0.5}),
                      "boxes": SubTerrainSpec(kind="boxes", proportion=0.5,
                                              params={"grid_width": 0.5, "grid_height_range": (0.1, 0.1)})})
    fields.update(changes)
    return TerrainGeneratorSpec(**fields)


def test_rough_terrain_mesh_tiles_origins_and_obstacles(registered):
    cfg = gs.build_rough(TerrainSpec(kind="rough", generator=stairs_and_boxes()), {})
    cfg.phantomwalls = {"edges": FakeWallCfg(), "more": FakeWallCfg()}
    terrain = importer(cfg)
    mesh = terrain.meshes["terrain"]
    assert isinstance(mesh, trimesh.Trimesh) and len(mesh.faces) > 1000
    # 2 x 3 tiles of 6 x 5 m centred on the origin, with a 1 m border.
    assert np.allclose(mesh.bounds[:, :2], [[-7.0, -8.5], [7.0, 8.5]])
    origins = terrain.terrain_origins
    assert origins.shape == (2, 3, 3)
    assert torch.allclose(origins[..., 0], torch.tensor([[-3.0] * 3, [3.0] * 3]))
    assert torch.allclose(origins[..., 1], torch.tensor([[-5.0, 0.0, 5.0]] * 2))
    # curriculum: one kind per column; the stairs' platform tops four 0.1 m steps (5 m wide tile, 0.5 m steps,
    # 1 m platform), the boxes' platform lies at 0
    assert torch.allclose(origins[:, 0, 2], torch.tensor([0.5, 0.5])) and torch.all(origins[:, 2, 2] == 0)
    assert terrain.env_origins.shape == (6, 3)
    assert list(terrain.phantomwalls) == ["edges", "more"]
    for wall in terrain.phantomwalls.values():
        assert wall.generated == [(mesh, "cpu")]


def test_same_seed_same_terrain_other_seed_other_terrain(registered):
    def vertices(seed):
        cfg = gs.build_rough(TerrainSpec(kind="rough", generator=stairs_and_boxes(seed=seed, curriculum=False)), {})
        return importer(cfg).meshes["terrain"].vertices

    first, again, other = vertices(11), vertices(11), vertices(12)
    assert np.array_equal(first, again)
    assert first.shape != other.shape or not np.array_equal(first, other)


def test_generated_terrain_of_the_platform_importer(registered):
    from isaaclab.terrains import TerrainImporter

    cfg = gs.build_generator(TerrainSpec(kind="generator", generator=stairs_and_boxes(border_width=0.0)), {})
    terrain = importer(cfg)
    assert type(terrain) is TerrainImporter
    assert np.allclose(terrain.meshes["terrain"].bounds[:, :2], [[-6.0, -7.5], [6.0, 7.5]])


@pytest.mark.parametrize("kind", list(PERLIN))
def test_perlin_tiles_are_noisy_meshes_of_their_shape(perlin_registered, kind):
    params = dict(PERLIN[kind], perlin_cfg=QUIET)
    spec = TerrainGeneratorSpec(seed=5, size=(6.0, 6.0), num_rows=1, num_cols=1, slope_threshold=0.75,
                                sub_terrains={kind: SubTerrainSpec(kind=kind, params=params)})
    terrain = importer(gs.build_rough(TerrainSpec(kind="rough", generator=spec), {}), num_envs=1)
    mesh = terrain.meshes["terrain"]
    z = mesh.vertices[:, 2]
    assert np.allclose(mesh.bounds[:, :2], [[-3.0, -3.0], [3.0, 3.0]])
    assert len(np.unique(np.round(z, 3))) > 5  # the noise shows (heights come in 5 mm steps)
    low, high = z.min(), z.max()
    if kind == "perlin_square_gap":
        assert low < -0.75
    elif kind == "perlin_pyramid_stairs":
        assert high > 0.5 and terrain.terrain_origins[0, 0, 2] > 0.5
    elif kind in ("perlin_pyramid_stairs_inv", "perlin_pyramid_slope_inv"):
        assert low < -0.45 and terrain.terrain_origins[0, 0, 2] < -0.4
    elif kind in ("perlin_discrete_obstacles", "perlin_random_multi_box"):
        assert high - low > 0.2
    else:
        assert high - low < 0.1


def test_perlin_noise_is_seeded():
    from orvo_engine_isaacsim.terrains import PerlinPlaneTerrainCfg

    tile = PerlinPlaneTerrainCfg(size=(4.0, 4.0), noise_scale=0.2)

    def heights(seed):
        np.random.seed(seed)
        return tile.function(0.5, tile)[0][0].vertices[:, 2]

    assert np.array_equal(heights(1), heights(1)) and not np.array_equal(heights(1), heights(2))
    assert np.abs(heights(1)).max() <= 0.2


def test_obstacles_need_a_terrain_mesh():
    from orvo_engine_isaacsim.terrains import TerrainImporterCfg

    cfg = TerrainImporterCfg(prim_path="/World/ground", terrain_type="usd", phantomwalls={"edges": FakeWallCfg()})
    with pytest.raises(ValueError, match="need a terrain mesh; a 'usd' terrain has none"):
        importer(cfg)


def test_obstacle_generation_failure_propagates(registered):
    class Broken(FakeWall):
        def generate(self, mesh, device="cpu"):
            raise RuntimeError("cannot build")

    class BrokenCfg:
        class_type = Broken

    cfg = gs.build_rough(TerrainSpec(kind="rough", generator=stairs_and_boxes()), {})
    cfg.phantomwalls = {"broken": BrokenCfg()}
    with pytest.raises(RuntimeError, match="cannot build"):
        importer(cfg)


def test_rough_terrain_builds_its_edge_obstacle_on_the_finished_mesh(registered):
    from orvo_api.spec.task import PhantomwallSpec

    from orvo_engine_isaacsim.terrains.phantomwall import GreedyconcatRimpostCfg

    stairs = {"s": SubTerrainSpec(kind="pyramid_stairs", params={"step_height_range": (0.1, 0.1), "step_width": 0.5})}
    spec = TerrainSpec(kind="rough", generator=stairs_and_boxes(num_rows=1, num_cols=1, sub_terrains=stairs),
                       phantomwalls=(PhantomwallSpec(kind="greedy_rimpost", name="edges", cylinder_radius=0.05,
                                                     min_points=3, angle_threshold=60.0),))
    cfg = gs.build_rough(spec, {})
    wall_cfg = cfg.phantomwalls["edges"]
    assert type(wall_cfg) is GreedyconcatRimpostCfg
    assert wall_cfg == GreedyconcatRimpostCfg(cylinder_radius=0.05, min_points=3, angle_threshold=60.0)
    terrain = importer(cfg, num_envs=1)
    wall, mesh = terrain.phantomwalls["edges"], terrain.meshes["terrain"]
    assert type(wall) is wall_cfg.class_type and wall.cfg is wall_cfg
    # every edge segment runs between vertices of the terrain mesh, at the steps' heights among others
    ends = wall.edges_pyt.double().numpy().reshape(-1, 3)
    assert len(ends) > 0
    assert np.linalg.norm(ends[:, None] - mesh.vertices[None], axis=-1).min(axis=1).max() < 1e-5
    assert {0.1, 0.2, 0.3, 0.4} <= set(np.round(ends[:, 2], 3).tolist())
