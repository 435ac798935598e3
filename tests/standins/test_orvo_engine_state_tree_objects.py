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


@pytest.fixture(autouse=True)
def _no_current_simulation():
    from isaaclab.sim import SimulationContext

    yield
    SimulationContext.clear_instance()


def _roots():
    from isaaclab.sim import SimulationContext

    sim = SimulationContext()  # the simulator's own object: never entered
    asset = Record(_sim=sim, targets=torch.zeros(2, 3), composer=Record(force=torch.zeros(2, 3), active=False))
    term = Record(_asset=asset, timers=[torch.ones(2)], log=[], name="term", counter=0, fn=len, cls=Record)
    manager = Record(_terms={"t": term}, cfg=types.SimpleNamespace(weight=1.5))
    return {"manager": manager, "articulations": {"robot": asset}}, sim, asset, term, manager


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
