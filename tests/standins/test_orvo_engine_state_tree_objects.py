"""The framework's state-tree helpers on plain objects: managers, terms, assets and their data
contribute their tensors and numbers; the simulator's own objects are not entered."""
import types

import pytest
import torch

from orvo_engine.lifecycle.snapshot import SnapshotError
from orvo_engine.lifecycle.state_tree import capture_state_tree, restore_state_tree, validate_state_tree


class Record:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Term(Record):
    snapshot_roles = {"log": "log"}  # the term's log grows as it works


class Ring(Record):
    """Makes its storage and pointer at its first push; its tables are derived when read."""

    snapshot_roles = {"_buffer": "lazy", "_pointer": "lazy", "_tables": "cache"}

    def __init__(self):
        super().__init__(_buffer=None, _pointer=-1, _tables={}, pushes=torch.zeros(2))

    def push(self, value):
        if self._buffer is None:
            self._buffer, self._pointer = torch.zeros(3, 2), torch.full((2,), -1)
        self._pointer += 1
        self._buffer[self._pointer, [0, 1]] = value
        self._tables[torch.float32] = self._buffer.sum()
        self.pushes += 1


@pytest.fixture(autouse=True)
def _no_current_simulation():
    from isaaclab.sim import SimulationContext

    yield
    SimulationContext.clear_instance()


def _roots():
    from isaaclab.sim import SimulationContext

    sim = SimulationContext()  # the simulator's own object: never entered
    asset = Record(_sim=sim, targets=torch.zeros(2, 3), composer=Record(force=torch.zeros(2, 3), active=False))
    term = Term(_asset=asset, timers=[torch.ones(2)], log=[], name="term", counter=0, fn=len, cls=Record)
    manager = Record(_terms={"t": term}, cfg=types.SimpleNamespace(weight=1.5))
    roots = {"manager": manager, "articulations": {"robot": asset}, "sensors": {"ring": Ring()}}
    return roots, sim, asset, term, manager


def test_objects_contribute_tensors_and_numbers_once_at_their_own_place():
    roots, sim, asset, term, manager = _roots()
    tree = capture_state_tree(roots)
    assert set(tree["manager"]["_terms"]["t"]) == {"timers", "log", "counter"}  # the asset sits under its root
    assert set(tree["articulations"]["robot"]) == {"targets", "composer"}
    assert tree["manager"]["cfg"] == {"weight": 1.5}


def test_restore_writes_tensors_in_place_numbers_and_grown_lists():
    roots, sim, asset, term, manager = _roots()
    tree = capture_state_tree(roots)
    targets, timer = asset.targets, term.timers[0]
    asset.targets += 4.0
    asset.composer.active = True
    term.timers[0] -= 1.0
    term.log.extend([torch.zeros(1), 3])
    term.counter = 9
    manager.cfg.weight = -1.0
    validate_state_tree(roots, tree)
    restore_state_tree(roots, tree)
    assert asset.targets is targets and not targets.any() and asset.composer.active is False
    assert term.timers[0] is timer and torch.equal(timer, torch.ones(2))
    assert term.log == [] and term.counter == 0 and manager.cfg.weight == 1.5
    assert sim._step_count == 0


@pytest.mark.parametrize("damage", [
    lambda t: t["manager"]["_terms"]["t"].__setitem__("counter", 1.0),
    lambda t: t["manager"]["_terms"]["t"].__setitem__("timers", [torch.ones(2), "text"]),
    lambda t: t["manager"]["_terms"]["t"].__setitem__("timers", [torch.ones(2), torch.ones(2)]),  # no log
    lambda t: t["manager"]["_terms"]["t"].__setitem__("timers", []),
    lambda t: t["manager"]["_terms"]["t"].__setitem__("log", ["text"]),
    lambda t: t["articulations"]["robot"]["composer"].pop("active"),
    lambda t: t["articulations"]["robot"].__setitem__("targets", torch.zeros(3, 2)),
])
def test_misfits_are_rejected_before_anything_is_written(damage):
    roots, _, asset, term, _ = _roots()
    tree = capture_state_tree(roots)
    damage(tree)
    asset.targets += 1.0
    with pytest.raises(SnapshotError):
        restore_state_tree(roots, tree)
    assert bool((asset.targets == 1.0).all())


