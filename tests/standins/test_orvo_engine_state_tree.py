"""The framework's component state-tree helpers that snapshot providers rely on."""
import pytest
import torch

from orvo_engine.lifecycle.snapshot import SnapshotError
from orvo_engine.lifecycle.state_tree import capture_state_tree, restore_state_tree, validate_state_tree


class Component:
    def __init__(self):
        self.value = torch.arange(3.0)
        self.calls = []

    def snapshot_state(self):
        self.calls.append("snapshot_state")
        return {"value": self.value.clone(), "count": 1}

    def restore_state(self, state):
        self.calls.append("restore_state")
        self.value.copy_(state["value"])


class Opaque:
    """Neither a component, a mapping nor a tensor: skipped."""


@pytest.fixture
def roots():
    return {
        "watchboard": Component(),
        "sensors": {"ref": Component(), "camera": Opaque()},
        "terrain_state": {"env_origins": torch.zeros(2, 3)},
        "action_manager": Opaque(),
    }


def test_capture_clones_tensors_takes_component_states_and_skips_the_rest(roots):
    tree = capture_state_tree(roots)
    assert list(tree) == ["watchboard", "sensors", "terrain_state"]
    assert list(tree["sensors"]) == ["ref"]
    saved = tree["terrain_state"]["env_origins"]
    assert saved is not roots["terrain_state"]["env_origins"]
    roots["terrain_state"]["env_origins"].fill_(7.0)
    assert saved.abs().sum() == 0  # a copy, not a view of the live tensor


def test_restore_writes_back_in_place(roots):
    tree = capture_state_tree(roots)
    live = roots["terrain_state"]["env_origins"]
    live.fill_(5.0)
    roots["watchboard"].value.fill_(9.0)
    validate_state_tree(roots, tree)
    restore_state_tree(roots, tree)
    assert roots["terrain_state"]["env_origins"] is live and live.abs().sum() == 0
    assert torch.equal(roots["watchboard"].value, torch.arange(3.0))


def _drop_key(tree):
    del tree["sensors"]["ref"]


def _extra_key(tree):
    tree["terrain_state"]["extra"] = torch.zeros(1)


def _bad_shape(tree):
    tree["terrain_state"]["env_origins"] = torch.zeros(3, 2)


def _bad_dtype(tree):
    tree["terrain_state"]["env_origins"] = torch.zeros(2, 3, dtype=torch.float64)


def _component_keys(tree):
    tree["watchboard"] = {"value": torch.zeros(3)}


def _not_a_mapping(tree):
    tree["sensors"] = [1, 2]


@pytest.mark.parametrize("damage", [_drop_key, _extra_key, _bad_shape, _bad_dtype, _component_keys, _not_a_mapping])
def test_validation_rejects_a_misfit_and_writes_nothing(roots, damage):
    tree = capture_state_tree(roots)
    damage(tree)
    roots["terrain_state"]["env_origins"].fill_(4.0)
    with pytest.raises(SnapshotError) as info:
        validate_state_tree(roots, tree)
    assert str(info.value) == info.value.args[0]
    assert "restore_state" not in roots["watchboard"].calls + roots["sensors"]["ref"].calls
    assert bool((roots["terrain_state"]["env_origins"] == 4.0).all())


def test_restore_of_a_structurally_broken_tree_writes_nothing(roots):
    tree = capture_state_tree(roots)
    _bad_shape(tree)
    with pytest.raises(SnapshotError):
        restore_state_tree(roots, tree)
    assert "restore_state" not in roots["watchboard"].calls


def test_device_is_not_compared_but_shape_and_dtype_are():
    live = {"t": torch.zeros(2, device="meta")}
    validate_state_tree(live, {"t": torch.ones(2)})


class Holder:
    snapshot_roles = {"log": "log"}

    def __init__(self):
        self.t, self.log = torch.zeros(2), [torch.zeros(2)]


@pytest.mark.parametrize("damage", [
    lambda tree: tree["h"].update(t=torch.zeros(2, device="meta")),
    lambda tree: tree["h"].update(log=[torch.zeros(2, device="meta")]),                     # written item by item
    lambda tree: tree["h"].update(log=[torch.zeros(2), torch.zeros(2, device="meta")]),     # replaced whole
    lambda tree: tree["h"].update(t=torch.zeros(2).to_sparse()),
], ids=["tensor", "list-item", "list-replaced", "sparse"])
def test_a_tensor_without_data_is_refused_and_nothing_is_written(damage):
    roots = {"h": Holder()}
    tree = capture_state_tree(roots)
    damage(tree)
    roots["h"].t.fill_(3.0)
    for helper in (validate_state_tree, restore_state_tree):
        with pytest.raises(SnapshotError, match="incompatible at components.h"):
            helper(roots, tree)
    assert roots["h"].t.tolist() == [3.0, 3.0] and [t.device.type for t in roots["h"].log] == ["cpu"]


class CheckedComponent(Component):
    """A component that judges its own state, as the monitor manager and the reference sensor do."""

    def __init__(self, refusal=None):
        super().__init__()
        self.refusal = refusal

    def validate_state(self, state):
        self.calls.append("validate_state")
        if self.refusal is not None:
            raise self.refusal


@pytest.mark.parametrize("refusal", [ValueError("Invalid native monitor state for 'base_pos'."),
                                     TypeError("'int' object is not subscriptable"),
                                     AttributeError("'list' object has no attribute 'values'")],
                         ids=["value", "type", "attribute"])
def test_a_component_refusing_its_state_is_a_snapshot_error_with_its_message_and_nothing_is_written(refusal):
    first, last = Component(), CheckedComponent(refusal)
    roots = {"action_manager": first, "terrain_state": {"env_origins": torch.zeros(2, 3)}, "watchboard": last}
    tree = capture_state_tree(roots)
    tree["terrain_state"]["env_origins"] = torch.ones(2, 3)
    for helper in (validate_state_tree, restore_state_tree):
        with pytest.raises(SnapshotError) as info:
            helper(roots, tree)
        assert str(info.value) == str(refusal.args[0]) and info.value.__cause__ is refusal
    assert last.calls == ["snapshot_state", "validate_state", "validate_state"]
    assert "restore_state" not in first.calls and float(roots["terrain_state"]["env_origins"].sum()) == 0.0


def test_a_component_accepting_its_state_is_asked_once_per_helper_and_restored():
    component = CheckedComponent()
    roots = {"sensors": {"ref": component}}
    tree = capture_state_tree(roots)
    validate_state_tree(roots, tree)
    restore_state_tree(roots, tree)
    assert component.calls == ["snapshot_state", "validate_state", "validate_state", "restore_state"]


def test_ray_casting_meshes_are_not_entered_so_their_native_handles_are_never_written_back():
    import numpy as np
    import warp as wp

    points = wp.array(np.eye(3, dtype=np.float32), dtype=wp.vec3, device="cpu")
    mesh = wp.Mesh(points=points, indices=wp.array(np.arange(3, dtype=np.int32), dtype=int, device="cpu"))

    class Camera:
        def __init__(self):
            self._meshes = {"/World/ground": mesh}
            self.depth = torch.zeros(2)

    roots = {"sensors": {"camera": Camera()}}
    tree = capture_state_tree(roots)
    assert "_meshes" not in tree["sensors"]["camera"]
    handle = mesh.id
    validate_state_tree(roots, tree)
    restore_state_tree(roots, tree)
    assert mesh.id == handle
