"""The motion-matched terrain: tiles read from a data directory, laid out by the filed generator."""
import numpy as np
import pytest
import torch
import trimesh
from orvo_api.spec.task import TerrainSpec

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")


@pytest.fixture
def walk_data(tmp_path):
    """A data root holding "walks": two terrain meshes and their metadata."""
    from orvo_api.data import set_data_root

    walks = tmp_path / "walks"
    walks.mkdir()
    trimesh.creation.box(bounds=[[0.0, 0.0, 0.0], [2.0, 2.0, 0.5]]).export(walks / "block.obj")
    step = trimesh.util.concatenate([trimesh.creation.box(bounds=[[-1.0, -1.0, -0.2], [1.0, 1.0, 0.0]]),
                                     trimesh.creation.box(bounds=[[-0.3, -0.3, 0.0], [0.3, 0.3, 0.3]])])
    step.export(walks / "step.stl")
    (walks / "terrains.yaml").write_text("terrains:\n  - mesh: block.obj\n    origin: [1.5, 1.0, 0.5]\n"
                                         "  - mesh: step.stl\n")
    set_data_root(tmp_path)
    yield walks
    set_data_root(None)


def motion_matched(**params):
    params = {"engine_paths": {"isaacsim": "walks"}, "metadata_yaml": "terrains.yaml", **params}
    return gs.build_motion_matched(TerrainSpec(kind="motion_matched", params=params), {})


def test_motion_matched_tiles_come_from_the_data_directory(walk_data):
    cfg = motion_matched()
    cfg.num_envs = 4
    terrain = cfg.class_type(cfg, device="cpu")
    assert terrain.cfg is cfg and terrain.phantomwalls == {}
    origins = terrain.terrain_origins
    assert origins.shape == (7, 7, 3)
    # tile (i, j) is centred on ((i + 0.5) * 9 - 31.5, (j + 0.5) * 12 - 42); filed tiles alternate row by row
    centres = torch.stack(torch.meshgrid(torch.arange(7) * 9.0 - 27.0, torch.arange(7) * 12.0 - 36.0,
                                         indexing="ij"), dim=-1)
    block = (torch.arange(49).reshape(7, 7) % 2) == 0
    assert torch.allclose(origins[..., :2][~block], centres[~block])
    assert torch.allclose(origins[..., :2][block], centres[block] + torch.tensor([0.5, 0.0]))
    assert torch.all(origins[..., 2][block] == 0.5) and torch.allclose(origins[..., 2][~block], torch.tensor(0.3))
    mesh = terrain.meshes["terrain"]
    assert len(mesh.faces) == 25 * 12 + 24 * 24
    assert np.allclose(mesh.bounds, [[-28.0, -37.0, -0.2], [28.0, 37.0, 0.5]])


@pytest.mark.parametrize("metadata, message", [
    ("terrains: []\n", "lists no terrains under 'terrains'"),
    ("- mesh: block.obj\n", "lists no terrains under 'terrains'"),
    ("terrains:\n  - origin: [0, 0, 0]\n", "terrain 0 of .* names no mesh file"),
    ("terrains:\n  - mesh: block.obj\n    origin: [0, 0]\n", "origin must be"),
    ("terrains:\n  - mesh: block.obj\n    origin: [a, 0, 0]\n", r"terrain 0 of .*: origin must be \[x, y, z\]"),
    # environments would spawn at these points
    ("terrains:\n  - mesh: step.stl\n  - mesh: block.obj\n    origin: [.nan, .inf, 0]\n",
     r"terrain 1 of .*: origin must be finite, got \[nan, inf, 0.0\]"),
    ("terrains:\n  - mesh: block.obj\n    origin: [0, -.inf, 0]\n", "terrain 0 of .*: origin must be finite"),
    ("terrains:\n  - mesh: block.obj\n    origin: [nan, 0, 0]\n", "terrain 0 of .*: origin must be finite"),
])
def test_bad_metadata_is_refused(walk_data, metadata, message):
    (walk_data / "bad.yaml").write_text(metadata)
    cfg = motion_matched(metadata_yaml="bad.yaml")
    cfg.num_envs = 1
    with pytest.raises(ValueError, match=message):
        cfg.class_type(cfg)


def test_data_path_outside_the_data_root_is_refused(walk_data):
    with pytest.raises(ValueError, match="escapes the data root"):
        motion_matched(engine_paths={"isaacsim": "../elsewhere"})



@pytest.mark.parametrize("mesh", ["../outside.obj", "{root}/outside.obj", "link.obj", "sub/../../outside.obj"])
def test_mesh_entries_stay_inside_the_data_directory(walk_data, mesh):
    # Inside the data root, but outside this terrain's data directory.
    trimesh.creation.box(bounds=[[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]).export(walk_data.parent / "outside.obj")
    (walk_data / "link.obj").symlink_to(walk_data.parent / "outside.obj")
    (walk_data / "sub").mkdir()
    name = mesh.format(root=walk_data.parent)
    (walk_data / "escape.yaml").write_text(f"terrains:\n  - mesh: block.obj\n  - mesh: {name}\n")
    cfg = motion_matched(metadata_yaml="escape.yaml")
    cfg.num_envs = 1
    with pytest.raises(ValueError, match=r"terrain 1 of .*: mesh .* is not a file inside the data directory"):
        cfg.class_type(cfg)


def test_an_absolute_metadata_path_is_still_read_with_its_entries_from_the_data_directory(walk_data, tmp_path):
    metadata = tmp_path / "elsewhere.yaml"
    metadata.write_text("terrains:\n  - mesh: block.obj\n    origin: [1.0, 1.0, 0.5]\n")
    cfg = motion_matched(metadata_yaml=str(metadata))
    cfg.num_envs = 2
    terrain = cfg.class_type(cfg, device="cpu")
    assert torch.isfinite(terrain.terrain_origins).all() and len(terrain.meshes["terrain"].faces) == 49 * 12