def test_tensor_writes_keep_their_order_around_components_and_reach_leaves_that_require_grad():
    seen = []

    class Reader:
        """A component whose own restore reads a tensor written before it in the walk."""

        def __init__(self, tensor):
            self.tensor = tensor

        def snapshot_state(self):
            return {}

        def restore_state(self, state):
            seen.append(self.tensor.clone())

    before, after = torch.zeros(3), torch.zeros(2, requires_grad=True)
    shared = torch.zeros(2)  # reached twice: the later place writes last
    roots = {"first": Record(x=before, s=shared), "reader": Reader(before),
             "last": Record(w=after, values=[shared, 1])}
    tree = capture_state_tree(roots)
    tree["first"]["x"] = torch.arange(3.0)
    tree["first"]["s"] = torch.full((2,), 5.0)
    tree["last"] = {"w": torch.ones(2), "values": [torch.full((2,), 6.0), 2]}
    restore_state_tree(roots, tree)
    assert torch.equal(seen[0], torch.arange(3.0)) and torch.equal(before, torch.arange(3.0))
    assert torch.equal(after.detach(), torch.ones(2)) and after.requires_grad and after.is_leaf
    assert torch.equal(shared, torch.full((2,), 6.0)) and roots["last"].values[1] == 2


def test_classes_of_components_held_as_values_are_not_components():
    class Part:
        def __init__(self):
            self.level = torch.zeros(2)

        def snapshot_state(self):
            return {"level": self.level.clone()}

        def restore_state(self, state):
            self.level.copy_(state["level"])

    part = Part()
    roots = {"manager": Record(part=part, part_type=Part, cfg=types.SimpleNamespace(class_type=Part, gain=2.0))}
    tree = capture_state_tree(roots)
    assert set(tree["manager"]) == {"part", "cfg"} and tree["manager"]["cfg"] == {"gain": 2.0}
    part.level += 1.0
    restore_state_tree(roots, tree)
    assert not part.level.any()


def _moves():
    """Changes made between a validation and the restore that follows it."""
    def replace_tensor(roots):
        roots["articulations"]["robot"].targets = torch.full((2, 3), 8.0)

    def reshape_tensor(roots):
        roots["articulations"]["robot"].targets = torch.zeros(3, 2)

    def replace_object(roots):
        roots["articulations"]["robot"].composer = Record(force=torch.ones(2, 3), active=True)

    def tensor_for_number(roots):
        roots["manager"]._terms["t"].counter = torch.zeros(1)

    def add_attribute(roots):
        roots["manager"]._terms["t"].extra = torch.zeros(2)

    def reorder(roots):
        term = roots["manager"]._terms["t"]
        term.__dict__ = dict(reversed(term.__dict__.items()))

    def rename(roots):
        term = roots["manager"]._terms["t"]
        term.__dict__ = {("clocks" if key == "timers" else key): value for key, value in term.__dict__.items()}

    def grow_list(roots):
        roots["manager"]._terms["t"].timers.append(torch.ones(2))

    def grow_log(roots):
        roots["manager"]._terms["t"].log.append(torch.ones(2))

    def first_push(roots):
        roots["sensors"]["ring"].push(3.0)

    def swap_root(roots):
        roots["articulations"] = {"robot": roots["articulations"]["robot"]}

    def number_type(roots):
        roots["manager"].cfg.weight = 3

    return [replace_tensor, reshape_tensor, replace_object, tensor_for_number, add_attribute, reorder, rename, grow_list,
            grow_log, first_push, swap_root, number_type]


def _outcome(roots, tree, validate_first, move):
    if validate_first:
        validate_state_tree(roots, tree)
    move(roots)
    try:
        restore_state_tree(roots, tree)
        error = None
    except SnapshotError as refusal:
        error = str(refusal)
    return error, capture_state_tree(roots)


