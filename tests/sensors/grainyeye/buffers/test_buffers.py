"""Per-row ring and delay line: ordered histories, lagged reads, resets and refusals that change nothing."""
import types

import pytest
import torch

from orvo_engine_isaacsim.sensors.grainyeye.buffers import Laggingring, Lagqueue


def col(ring, rows=None):
    """Histories of the named rows as nested lists (one scalar feature per entry)."""
    return ring.get_by_batch_ids(rows).squeeze(-1).tolist()


def push(ring, values, rows=None):
    ring.append(torch.tensor(values, dtype=torch.float32).unsqueeze(-1), rows)


def state(ring):
    return ring._buffer.clone(), ring._pointer.clone(), ring._num_pushes.clone()


def test_single_row_fills_then_rolls_oldest_first():
    ring = Laggingring(3, 1, "cpu")
    seen = []
    for v in (1.0, 2.0, 3.0, 4.0):
        push(ring, [v])
        seen.append(col(ring)[0])
    assert seen == [[1, 1, 1], [1, 1, 2], [1, 2, 3], [2, 3, 4]]


def test_rows_out_of_step_and_reset_of_one_row():
    ring = Laggingring(3, 2, "cpu")
    push(ring, [1.0], [0])
    push(ring, [2.0], [0])
    push(ring, [3.0, 7.0], torch.tensor([0, 1]))
    assert ring._num_pushes.tolist() == [3, 1]
    assert col(ring) == [[1, 2, 3], [7, 7, 7]]
    ring.reset([0])
    push(ring, [5.0], [0])
    assert col(ring) == [[5, 5, 5], [7, 7, 7]]
    # rows come back in the order they are named
    assert col(ring, [1, 0]) == [[7, 7, 7], [5, 5, 5]]
    assert ring.buffer.shape == (2, 3, 1)


def test_buffer_needs_every_row_pushed():
    ring = Laggingring(2, 2, "cpu")
    with pytest.raises(RuntimeError, match=r"^Attempting to access a buffer that is not fully initialized\.$"):
        ring.buffer
    push(ring, [1.0], [0])
    with pytest.raises(RuntimeError, match=r"^Attempting to access a buffer that is not fully initialized\.$"):
        ring.buffer
    push(ring, [2.0], [1])
    assert ring.buffer.squeeze(-1).tolist() == [[1, 1], [2, 2]]


def test_reads_are_new_tensors():
    ring = Laggingring(2, 2, "cpu")
    push(ring, [1.0, 2.0])
    for out in (ring.buffer, ring.get_by_batch_ids([1]), ring[torch.tensor([0, 0])], ring[None]):
        out.fill_(-1.0)
    assert col(ring) == [[1, 1], [2, 2]]


@pytest.mark.parametrize("pushes, lag, expected", [
    ([1, 2], 0, 2),          # newest
    ([1, 2], 5, 1),          # beyond the pushes: first value since the reset
    ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 1, 9),
    ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 3, 7),
    # beyond the ring (T = 4): the oldest entry held, never a newer one through wrapping
    ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 5, 7),
    ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 40, 7),
])
def test_lagged_read(pushes, lag, expected):
    ring = Laggingring(4, 1, "cpu")
    ring.reset()
    for v in pushes:
        push(ring, [float(v)])
    assert ring[torch.tensor([lag])].item() == expected
    assert ring.__getitem__(torch.tensor([lag]), [0]).item() == expected


def test_lagged_read_per_row_with_batch_ids():
    ring = Laggingring(3, 3, "cpu")
    for v in (1.0, 2.0, 3.0):
        push(ring, [v, 10 * v, 100 * v])
    out = ring.__getitem__(torch.tensor([0, 2]), torch.tensor([2, 0]))
    assert out.squeeze(-1).tolist() == [300, 1]


