"""Reference joint values in the robot's order, joint selection, and the reference's link names."""
from __future__ import annotations

from types import SimpleNamespace

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim.watchbasis import _joint_selection, _joint_values_in_native_order, _link_names
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_robot

CACHE = "_main_monitor_joint_order"


@pytest.fixture
def robot():
    return make_robot(joint_names=("a", "b", "c"))


@pytest.mark.parametrize("reference", [
    SimpleNamespace(),  # no joint order of its own
    make_reference(joint_names=("a", "b", "c")),
    make_reference(initialised=False),  # joint_names fails like the sensor's before initialisation
])
def test_values_come_back_unchanged_without_a_cache_when_no_reorder_is_needed(robot, reference):
    values = torch.tensor([[10.0, 20.0, 30.0]])
    cfg = SceneEntityCfg(name="robot")
    assert _joint_values_in_native_order(robot, reference, values, cfg) is values
    assert not hasattr(cfg, CACHE)


def test_reference_values_are_put_in_native_order_with_a_cached_permutation(robot):
    reference = make_reference(joint_names=("c", "a", "b"))
    cfg = SceneEntityCfg(name="robot")
    values = torch.tensor([[10.0, 20.0, 30.0], [1.0, 2.0, 3.0]])  # c, a, b
    out = _joint_values_in_native_order(robot, reference, values, cfg)
    assert out.tolist() == [[20.0, 30.0, 10.0], [2.0, 3.0, 1.0]]
    order = getattr(cfg, CACHE)
    assert order.tolist() == [1, 2, 0] and order.dtype == torch.int64
    assert values.tolist() == [[10.0, 20.0, 30.0], [1.0, 2.0, 3.0]]
    # later calls reuse the cached order as it is (never rebuilt) ...
    setattr(cfg, CACHE, torch.tensor([2, 1, 0]))
    assert _joint_values_in_native_order(robot, reference, values[:1], cfg).tolist() == [[30.0, 20.0, 10.0]]
    # ... but still compare the inventories
    with pytest.raises(ValueError, match="matching named joint inventories"):
        _joint_values_in_native_order(robot, make_reference(joint_names=("c", "a", "x")), values, cfg)


def test_one_selector_serving_references_of_different_joint_orders_reorders_each_by_its_own(robot):
    # a measure's default robot selector is shared by every reference it is called with
    cfg = SceneEntityCfg(name="robot")
    values = torch.tensor([[10.0, 20.0, 30.0]])
    first, second = make_reference(joint_names=("c", "a", "b")), make_reference(joint_names=("b", "c", "a"))
    for _ in range(2):
        assert _joint_values_in_native_order(robot, first, values, cfg).tolist() == [[20.0, 30.0, 10.0]]
        assert _joint_values_in_native_order(robot, second, values, cfg).tolist() == [[30.0, 10.0, 20.0]]


def test_extra_dimensions_keep_their_shape(robot):
    values = torch.arange(12.0).reshape(2, 2, 3)
    out = _joint_values_in_native_order(robot, make_reference(joint_names=("b", "c", "a")), values,
                                        SceneEntityCfg(name="robot"))
    assert torch.equal(out, values[..., [2, 0, 1]])


@pytest.mark.parametrize("declared", [("a", "b"), ("a", "b", "c", "d"), ("a", "b", "x")])
def test_differing_joint_inventories_are_refused_without_a_cache(robot, declared):
    cfg = SceneEntityCfg(name="robot")
    with pytest.raises(ValueError) as err:
        _joint_values_in_native_order(robot, make_reference(joint_names=declared), torch.zeros(1, len(declared)), cfg)
    assert str(err.value) == "Monitor joint comparison requires matching named joint inventories."
    assert not hasattr(cfg, CACHE)


@pytest.mark.parametrize("declared, joint_ids, expected", [
    (("c", "a", "b"), [2, 0], [1, 2]),
    (("c", "a", "b"), slice(None), slice(None)),
    (("c", "a", "b"), (0,), [2]),
    (("c", "a", "b"), [-1], [1]),
    (("a", "b", "c"), [2, 0], [2, 0]),
    (None, [2, 0], [2, 0]),  # no joint order of its own: ids are robot positions
])
def test_joint_selection_maps_reference_ids_to_robot_columns(robot, declared, joint_ids, expected):
    reference = SimpleNamespace() if declared is None else make_reference(joint_names=declared)
    assert _joint_selection(robot, reference, SceneEntityCfg(name="motion_reference", joint_ids=joint_ids)) == expected


@pytest.mark.parametrize("declared, joint_ids, error", [
    (("c", "a", "x"), [2], ValueError),  # the robot has no joint "x"
    (("c", "a", "b"), [3], IndexError),
])
def test_joint_selection_errors_pass_through(robot, declared, joint_ids, error):
    with pytest.raises(error):
        _joint_selection(robot, make_reference(joint_names=declared),
                         SceneEntityCfg(name="motion_reference", joint_ids=joint_ids))


@pytest.mark.parametrize("chosen", [["l1"], [], ("l1", "l0")])
def test_link_names_prefer_the_links_of_interest_as_given(chosen):
    reference = make_reference(link_names=("l0", "l1"), link_of_interests=chosen)
    assert _link_names(reference) is chosen


def test_link_names_default_to_the_declared_links():
    assert _link_names(make_reference(link_names=["l0", "l1"])) == ("l0", "l1")
    assert _link_names(make_reference(link_names=["l0"], link_of_interests=None)) == ("l0",)
    with pytest.raises(AttributeError):
        _link_names(make_reference(initialised=False))
    with pytest.raises(AttributeError):
        _link_names(SimpleNamespace(_runtime=None))