@pytest.mark.parametrize("move", _moves(), ids=lambda move: move.__name__)
def test_a_restore_after_a_validation_does_what_a_restore_alone_does(move):
    outcomes = []
    for validate_first in (False, True):
        roots = _roots()[0]
        tree = capture_state_tree(roots)
        roots["articulations"]["robot"].targets += 1.0
        roots["manager"]._terms["t"].counter = 4
        outcomes.append(_outcome(roots, tree, validate_first, move))
    (error, state), (error_after, state_after) = outcomes
    assert error_after == error

    def same(a, b):
        if isinstance(a, dict):
            return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
        if isinstance(a, list):
            return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))
        if isinstance(a, torch.Tensor):
            return isinstance(b, torch.Tensor) and a.shape == b.shape and torch.equal(a, b)
        return type(a) is type(b) and a == b

    assert same(state_after, state)


def test_a_restore_after_a_validation_writes_into_the_tensors_held_now():
    roots = _roots()[0]
    tree = capture_state_tree(roots)
    validate_state_tree(roots, tree)
    fresh = roots["articulations"]["robot"].targets = torch.full((2, 3), 8.0)
    restore_state_tree(roots, tree)
    assert roots["articulations"]["robot"].targets is fresh and not fresh.any()


def test_state_made_at_first_use_comes_and_goes_with_the_snapshot_and_a_cache_is_no_state():
    ring = Ring()
    roots = {"ring": ring}
    empty = capture_state_tree(roots)
    assert empty == {"ring": {"_buffer": None, "_pointer": -1, "pushes": empty["ring"]["pushes"]}}
    ring.push(1.0)
    made = capture_state_tree(roots)
    ring.push(2.0)
    restore_state_tree(roots, empty)
    assert ring._buffer is None and ring._pointer == -1 and not ring.pushes.any()
    restore_state_tree(roots, made)  # into a ring that has not made its storage yet
    assert torch.equal(ring._buffer, made["ring"]["_buffer"]) and ring._buffer is not made["ring"]["_buffer"]
    ring.push(2.0)
    restore_state_tree(roots, made)  # into made storage, in place
    assert ring._buffer[1].eq(0).all() and ring.pushes.eq(1).all()


@pytest.mark.parametrize("live_made, key, value", [
    (False, "_buffer", "text"), (False, "_buffer", torch.zeros(3, 2, device="meta")), (False, "_pointer", None),
    (False, "_pointer", 2.0), (True, "_buffer", torch.zeros(2, 3)), (True, "_buffer", torch.zeros(3, 2).double()),
    (True, "_buffer", [1.0]), (True, "_pointer", "text"), (False, "_pointer", -1), (True, "_pointer", -1),
    (False, "_buffer", None), (True, "_buffer", None)],
    ids=["text", "meta", "placeholder-type", "number-type", "shape", "dtype", "list", "text-for-tensor",
         "pointer-unmade", "pointer-unmade-into-made", "storage-unmade", "storage-unmade-into-made"])
def test_a_misfit_where_state_is_made_at_first_use_is_refused_with_nothing_written(live_made, key, value):
    made = Ring()
    made.push(1.0)
    tree = capture_state_tree({"ring": made})
    tree["ring"][key] = value
    ring = Ring()
    if live_made:
        ring.push(5.0)
    roots = {"ring": ring}
    buffer, pointer = ring._buffer, ring._pointer
    with pytest.raises(SnapshotError, match="incompatible at components.ring."):
        restore_state_tree(roots, tree)
    assert ring._buffer is buffer and ring._pointer is pointer and ring.pushes.eq(int(live_made)).all()
    if live_made:
        assert ring._buffer.eq(torch.tensor([[5.0, 5.0], [0, 0], [0, 0]])).all()


class CheckedRing(Ring):
    """A ring that knows what it holds before its first push and what that push makes."""

    snapshot_roles = {"asked": "cache"}  # adds to the ring's

    def __init__(self):
        super().__init__()
        self.asked = []

    def validate_lazy_state(self, state):
        self.asked.append(dict(state))
        if state["_buffer"] is None and state["_pointer"] != -1:
            raise ValueError("CheckedRing holds the pointer -1 before its first push.")
        if state["_buffer"] is not None and state["_buffer"].shape != (3, 2):
            raise ValueError("CheckedRing storage is (3, 2).")