@pytest.mark.parametrize("call, kind, message", [
    (lambda r: r.append(torch.zeros(3, 1), [0, 1]), ValueError, "Data shape 3 does not match batch_ids length 2."),
    (lambda r: r.append(torch.zeros(1, 1)), ValueError, "Data shape 1 does not match batch_ids length 2."),
    (lambda r: r.__getitem__(torch.tensor([0]), [0, 1]), ValueError,
     "Batch IDs length 2 does not match key shape 1."),
    (lambda r: r[torch.tensor([0, -1])], ValueError, "Lag -1 is negative; lags must be 0 or more."),
    (lambda r: r.append(torch.zeros(2, 2)), ValueError,
     "Data of feature shape (2,) and dtype torch.float32 does not match the buffer's feature shape (1,) and dtype "
     "torch.float32."),
    (lambda r: r.append(torch.zeros(2, 1, dtype=torch.float64)), ValueError,
     "Data of feature shape (1,) and dtype torch.float64 does not match the buffer's feature shape (1,) and dtype "
     "torch.float32."),
    (lambda r: r.append(torch.zeros(1, 1), [7]), IndexError, None),
])
def test_refused_calls_leave_the_ring_as_it_was(call, kind, message):
    ring = Laggingring(3, 2, "cpu")
    push(ring, [1.0, 2.0])
    push(ring, [3.0], [0])
    before = state(ring)
    with pytest.raises(kind) as err:
        call(ring)
    if message is not None:
        assert str(err.value) == message
    for a, b in zip(before, state(ring)):
        assert torch.equal(a, b)


def test_empty_row_reads():
    ring = Laggingring(3, 2, "cpu")
    message = r"^Attempting to retrieve data on an empty circular buffer\. Please append data first\.$"
    with pytest.raises(RuntimeError, match=message):
        ring[torch.tensor([0, 0])]
    with pytest.raises(RuntimeError, match=message):
        ring.get_by_batch_ids()
    push(ring, [1.0], [0])
    with pytest.raises(RuntimeError, match=message):
        ring[torch.tensor([0, 0])]
    # without a key an empty row is read without a check: its slots in storage order
    assert ring.get_by_batch_ids([0]).shape == (1, 3, 1)
    assert ring.get_by_batch_ids([1]).shape == (1, 3, 1)


def test_empty_append_creates_the_storage_and_pushes_nothing():
    ring = Laggingring(3, 2, "cpu")
    ring.append(torch.zeros(0, 4, 5), [])
    assert ring._buffer.shape == (3, 2, 4, 5)
    assert ring._pointer.tolist() == [-1, -1]
    assert ring._num_pushes.tolist() == [0, 0]


def queue(history, lags, rows=1):
    q = Lagqueue(history, rows, "cpu")
    q.set_time_lag(torch.tensor(lags, dtype=torch.int32), list(range(rows)))
    return q


def run(q, values, rows=(0,)):
    return [q.compute(torch.tensor([[v]] * len(rows)), list(rows))[0].item() for v in values]


def test_delay_grows_to_the_lag_and_restarts_after_reset():
    q = queue(2, [2])
    assert run(q, [1.0, 2.0, 3.0, 4.0]) == [1, 1, 1, 2]
    q.reset([0])
    assert run(q, [5.0, 6.0, 7.0, 8.0]) == [5, 5, 5, 6]


def test_lag_zero_returns_a_separate_equal_tensor():
    q = queue(3, [0])
    data = torch.tensor([[1.5, 2.5]])
    out = q.compute(data, [0])
    assert torch.equal(out, data) and out.data_ptr() != data.data_ptr()


def test_delay_counts_each_rows_own_pushes():
    q = queue(2, [1, 1], rows=2)
    outs = []
    for step in range(1, 7):
        rows = [0, 1] if step % 2 == 0 else [0]
        out = q.compute(torch.tensor([[float(step)]] * len(rows)), rows)
        outs.append(out.squeeze(-1).tolist())
    # row 1 is pushed at steps 2, 4, 6 and reads its own previous push
    assert outs == [[1], [1, 2], [2], [3, 2], [4], [5, 4]]


def test_compute_refuses_mismatched_rows_and_pushes_nothing():
    q = queue(2, [1, 1, 1], rows=3)
    q.compute(torch.ones(3, 1), [0, 1, 2])
    before = q._circular_buffer._num_pushes.clone()
    with pytest.raises(ValueError) as err:
        q.compute(torch.zeros(3, 1), [0, 1])
    assert str(err.value) == "Batch IDs length 2 does not match data shape 3."
    assert torch.equal(q._circular_buffer._num_pushes, before)


def test_compute_without_rows_runs_all_rows():
    q = queue(1, [1, 0], rows=2)
    q.compute(torch.tensor([[1.0], [2.0]]))
    assert q.compute(torch.tensor([[3.0], [4.0]])).squeeze(-1).tolist() == [1, 4]
    assert isinstance(q._circular_buffer, Laggingring) and q._circular_buffer.max_length == 2


