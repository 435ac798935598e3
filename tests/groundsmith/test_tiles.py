"""Sub-terrain tiles: the registry lookup, the standard and Perlin tile tables and their conversions."""
from types import MappingProxyType

import pytest
from orvo_api.spec.task import SubTerrainSpec, TerrainGeneratorSpec

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")

STANDARD = ["boxes", "hf_pyramid_slope", "hf_pyramid_slope_inv", "pyramid_stairs", "pyramid_stairs_inv",
            "random_rough"]


class Registry:
    """A tile registry holding the given builders for "isaacsim"."""

    def __init__(self, builders):
        self.builders, self.calls = dict(builders), []

    def sub_terrain(self, engine, kind):
        self.calls.append((engine, kind))
        return self.builders.get(kind) if engine == "isaacsim" else None

    def sub_terrain_kinds(self, engine):
        return iter(self.builders)


@pytest.mark.parametrize("builders, kind, listed", [
    ({k: gs.build_standard_tile for k in reversed(STANDARD)}, "perlin_plane", repr(STANDARD)),
    ({}, "boxes", "[]"),
    ({"boxes": gs.build_standard_tile}, 3, "['boxes']"),
])
def test_unregistered_kind_is_not_implemented(monkeypatch, builders, kind, listed):
    monkeypatch.setattr(gs, "TERRAIN_EXTENSIONS", Registry(builders))
    expected = f"The Isaac Sim backend has no generated-terrain tile {kind!r}; registered tiles are {listed}."
    with pytest.raises(NotImplementedError) as err:
        gs._build_sub_terrain(SubTerrainSpec(kind=kind), None)
    assert str(err.value) == expected


def test_registered_builder_gets_both_arguments_unchanged(monkeypatch):
    seen = []
    result = object()
    registry = Registry({"mine": lambda *args, **kwargs: seen.append((args, kwargs)) or result})
    monkeypatch.setattr(gs, "TERRAIN_EXTENSIONS", registry)
    tile, generator = SubTerrainSpec(kind="mine"), TerrainGeneratorSpec()
    assert gs._build_sub_terrain(tile, generator) is result
    assert seen == [((tile, generator), {})] and seen[0][0][1] is generator
    assert registry.calls == [("isaacsim", "mine")]


def test_every_tile_builder_receives_the_same_generator_in_order(monkeypatch):
    seen = []
    monkeypatch.setattr(gs, "TERRAIN_EXTENSIONS", Registry({"a": lambda t, g: seen.append((t.kind, g)) or t.kind,
                                                            "b": lambda t, g: seen.append((t.kind, g)) or t.kind}))
    spec = TerrainGeneratorSpec(size=(4.0, 4.0), sub_terrains={"z": SubTerrainSpec(kind="b"),
                                                               "y": SubTerrainSpec(kind="a"),
                                                               "x": SubTerrainSpec(kind="b")})
    gen = gs._standard_generator(spec)
    assert gen.sub_terrains == {"z": "b", "y": "a", "x": "b"} and list(gen.sub_terrains) == ["z", "y", "x"]
    assert [k for k, _ in seen] == ["b", "a", "b"] and all(g is spec for _, g in seen)


def test_first_failing_tile_stops_the_generator(monkeypatch):
    monkeypatch.setattr(gs, "TERRAIN_EXTENSIONS", Registry({"a": lambda t, g: t}))
    spec = TerrainGeneratorSpec(sub_terrains={"ok": SubTerrainSpec(kind="a"), "bad": SubTerrainSpec(kind="nope")})
    with pytest.raises(NotImplementedError, match="'nope'"):
        gs._rough_generator(spec)


def test_generator_without_tile_mapping_fails_on_items():
    class Spec:
        seed, curriculum, size, border_width, num_rows, num_cols = None, False, (1.0, 1.0), 0.0, 1, 1
        horizontal_scale, vertical_scale, slope_threshold, sub_terrains = 0.1, 0.005, None, None

    with pytest.raises(AttributeError, match="items"):
        gs._standard_generator(Spec())


@pytest.mark.parametrize("kind, cls", [
    ("pyramid_stairs", "MeshPyramidStairsTerrainCfg"),
    ("pyramid_stairs_inv", "MeshInvertedPyramidStairsTerrainCfg"),
    ("boxes", "MeshRandomGridTerrainCfg"),
    ("random_rough", "HfRandomUniformTerrainCfg"),
    ("hf_pyramid_slope", "HfPyramidSlopedTerrainCfg"),
    ("hf_pyramid_slope_inv", "HfInvertedPyramidSlopedTerrainCfg"),
])
def test_standard_tiles(kind, cls):
    import isaaclab.terrains as terrains

    tile = gs.build_standard_tile(SubTerrainSpec(kind=kind, proportion=0.3), None)
    assert type(tile) is getattr(terrains, cls) and tile == getattr(terrains, cls)(proportion=0.3)
    params = MappingProxyType({"size": (3.0, 4.0), "flat_patch_sampling": {"a": 1}})
    tile = gs.build_standard_tile(SubTerrainSpec(kind=kind, proportion=0.5, params=params), TerrainGeneratorSpec())
    assert (tile.proportion, tile.size, tile.flat_patch_sampling) == (0.5, (3.0, 4.0), {"a": 1})