@pytest.mark.parametrize("live_made", [False, True], ids=["live-not-made", "live-made"])
@pytest.mark.parametrize("made, damage, message", [
    (False, {"_pointer": 0}, "CheckedRing holds the pointer -1 before its first push."),
    (True, {"_buffer": torch.zeros(4, 2), "_pointer": torch.zeros(4, dtype=torch.long)}, "CheckedRing storage is (3, 2)."),
], ids=["placeholder", "storage"])
def test_an_object_judges_its_lazy_entries_as_a_whole_whatever_it_holds_now(live_made, made, damage, message):
    source = CheckedRing()
    if made:
        source.push(1.0)
    tree = capture_state_tree({"ring": source})
    tree["ring"].update(damage)
    ring = CheckedRing()
    if live_made:
        ring.push(5.0)
    buffer, pointer = ring._buffer, ring._pointer
    for helper in (validate_state_tree, restore_state_tree):
        with pytest.raises(SnapshotError) as info:
            helper({"ring": ring}, tree)
        if made and live_made:  # a tensor copied in place is held to the live one's shape first
            assert str(info.value) == "State tensor is incompatible at components.ring._buffer."
        else:
            assert str(info.value) == f"State value is incompatible at components.ring: {message}"
            assert isinstance(info.value.__cause__, ValueError)
    assert ring._buffer is buffer and ring._pointer is pointer
    # Asked once by each helper, given its lazy entries only; not asked where the live tensor's shape refused first.
    asked = 0 if made and live_made else 2
    assert [set(entries) for entries in ring.asked] == [{"_buffer", "_pointer"}] * asked
    tree["ring"].update(capture_state_tree({"ring": source})["ring"])
    restore_state_tree({"ring": ring}, tree)  # what it accepts is written
    assert len(ring.asked) == asked + 1
    assert (ring._buffer is None) == (not made)


class Roles(Record):
    snapshot_roles = {"log": "log", "seen": "log", "_tables": "cache"}


class MoreRoles(Roles):
    snapshot_roles = {"_buffer": "lazy", "seen": "cache"}  # adds one, gives another a new role


def test_a_subclass_adds_roles_to_its_bases_and_may_redeclare_one():
    obj = MoreRoles(log=[], seen=[1.0], _tables={"t": torch.zeros(1)}, _buffer=None)
    tree = capture_state_tree({"obj": obj})
    assert tree == {"obj": {"log": [], "_buffer": None}}
    obj.log.append(torch.ones(2))  # a log comes back at another length
    obj._buffer = torch.zeros(2)
    restore_state_tree({"obj": obj}, tree)
    assert obj.log == [] and obj._buffer is None and obj.seen == [1.0]


class Misspelt(Record):
    snapshot_roles = {"_bufer": "lazy"}


class MisspeltRole(Record):
    snapshot_roles = {"_buffer": "lazzy"}


class InheritsMisspelt(Misspelt):
    snapshot_roles = {"_buffer": "lazy"}


@pytest.mark.parametrize("cls, error, message", [
    (Misspelt, SnapshotError,
     "Misspelt.snapshot_roles names '_bufer', which this Misspelt object does not have as an attribute."),
    (InheritsMisspelt, SnapshotError,
     "InheritsMisspelt.snapshot_roles names '_bufer', which this InheritsMisspelt object does not have as an "
     "attribute."),
    (MisspeltRole, TypeError, "MisspeltRole.snapshot_roles must map attribute names to 'log', 'lazy' or 'cache', "
                              "got {'_buffer': 'lazzy'}."),
], ids=["name", "inherited-name", "role"])
def test_a_misspelt_role_is_refused_where_an_object_of_its_class_is_walked(cls, error, message):
    live = {"classes": {"kind": cls}, "cfg": types.SimpleNamespace(class_type=cls, gain=1.0)}
    tree = capture_state_tree(live)  # no object of the class walked: nothing to tell
    restore_state_tree(live, tree)
    roots = {"obj": cls(_buffer=None, t=torch.zeros(2))}
    for helper in (capture_state_tree, lambda roots: validate_state_tree(roots, {"obj": {"t": torch.zeros(2)}})):
        with pytest.raises(error) as info:
            helper(roots)
        assert str(info.value) == message