# Row ids that would silently pick other rows (a float truncated, a bool taken as a mask, a negative id
# counted from the end) or none at all, against every entry point of the ring and the delay line.
BAD_ROWS = [
    ([1.7], TypeError, "batch_ids must be integer environment indices, got 1.7."),
    ([True], TypeError, "batch_ids must be integer environment indices, got True."),
    (torch.tensor([1.0]), TypeError, "batch_ids must be integer environment indices, got a tensor of torch.float32."),
    ([-1], IndexError, "batch_ids must name rows 0 to 1, got -1."),
    (torch.tensor([-1]), IndexError, "batch_ids must name rows 0 to 1, got -1."),
    ([2], IndexError, "batch_ids must name rows 0 to 1, got 2."),
]
RING_CALLS = {
    "append": lambda r, ids: r.append(torch.zeros(1, 1), ids),
    "get_by_batch_ids": lambda r, ids: r.get_by_batch_ids(ids),
    "lagged read": lambda r, ids: r.__getitem__(torch.tensor([0]), ids),
    "whole read": lambda r, ids: r.__getitem__(None, ids),
    "reset": lambda r, ids: r.reset(ids),
}
QUEUE_CALLS = {
    "compute": lambda q, ids: q.compute(torch.zeros(1, 1), ids),
    "set_time_lag": lambda q, ids: q.set_time_lag(torch.tensor([1], dtype=torch.int32), ids),
    "reset": lambda q, ids: q.reset(ids),
}


@pytest.mark.parametrize("ids, kind, message", BAD_ROWS)
def test_ring_and_delay_line_refuse_rows_they_do_not_have(ids, kind, message):
    for name, call in RING_CALLS.items():
        ring = Laggingring(3, 2, "cpu")
        push(ring, [1.0, 2.0])
        before = state(ring)
        with pytest.raises(kind) as err:
            call(ring, ids)
        assert str(err.value) == message, name
        assert all(torch.equal(a, b) for a, b in zip(before, state(ring))), name
    for name, call in QUEUE_CALLS.items():
        q = queue(2, [0, 0], rows=2)
        q.compute(torch.tensor([[1.0], [2.0]]), [0, 1])
        lags, before = q._time_lags.clone(), state(q._circular_buffer)
        with pytest.raises(kind) as err:
            call(q, ids)
        assert str(err.value) == message, name
        assert torch.equal(q._time_lags, lags), name
        assert all(torch.equal(a, b) for a, b in zip(before, state(q._circular_buffer))), name


def test_rows_given_as_a_slice_or_an_empty_list():
    ring = Laggingring(2, 3, "cpu")
    push(ring, [1.0, 2.0, 3.0])
    push(ring, [5.0, 6.0], slice(1, 3))
    assert col(ring, slice(1, None)) == [[2, 5], [3, 6]]
    ring.reset([])
    assert ring._num_pushes.tolist() == [1, 2, 2]
    q = queue(1, [1, 1, 1], rows=3)
    assert q.compute(torch.zeros(0, 1), []).shape == (0, 1)


@pytest.mark.parametrize("storage, got", [
    (torch.tensor(1.0), "one of shape ()."),
    (torch.zeros(3), "one of shape (3,)."),
    (types.SimpleNamespace(shape=[3, 2, 1]), "SimpleNamespace."),
])
def test_a_replaced_storage_is_refused_not_read_past(storage, got):
    ring = Laggingring(3, 2, "cpu")
    push(ring, [1.0, 2.0])
    ring._buffer = storage
    message = "Laggingring storage _buffer must be a tensor of shape (max_len, batch_size, *features), got " + got
    for call in (lambda: ring.get_by_batch_ids([0]), lambda: ring[torch.tensor([0, 0])],
                 lambda: ring.append(torch.zeros(2, 1))):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message


def test_a_ring_told_what_it_will_hold_makes_that_storage_and_refuses_other_rows():
    ring = Laggingring(3, 2, "cpu")
    ring.expect(torch.zeros(2, 4, dtype=torch.float64))
    for rows in (torch.zeros(2, 5, dtype=torch.float64), torch.zeros(2, 4)):
        with pytest.raises(ValueError, match="^Data of feature shape .* does not match the buffer's feature shape "
                                             r"\(4,\) and dtype torch.float64\.$"):
            ring.append(rows)
        assert ring._buffer is None and ring._num_pushes.tolist() == [0, 0]
    ring.append(torch.ones(2, 4, dtype=torch.float64))
    assert ring._buffer.shape == (3, 2, 4) and ring._buffer.dtype == torch.float64
    with pytest.raises(ValueError, match=r"^Data of feature shape \(5,\) and dtype torch.float64 does not match"):
        ring.expect(torch.zeros(1, 5, dtype=torch.float64))
    for rows, got in ((3, "int."), (torch.tensor(1.0), "one of shape ().")):
        with pytest.raises(TypeError) as err:
            ring.expect(rows)
        assert str(err.value) == "rows must be a tensor of shape (n, *features), got " + got


