"""prepare_reference_readers proves references full-channel once; _has_mask consults masks and that proof."""
from __future__ import annotations

from types import SimpleNamespace

import pytest

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim.watchbasis import WatchbasisEntityCfg, _has_mask, prepare_reference_readers
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_env, make_robot

RECORD = "_main_monitor_full_channel_masks"
J, L = ("a", "b", "c"), ("l0", "l1")


def term(**params):
    return SimpleNamespace(params=params)


def prepare(reference, **params):
    env = make_env(make_robot(), reference)
    prepare_reference_readers(env, term(**params))
    return reference


def reference_selector(**kw):
    return WatchbasisEntityCfg(name="motion_reference", **kw)


@pytest.mark.parametrize("params", [
    {}, {"asset_cfg": SceneEntityCfg(name="robot")}, {"threshold": 0.5, "names": ["motion_reference"]},
])
def test_terms_naming_no_reference_leave_every_entity_untouched(params):
    ref = make_reference(dataset_kind="nonsense")
    prepare(ref, **params)
    assert not hasattr(ref, RECORD)


@pytest.mark.parametrize("kind", ["retargetted", "terrain"])
def test_accepted_dataset_kinds_prove_the_reference(kind):
    ref = prepare(make_reference(dataset_kind=kind), reference_cfg=reference_selector())
    assert getattr(ref, RECORD) is True


@pytest.mark.parametrize("kind", ["retargeted", "Terrain", "", None])
def test_other_dataset_kinds_are_rejected(kind):
    ref = make_reference(dataset_kind=kind)
    with pytest.raises(ValueError) as err:
        prepare(ref, reference_cfg=SceneEntityCfg(name="motion_reference"))
    assert str(err.value) == "Main monitor mask defaults require a complete retargeted motion dataset."
    assert not hasattr(ref, RECORD)


@pytest.mark.parametrize("clips, proven", [
    ([], True),
    ([(J, L), (list(J), tuple(L))], True),
    ([(J, L), (("c", "a", "b"), L)], False),
    ([(J + ("d",), L)], False),
    ([(J, L + ("l2",))], False),
    ([(J, ("l0",))], False),
])
def test_every_clip_must_carry_the_declared_channels_in_order(clips, proven):
    ref = make_reference(joint_names=J, link_names=L, clips=clips)
    if proven:
        prepare(ref, reference_cfg=reference_selector())
        assert getattr(ref, RECORD) is True
    else:
        with pytest.raises(ValueError) as err:
            prepare(ref, reference_cfg=reference_selector())
        assert str(err.value) == "Monitor reference is missing declared joint/link channels."
        assert not hasattr(ref, RECORD)


def test_a_proven_reference_is_not_read_again_but_a_false_record_is():
    ref = prepare(make_reference(), reference_cfg=reference_selector())
    ref._runtime.ref.dataset_kind = "broken"  # a second term must not look again
    prepare(ref, other_cfg=reference_selector())
    ref._main_monitor_full_channel_masks = False
    with pytest.raises(ValueError, match="complete retargeted"):
        prepare(ref, reference_cfg=reference_selector())


def test_missing_runtime_members_pass_through():
    ref = make_reference()
    del ref._runtime.clips[0].link_names
    with pytest.raises(AttributeError):
        prepare(ref, reference_cfg=reference_selector())
    with pytest.raises(KeyError):
        prepare(make_reference(), reference_cfg=SceneEntityCfg(name="elsewhere"))


@pytest.mark.parametrize("masks, proven, expected", [
    ({"joint_pos_mask": 1.0}, True, True),
    ({"joint_pos_mask": 1.0}, None, True),
    ({}, True, False),
    ({"joint_pos_mask": None}, True, False),
    ({"joint_vel_mask": 1.0}, True, False),
])
def test_has_mask_follows_the_mask_and_the_record(masks, proven, expected):
    assert _has_mask(make_reference(masks=masks, proven=proven), "joint_pos_mask") is expected


@pytest.mark.parametrize("masks, proven", [({}, None), ({}, False), ({"joint_pos_mask": None}, 0)])
def test_has_mask_refuses_an_absent_mask_without_proof(masks, proven):
    with pytest.raises(AttributeError) as err:
        _has_mask(make_reference(masks=masks, proven=proven), "joint_pos_mask")
    assert str(err.value) == ("Monitor reference has no represented joint_pos_mask or proven full-channel mask "
                              "contract.")


def test_has_mask_reads_the_reference_data():
    ref = make_reference(proven=True)
    _has_mask(ref, "link_pos_mask")
    assert ref.data_reads == 1
