"""The motion-matched terrain: tiles read from a data directory, laid out by the filed generator."""
import json
import sys
import types

import numpy as np
import pytest
import torch
import trimesh
from orvo_api.spec.task import TerrainSpec

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")


@pytest.fixture
def walk_data(tmp_path, monkeypatch):
    """A data root holding "walks": two terrain meshes and their metadata. The framework's data-path
    resolver, wherever it is bound, takes the data path entry alone (the stand-in's `root` is its own)."""
    from orvo_api import data
    from orvo_api.data import set_data_root

    standin = data.resolve_data_path
    for module in list(sys.modules.values()):
        if vars(module).get("resolve_data_path") is standin:
            monkeypatch.setattr(module, "resolve_data_path", lambda path: standin(path))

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


@pytest.mark.parametrize("mesh, reason", [
    ("../outside.obj", "escapes the data root"),
    ("{root}/outside.obj", "escapes the data root"),
    ("link.obj", "escapes the data root"),
    ("sub/../../outside.obj", "escapes the data root"),
    ("sub", "is a directory"),
    ("missing.obj", "there is no file"),
    ("dangling.obj", "there is no file"),
    ("block\x00.obj", "must not contain NUL characters"),
])
def test_mesh_entries_stay_inside_the_data_directory(walk_data, mesh, reason):
    # Inside the data root, but outside this terrain's data directory.
    trimesh.creation.box(bounds=[[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]).export(walk_data.parent / "outside.obj")
    (walk_data / "link.obj").symlink_to(walk_data.parent / "outside.obj")
    (walk_data / "dangling.obj").symlink_to(walk_data / "gone.obj")
    (walk_data / "sub").mkdir()
    name = mesh.format(root=walk_data.parent)
    (walk_data / "escape.yaml").write_text(f"terrains:\n  - mesh: block.obj\n  - mesh: {json.dumps(name)}\n")
    cfg = motion_matched(metadata_yaml="escape.yaml")
    cfg.num_envs = 1
    with pytest.raises(ValueError, match=r"terrain 1 of .*: mesh .* is not a file inside the data directory "
                       rf".*\(.*{reason}.*\)\.$"):
        cfg.class_type(cfg)


@pytest.mark.parametrize("mesh", ["block.obj", "./sub/../block.obj", "alias.obj", "{directory}/block.obj"])
@pytest.mark.parametrize("directory", ["walks", "walks_link"])
def test_mesh_entries_inside_the_data_directory_are_read(walk_data, mesh, directory):
    from orvo_engine_isaacsim.terrains.trimesh.mesh_terrains import motion_matched_tiles

    (walk_data / "sub").mkdir()
    (walk_data / "alias.obj").symlink_to("block.obj")
    (walk_data.parent / "walks_link").symlink_to(walk_data)  # the data directory itself through a link
    path = walk_data.parent / directory
    (walk_data / "one.yaml").write_text(f"terrains:\n  - mesh: {json.dumps(mesh.format(directory=path))}\n")
    [(tile, origin)] = motion_matched_tiles(types.SimpleNamespace(path=str(path), metadata_yaml=str(path / "one.yaml")))
    assert len(tile.faces) == 12 and origin.tolist() == [1.0, 1.0, 0.0]


def test_an_absolute_metadata_path_is_still_read_with_its_entries_from_the_data_directory(walk_data, tmp_path):
    metadata = tmp_path / "elsewhere.yaml"
    metadata.write_text("terrains:\n  - mesh: block.obj\n    origin: [1.0, 1.0, 0.5]\n")
    cfg = motion_matched(metadata_yaml=str(metadata))
    cfg.num_envs = 2
    terrain = cfg.class_type(cfg, device="cpu")
    assert torch.isfinite(terrain.terrain_origins).all() and len(terrain.meshes["terrain"].faces) == 49 * 12