def _made(features=(4,), dtype=torch.float32, rows=2, slots=3):
    ring = Laggingring(slots, rows, "cpu")
    ring.append(torch.ones(rows, *features, dtype=dtype))
    return {"_buffer": ring._buffer.clone(), "_pointer": ring._pointer.clone()}


@pytest.mark.parametrize("told, state, message", [
    (False, _made(features=(7, 1), dtype=torch.int64), None),  # any rows, untold
    (True, _made(), None),
    (True, {"_buffer": None, "_pointer": -1}, None),
    (False, _made(slots=4), "storage _buffer must be a tensor of shape (3, 2, *features) on cpu, got a torch.float32 "
                            "tensor of shape (4, 2, 4) on cpu."),
    (False, _made(rows=1), "storage _buffer must be a tensor of shape (3, 2, *features) on cpu, got a torch.float32 "
                           "tensor of shape (3, 1, 4) on cpu."),
    (True, _made(features=(5,)), "storage _buffer must be a torch.float32 tensor of shape (3, 2, 4) on cpu, got a "
                                 "torch.float32 tensor of shape (3, 2, 5) on cpu."),
    (True, {**_made(), "_pointer": torch.zeros(2, dtype=torch.int64)},
     "pointers _pointer must be a torch.int32 tensor of shape (2,) on cpu, got a torch.int64 tensor of shape (2,) "
     "on cpu."),
    (False, {"_buffer": None, "_pointer": True}, "_buffer and _pointer before the first append are None and -1, got "
                                                 "None and True."),
    (False, {"_buffer": None, "_pointer": torch.zeros(2, dtype=torch.int32)},
     "_buffer and _pointer are made together by the first append, got None and a torch.int32 tensor of shape (2,) "
     "on cpu."),
], ids=["untold-any-rows", "told", "not-made", "slots", "rows", "told-features", "pointer-dtype", "pointer-bool",
        "half-made"])
def test_a_ring_holds_a_snapshot_to_what_it_would_make(told, state, message):
    ring = Laggingring(3, 2, "cpu")
    if told:
        ring.expect(torch.zeros(2, 4))
    if message is None:
        ring.validate_lazy_state(state)
        return
    with pytest.raises(ValueError) as err:
        ring.validate_lazy_state(state)
    assert str(err.value) == "Laggingring " + message


def test_a_ring_holds_snapshot_tensors_to_its_own_device():
    ring = Laggingring(3, 2, "cpu")
    ring._ALL_INDICES = torch.arange(2, device="meta")  # as a ring whose tensors live on another device
    with pytest.raises(ValueError, match=r"^Laggingring storage _buffer must be a tensor of shape \(3, 2, \*features\) "
                                         r"on meta, got a torch.float32 tensor of shape \(3, 2, 4\) on cpu\.$"):
        ring.validate_lazy_state(_made())


def test_a_subclass_of_the_ring_keeps_its_roles_and_its_check():
    from orvo_engine.lifecycle.snapshot import SnapshotError
    from orvo_engine.lifecycle.state_tree import capture_state_tree, restore_state_tree

    class Marked(Laggingring):
        snapshot_roles = {"_marks": "cache"}

        def __init__(self, *args):
            super().__init__(*args)
            self._marks = {}

    ring = Marked(3, 2, "cpu")
    ring.expect(torch.zeros(2, 1))
    tree = capture_state_tree({"ring": ring})
    assert tree["ring"]["_buffer"] is None and "_marks" not in tree["ring"]
    push(ring, [1.0, 2.0])
    made = capture_state_tree({"ring": ring})
    made["ring"]["_buffer"] = made["ring"]["_buffer"][:, :1].clone()
    restore_state_tree({"ring": ring}, tree)
    with pytest.raises(SnapshotError, match=r"^State value is incompatible at components\.ring: Laggingring storage"):
        restore_state_tree({"ring": ring}, made)
    assert ring._buffer is None and ring._pointer == -1
