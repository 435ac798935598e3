"""Generated terrain meshes stay exactly what they were: vertices, faces and tile origins of seeded terrains
(the benchmark's 10 x 20 tiles, small ones, every tile kind, both kinds of border) compared bit for bit with
digests recorded from the straightforward tile-by-tile assembly."""
import hashlib

import numpy as np
import pytest
from orvo_api.spec.task import SubTerrainSpec, TerrainGeneratorSpec, TerrainSpec

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")

BENCH_TILES = {
    "stairs": SubTerrainSpec(kind="pyramid_stairs", proportion=0.5,
                             params={"step_height_range": (0.05, 0.2), "step_width": 0.3}),
    "boxes": SubTerrainSpec(kind="boxes", proportion=0.5, params={"grid_width": 0.45, "grid_height_range": (0.05, 0.2)}),
}
SMALL_TILES = {
    "stairs": SubTerrainSpec(kind="pyramid_stairs", proportion=0.5,
                             params={"step_height_range": (0.1, 0.1), "step_width": 0.5}),
    "boxes": SubTerrainSpec(kind="boxes", proportion=0.5, params={"grid_width": 0.5, "grid_height_range": (0.1, 0.1)}),
}


def rough(**fields):
    def build():
        cfg = gs.build_rough(TerrainSpec(kind="rough", generator=TerrainGeneratorSpec(**fields)), {})
        cfg.num_envs = 4
        terrain = cfg.class_type(cfg, device="cpu")
        return terrain.meshes["terrain"], terrain.terrain_origins
    return build


def every_kind(**changes):
    def build():
        import isaaclab.terrains as t

        fields = dict(seed=7, size=(3.0, 4.0), num_rows=3, num_cols=4, curriculum=False, border_width=1.5,
                      sub_terrains={
                          "stairs_inv": t.MeshInvertedPyramidStairsTerrainCfg(proportion=0.2, step_height_range=(
                              0.05, 0.15), step_width=0.4, border_width=0.2),
                          "grid": t.MeshRandomGridTerrainCfg(proportion=0.3, grid_width=0.35,
                                                             grid_height_range=(0.02, 0.1), platform_width=0.8),
                          "rough": t.HfRandomUniformTerrainCfg(proportion=0.2, noise_range=(0.0, 0.05),
                                                               noise_step=0.01),
                          "slope": t.HfPyramidSlopedTerrainCfg(proportion=0.3, slope_range=(0.1, 0.3))})
        fields.update(changes)
        gen = t.TerrainGenerator(t.TerrainGeneratorCfg(**fields))
        return gen.terrain_mesh, gen.terrain_origins
    return build


def digest(array) -> str:
    array = np.ascontiguousarray(array)
    return hashlib.sha256(f"{array.dtype.str}{array.shape}".encode() + array.tobytes()).hexdigest()[:16]


CASES = {
    "bench": rough(seed=1, size=(8.0, 8.0), border_width=4.0, num_rows=10, num_cols=20, curriculum=True,
                   max_init_level=2, sub_terrains=BENCH_TILES),
    "small": rough(seed=3, size=(6.0, 5.0), border_width=1.0, num_rows=2, num_cols=3, curriculum=True,
                   max_init_level=0, sub_terrains=SMALL_TILES),
    "one_tile_no_border": rough(seed=5, size=(2.0, 2.0), border_width=0.0, num_rows=1, num_cols=1, curriculum=False,
                                max_init_level=0, sub_terrains={"boxes": SMALL_TILES["boxes"]}),
    "every_kind_box_border": every_kind(border_height=0.5),
    "every_kind_flat_border": every_kind(border_height=0.0),
}
EXPECTED = {  # (vertices, faces, digest of vertices, of faces, of tile origins)
    "bench": (270432, 405648, "15cf731a2fdf8dd9", "1031cbaf006b218a", "30dfb144e08436df"),
    "small": (2496, 3744, "ea9196348f999d9b", "c79b14b1f66ad728", "84b33a6d0f34c66b"),
    "one_tile_no_border": (128, 192, "28d503b0bec5f311", "b9a568ed47546333", "1ff77e3c31d78edb"),
    "every_kind_box_border": (10907, 18828, "203109bf39f86043", "865653e7db42b706", "fbcbb9aba8769d33"),
    "every_kind_flat_border": (10891, 18788, "c2c9fcfaa5ae3992", "7030163faf441c64", "fbcbb9aba8769d33"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_generated_mesh_is_bit_identical(registered, case):
    mesh, origins = CASES[case]()
    got = (len(mesh.vertices), len(mesh.faces), digest(mesh.vertices), digest(mesh.faces), digest(origins.numpy()))
    assert got == EXPECTED[case]