@pytest.mark.parametrize("kind, cls", [
    ("perlin_plane", "PerlinPlaneTerrainCfg"),
    ("perlin_square_gap", "PerlinSquareGapTerrainCfg"),
    ("perlin_pyramid_stairs", "PerlinPyramidStairsTerrainCfg"),
    ("perlin_pyramid_stairs_inv", "PerlinInvertedPyramidStairsTerrainCfg"),
    ("perlin_discrete_obstacles", "PerlinDiscreteObstaclesTerrainCfg"),
    ("perlin_random_multi_box", "PerlinMeshRandomMultiBoxTerrainCfg"),
    ("perlin_pyramid_slope_inv", "PerlinInvertedPyramidSlopedTerrainCfg"),
])
def test_rough_tiles(kind, cls):
    import orvo_engine_isaacsim.terrains as terrains
    from isaaclab.terrains import FlatPatchSamplingCfg, SubTerrainBaseCfg

    tile = gs.build_rough_tile(SubTerrainSpec(kind=kind, proportion=0.2), None)
    assert type(tile) is getattr(terrains, cls) and isinstance(tile, SubTerrainBaseCfg)
    assert tile == getattr(terrains, cls)(proportion=0.2)
    params = {"flat_patch_sampling": {"b": {"num_patches": 3, "patch_radius": 0.5}, "a": MappingProxyType({})},
              "perlin_cfg": {"noise_scale": 0.1, "octaves": 3}, "border_width": 0.5}
    tile = gs.build_rough_tile(SubTerrainSpec(kind=kind, params=params), TerrainGeneratorSpec())
    assert list(tile.flat_patch_sampling) == ["b", "a"]
    assert tile.flat_patch_sampling["b"] == FlatPatchSamplingCfg(num_patches=3, patch_radius=0.5)
    assert tile.perlin_cfg == terrains.PerlinPlaneTerrainCfg(noise_scale=0.1, octaves=3)
    assert tile.perlin_cfg.proportion == terrains.PerlinPlaneTerrainCfg().proportion
    assert tile.border_width == 0.5
    # The caller's mapping is left as it was.
    assert params["perlin_cfg"] == {"noise_scale": 0.1, "octaves": 3} and params["flat_patch_sampling"]["a"] == {}


@pytest.mark.parametrize("value", [None, {}, False])
def test_falsy_rough_conversions_pass_through(value):
    tile = gs.build_rough_tile(SubTerrainSpec(kind="perlin_plane", params={"flat_patch_sampling": value,
                                                                            "perlin_cfg": value}), None)
    assert tile.flat_patch_sampling is value and tile.perlin_cfg is value


@pytest.mark.parametrize("builder, params, error, match", [
    (gs.build_standard_tile, None, TypeError, None),
    (gs.build_rough_tile, None, TypeError, None),
    (gs.build_standard_tile, {"proportion": 0.1}, TypeError, "multiple values for keyword argument 'proportion'"),
    (gs.build_rough_tile, {"proportion": 0.1}, TypeError, "multiple values for keyword argument 'proportion'"),
    (gs.build_rough_tile, {"flat_patch_sampling": ["a"]}, AttributeError, "items"),
    (gs.build_rough_tile, {"perlin_cfg": 5}, TypeError, None),
])
def test_bad_tile_parameters(builder, params, error, match):
    kind = "boxes" if builder is gs.build_standard_tile else "perlin_plane"
    with pytest.raises(error, match=match):
        builder(SubTerrainSpec(kind=kind, params=params), None)


@pytest.mark.parametrize("builder, kind", [(gs.build_standard_tile, "perlin_plane"), (gs.build_rough_tile, "boxes")])
def test_kind_outside_the_builder_table_is_a_key_error(builder, kind):
    with pytest.raises(KeyError) as err:
        builder(SubTerrainSpec(kind=kind, params={"perlin_cfg": {"octaves": 1}}), None)
    assert err.value.args == (kind,)


def test_rough_conversion_errors_come_before_the_table_lookup():
    with pytest.raises(AttributeError):
        gs.build_rough_tile(SubTerrainSpec(kind="unknown", params={"flat_patch_sampling": [1]}), None)


def test_flat_patches_keep_names_and_order():
    assert gs._flat_patches({}) == {}
    patches = gs._flat_patches({"z": {"num_patches": 1}, "a": {"num_patches": 2}})
    assert list(patches) == ["z", "a"] and patches["a"].num_patches == 2
