"""The shared check of environment and batch ids: what selects rows, and what is refused with which error."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

import probe


@pytest.mark.parametrize("ids, rows", [
    ([0, 3], [0, 3]),
    ((2,), [2]),
    (range(1, 3), [1, 2]),
    (np.array([1, 2], dtype=np.int32), [1, 2]),
    (np.array([3, 1], dtype=np.uint8), [3, 1]),
    ([np.int64(3)], [3]),
    ([np.uint8(1)], [1]),
    ([], []),
    (slice(1, None), [1, 2, 3]),
    (slice(None, None, -1), [3, 2, 1, 0]),
    (slice(-1, 0, -2), [3, 1]),
    (slice(0, 99), [0, 1, 2, 3]),
])
def test_sequences_and_slices_become_integer_index_tensors(ids, rows):
    out = probe.env_ids(ids, "cpu", 4)
    assert out.dtype == torch.int64 and out.device.type == "cpu"
    assert out.tolist() == rows


def test_none_and_good_tensors_pass_unchanged_and_the_full_slice_is_none():
    t = torch.tensor([0, 3], dtype=torch.int32)
    assert probe.env_ids(t, "cpu", 4) is t
    assert probe.env_ids(None, "cpu", 4) is None
    assert probe.env_ids(slice(None), "cpu", 4) is None
    empty = torch.empty(0, dtype=torch.long)
    assert probe.env_ids(empty, "cpu", 4) is empty


@pytest.mark.parametrize("device, ids", [
    ("cpu:0", torch.tensor([1, 3])),
    (torch.device("cpu", 1), torch.tensor([1, 3])),
    ("meta:1", torch.empty(0, dtype=torch.int64, device="meta")),
])
def test_tensors_where_torch_puts_the_environments_tensors_pass(device, ids):
    """Torch places a tensor for "cpu:0" (or "cpu:1") on "cpu": the environment's device, named with an index."""
    assert probe.env_ids(ids, device, 4) is ids


@pytest.mark.parametrize("ids, kind, message", [
    ([1.7], TypeError, "env_ids must be integer environment indices, got 1.7."),
    ([True], TypeError, "env_ids must be integer environment indices, got True."),
    ([0, "1"], TypeError, "env_ids must be integer environment indices, got '1'."),
    (torch.tensor([1.5]), TypeError, "env_ids must be integer environment indices, got a tensor of torch.float32."),
    (torch.tensor([True]), TypeError, "env_ids must be integer environment indices, got a tensor of torch.bool."),
    (torch.tensor([1], dtype=torch.uint8), TypeError,
     "env_ids must be integer environment indices, got a tensor of torch.uint8."),
    (np.array([1.0]), TypeError, "env_ids must be integer environment indices, got np.float64(1.0)."),
    (3, TypeError, "env_ids must be None, a slice, a sequence of integers or a 1-D tensor of int32 or int64, got an "
                   "object of type int."),
    (torch.tensor([1], device="meta"), ValueError, "env_ids are on device 'meta', the environment runs on 'cpu'."),
    ([-1], IndexError, "env_ids must name rows 0 to 3, got -1."),
    ([4], IndexError, "env_ids must name rows 0 to 3, got 4."),
    ([2**70], IndexError, f"env_ids must name rows 0 to 3, got {2**70}."),
    (torch.tensor([0, -1]), IndexError, "env_ids must name rows 0 to 3, got -1."),
    (torch.tensor([5, 1]), IndexError, "env_ids must name rows 0 to 3, got 5."),
])
def test_refusals_name_the_argument_and_the_bad_id(ids, kind, message):
    with pytest.raises(kind) as info:
        probe.env_ids(ids, "cpu", 4)
    assert str(info.value) == message


def test_the_argument_is_named_and_an_unknown_count_bounds_only_from_below():
    with pytest.raises(IndexError, match=r"^batch_ids must name rows 0 to 1, got 2\.$"):
        probe.env_ids([2], "cpu", 2, "batch_ids")
    assert probe.env_ids([10**6], "cpu", -1).tolist() == [10**6]
    with pytest.raises(IndexError, match=r"^env_ids must name rows 0 or more, got -2\.$"):
        probe.env_ids([-2], "cpu", -1)


INT64_END = 2**63  # with no row count, the first id refused above: no int64 holds it


@pytest.mark.parametrize("ids, refused", [
    (range(0, 10**19), INT64_END),
    (range(3, 10**19, 5), INT64_END),  # 3 + 5k meets it
    (range(4, 10**19, 5), INT64_END + 1),  # 4 + 5k steps over it
    (range(INT64_END - 1, INT64_END + 5), INT64_END),
    (range(9, 2**70, 2**64), 9 + 2**64),
    (range(10**19, 0, -1), 10**19),  # the first id
    (range(INT64_END, 0, -1), INT64_END),
    (range(5, -10, -3), -1),
    (range(0, -10**19, -1), -1),
    (range(-1, 10**19), -1),
], ids=str)
def test_a_range_checked_against_an_unknown_row_count_names_the_first_id_its_list_is_refused_for(ids, refused):
    with pytest.raises(IndexError) as info:
        probe.env_ids(ids, "cpu", -1)
    assert str(info.value) == f"env_ids must name rows 0 or more, got {refused}."


@pytest.mark.parametrize("ids", [
    range(INT64_END - 1, INT64_END),  # the last id an int64 holds, where start + step is past it
    range(INT64_END - 5, INT64_END, 2),
    range(INT64_END - 1, INT64_END - 10, -4),
    range(0, INT64_END - 1, 2**62),  # two ids, the step twice over past it
    range(10**19, 0), range(-5, -10), range(INT64_END, INT64_END),  # empty
], ids=str)
def test_a_range_of_ids_an_int64_holds_is_its_list_whatever_its_end(ids):
    assert probe.env_ids(ids, "cpu", -1).tolist() == list(ids)


def test_index_form_gives_every_row_for_none_and_the_slice_of_them():
    assert probe.env_index(None, "cpu", 4).tolist() == [0, 1, 2, 3]
    assert probe.env_index(slice(1, 3), "cpu", 4).tolist() == [1, 2]
    assert probe.env_index([], "cpu", 4).dtype == torch.int64


def test_ids_are_read_from_a_copy_that_an_ids_own_conversion_cannot_change():
    """An id's __index__ (a NumPy integer's may be Python code) may empty the caller's list while it is
    checked; the check reads a copy of it. Run apart: reading the emptied list itself would crash the
    interpreter."""
    code = textwrap.dedent("""
        import numpy as np
        import probe
        ids = []
        class Emptying(np.int64):
            def __index__(self):
                ids.clear()
                return 1
        ids.extend([Emptying(0)] + [2] * 100)
        print(probe.env_ids(ids, "cpu", 4).tolist() == [1] + [2] * 100)
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(probe.__file__),
                                                        os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "True"), done.stderr
