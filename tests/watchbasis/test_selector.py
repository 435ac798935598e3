"""WatchbasisEntityCfg: joint/body names and ids resolved against a motion reference's declared channels."""
from __future__ import annotations

import copy
import dataclasses
import pickle
from types import SimpleNamespace

import pytest

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim.watchbasis import WatchbasisEntityCfg
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_robot

JOINTS = ("j0", "j1", "j2", "j3")
LINKS = ("pelvis", "hand", "foot")


@pytest.fixture
def scene():
    return {"motion_reference": make_reference(joint_names=JOINTS, link_names=LINKS),
            "robot": make_robot(joint_names=("a", "b", "c"), body_names=("base", "hand", "foot"))}


def fields(cfg):
    return (cfg.joint_names, cfg.joint_ids, cfg.body_names, cfg.body_ids)


def test_is_a_scene_entity_cfg_with_the_same_fields_and_defaults():
    cfg = WatchbasisEntityCfg(name="motion_reference", joint_names=["j1"], body_ids=[0], preserve_order=True)
    assert isinstance(cfg, SceneEntityCfg)
    assert [(f.name, f.default) for f in dataclasses.fields(WatchbasisEntityCfg)] == \
        [(f.name, f.default) for f in dataclasses.fields(SceneEntityCfg)]
    assert (cfg.name, cfg.joint_names, cfg.joint_ids, cfg.body_ids, cfg.preserve_order) == \
        ("motion_reference", ["j1"], slice(None), [0], True)
    assert WatchbasisEntityCfg.__module__ == "orvo_engine_isaacsim.watchbasis"
    assert repr(WatchbasisEntityCfg(name="x")).startswith("WatchbasisEntityCfg(name='x'")
    for copied in (copy.deepcopy(cfg), pickle.loads(pickle.dumps(cfg))):  # configs get copied by their managers
        assert type(copied) is WatchbasisEntityCfg and copied == cfg


@pytest.mark.parametrize("kwargs", [
    dict(joint_names=["b", "a"], preserve_order=True),
    dict(joint_ids=[2]),
    dict(body_names=["foot"]),
    dict(),
])
def test_an_ordinary_entity_resolves_as_a_plain_selector(scene, kwargs):
    ours = WatchbasisEntityCfg(name="robot", **kwargs)
    plain = SceneEntityCfg(name="robot", **kwargs)
    assert ours.resolve(scene) is None
    plain.resolve(scene)
    assert dataclasses.asdict(ours) == dataclasses.asdict(plain)


def test_a_reference_not_yet_initialised_falls_back_to_the_plain_resolution(scene):
    scene["motion_reference"] = make_reference(initialised=False)
    cfg = WatchbasisEntityCfg(name="motion_reference")
    cfg.resolve(scene)
    assert fields(cfg) == (None, slice(None), None, slice(None))
    cfg = WatchbasisEntityCfg(name="motion_reference", joint_names=["j1"])
    with pytest.raises(AttributeError):  # the plain resolution asks the entity for its joints
        cfg.resolve(scene)


@pytest.mark.parametrize("kwargs, expected", [
    (dict(), (None, slice(None), None, slice(None))),
    (dict(joint_ids=3), (["j3"], [3], None, slice(None))),
    (dict(joint_ids=-1), (["j3"], [-1], None, slice(None))),
    (dict(body_ids=[2, 0]), (None, slice(None), ["foot", "pelvis"], [2, 0])),
    (dict(joint_ids=(1, 0)), (["j1", "j0"], (1, 0), None, slice(None))),
    (dict(joint_names=".*"), (list(JOINTS), [0, 1, 2, 3], None, slice(None))),
    (dict(joint_names=["j2", "j0"], body_names="hand"), (["j0", "j2"], [0, 2], ["hand"], [1])),
    (dict(joint_names=["j2", "j0"], preserve_order=True), (["j2", "j0"], [2, 0], None, slice(None))),
    (dict(joint_names=["j0", "j2"], joint_ids=[0, 2]), (["j0", "j2"], [0, 2], None, slice(None))),
    (dict(joint_names=["j1"], joint_ids=1), (["j1"], [1], None, slice(None))),
    (dict(body_names=["hand", "foot"], body_ids=slice(1, None)), (None, slice(None), ["hand", "foot"], [1, 2])),
])
def test_names_and_ids_resolve_against_the_declared_channels(scene, kwargs, expected):
    cfg = WatchbasisEntityCfg(name="motion_reference", **kwargs)
    assert cfg.resolve(scene) is None
    assert fields(cfg) == expected
    assert cfg.name == "motion_reference"


def test_body_names_match_the_reference_links_not_robot_bodies(scene):
    cfg = WatchbasisEntityCfg(name="motion_reference", body_names=["pelvis"])
    cfg.resolve(scene)
    assert (cfg.body_names, cfg.body_ids) == (["pelvis"], [0])
    with pytest.raises(ValueError, match="Not all regular expressions are matched"):
        WatchbasisEntityCfg(name="motion_reference", body_names=["base"]).resolve(scene)


@pytest.mark.parametrize("kwargs, message", [
    (dict(joint_names=["j0", "j2"], joint_ids=[2, 0]), "Inconsistent monitor reference joint_names/joint_ids."),
    (dict(joint_names=["j1"], joint_ids=0), "Inconsistent monitor reference joint_names/joint_ids."),
    (dict(body_names=["hand"], body_ids=[0]), "Inconsistent monitor reference body_names/body_ids."),
])
def test_ids_that_disagree_with_the_names_are_refused(scene, kwargs, message):
    cfg = WatchbasisEntityCfg(name="motion_reference", **kwargs)
    before = fields(cfg)
    with pytest.raises(ValueError) as err:
        cfg.resolve(scene)
    assert str(err.value) == message
    assert fields(cfg) == before


def test_a_failing_link_pass_leaves_the_joint_pass_done(scene):
    cfg = WatchbasisEntityCfg(name="motion_reference", joint_ids=[1], body_names=["hand"], body_ids=[2])
    with pytest.raises(ValueError, match="body_names/body_ids"):
        cfg.resolve(scene)
    assert fields(cfg) == (["j1"], [1], ["hand"], [2])


@pytest.mark.parametrize("kwargs, error", [
    (dict(joint_ids=[4]), IndexError),
    (dict(body_ids=[-4]), IndexError),
    (dict(joint_names=["nope"]), ValueError),
])
def test_matching_and_indexing_errors_pass_through(scene, kwargs, error):
    with pytest.raises(error):
        WatchbasisEntityCfg(name="motion_reference", **kwargs).resolve(scene)


def test_an_unknown_entity_raises_the_scene_lookup_error(scene):
    with pytest.raises(KeyError):
        WatchbasisEntityCfg(name="missing").resolve(scene)


def test_a_runtime_without_declared_links_fails_before_either_pass(scene):
    ref = scene["motion_reference"]
    ref._runtime.ref = SimpleNamespace(joints=list(JOINTS))
    cfg = WatchbasisEntityCfg(name="motion_reference", joint_ids=[1])
    with pytest.raises(AttributeError):
        cfg.resolve(scene)
    assert fields(cfg) == (None, [1], None, slice(None))
