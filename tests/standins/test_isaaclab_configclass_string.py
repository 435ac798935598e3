"""Stand-in isaaclab: configclass semantics and name matching that backend code relies on."""

import dataclasses

import pytest

from isaaclab.utils import MISSING, configclass
from isaaclab.utils.string import resolve_matching_names, string_to_callable


@configclass
class _Base:
    a: int = 1
    b: dict = dict()
    c: object = MISSING


@configclass
class _Child(_Base):
    a: int = 2  # redeclared: keeps its first position
    d: str = "d"


class _Marker:
    pass


def test_construction_order_defaults_and_missing():
    child = _Child(10, {"k": 1}, "c", "dd")
    assert (child.a, child.b, child.c, child.d) == (10, {"k": 1}, "c", "dd")
    assert [f.name for f in dataclasses.fields(_Child)] == ["a", "b", "c", "d"]
    default = _Child()
    assert default.a == 2 and default.c is MISSING  # MISSING is kept, not an error


def test_mutable_defaults_are_per_instance_and_passed_values_are_kept():
    one, two = _Base(), _Base()
    one.b["x"] = 1
    assert two.b == {} and one.b is not two.b
    params = {"asset_cfg": object()}
    assert _Base(b=params).b is params


def test_equality_fields_only_and_free_attribute_assignment():
    assert _Base(a=3) == _Base(a=3) and _Base(a=3) != _Base(a=4)

    @configclass
    class Empty:
        pass

    empty = Empty()
    assert empty.__dict__ == {}
    empty.second = 2
    empty.first = 1
    empty.second = 3
    assert list(empty.__dict__.items()) == [("second", 3), ("first", 1)]


def test_class_made_by_type_with_class_typed_default():
    made = configclass(type("Made", (_Base,), {"__annotations__": {"kind": type}, "kind": _Marker}))
    instance = made(a=5)
    assert made.__name__ == "Made"
    assert instance.kind is _Marker and instance.a == 5
    assert [f.name for f in dataclasses.fields(made)] == ["a", "b", "c", "kind"]


def test_unannotated_attributes_are_fields_but_methods_and_nested_classes_are_not():
    @configclass
    class Group:
        first = _Base(a=7)
        second = None

        @configclass
        class Nested:
            x: int = 0

        def helper(self):
            return 1

    group, other = Group(), Group()
    assert list(group.__dict__) == ["first", "second"]
    assert group.first == _Base(a=7) and group.first is not other.first


@pytest.mark.parametrize(
    "keys, names, preserve_order, expected",
    [
        ("j.*", ["j1", "x", "j0"], False, ([0, 2], ["j1", "j0"])),
        (["j0", "j1"], ["j1", "x", "j0"], False, ([0, 2], ["j1", "j0"])),
        (["j0", "j1"], ["j1", "x", "j0"], True, ([2, 0], ["j0", "j1"])),
        (["x", "j."], ["j1", "x", "j0"], True, ([1, 0, 2], ["x", "j1", "j0"])),
        ("j", ["j1", "j"], False, ([1], ["j"])),  # full match only
    ],
)
def test_resolve_matching_names(keys, names, preserve_order, expected):
    assert resolve_matching_names(keys, names, preserve_order=preserve_order) == expected


@pytest.mark.parametrize("keys", ["nothing", ["j1", "nothing"], ["j.*", "j1"]])
def test_resolve_matching_names_rejects_unmatched_and_ambiguous_keys(keys):
    with pytest.raises(ValueError):
        resolve_matching_names(keys, ["j1", "j2"])


def test_string_to_callable():
    assert string_to_callable("isaaclab.utils.string:resolve_matching_names") is resolve_matching_names
    with pytest.raises(ValueError):
        string_to_callable("isaaclab.utils.string.resolve_matching_names")
