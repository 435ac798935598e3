"""The shared Python primitives: unpacking, truth, equality, fast calls and the clean-up guards."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import probe


def _python_unpack(value):
    a, b = value
    return (a, b)


@pytest.mark.parametrize("value", [(1, 2), [1], (1, 2, 3), 5, iter([1, 2]), "ab", None])
def test_unpack_matches_the_interpreter(value):
    def outcome(fn, v):
        try:
            return fn(v)
        except (TypeError, ValueError) as e:
            return type(e), str(e)

    again = iter([1, 2]) if not isinstance(value, (tuple, list, int, str, type(None))) else value
    assert outcome(probe.unpack2, value) == outcome(_python_unpack, again)


def test_value_equality_asks_the_left_side_even_of_one_object():
    nan = float("nan")
    assert probe.equals(nan, nan) is True          # as `in` and container comparison count it
    assert probe.value_equals(nan, nan) is False   # as `nan == nan` reads
    assert probe.value_equals(1, 1.0) is True and probe.value_equals("a", "b") is False
    with pytest.raises(ValueError, match="ambiguous"):
        probe.value_equals(np.array([1, 2]), np.array([1, 2]))


def test_truth_and_equality_propagate_errors():
    assert probe.truth([1]) is True and probe.truth(0) is False
    assert probe.equals(1, 1.0) is True and probe.equals("a", "b") is False
    with pytest.raises(ValueError, match="ambiguous"):
        probe.truth(np.array([1, 2]))
    with pytest.raises(ValueError, match="ambiguous"):
        probe.equals(np.array([1, 2]), np.array([1, 2]))


class _Attrs:
    present = 1

    @property
    def failing(self):
        raise ValueError("broken property")

    @property
    def absent_inside(self):
        raise AttributeError("absent_inside")


class _Fallback:
    def __getattr__(self, name):
        if name == "made":
            return 7
        raise AttributeError(name)


@pytest.mark.parametrize("obj, name, outcome", [
    (_Attrs(), "present", (True, 1)),
    (_Attrs(), "missing", (False, None)),
    (_Attrs(), "absent_inside", (False, None)),
    (_Fallback(), "made", (True, 7)),
    (_Fallback(), "other", (False, None)),
    (object(), "missing", (False, None)),
    (3, "real", (True, 3)),
])
def test_optional_attributes_tell_absence_only_from_attribute_errors(obj, name, outcome):
    assert probe.optional_attr(obj, name) == outcome


def test_optional_attributes_pass_other_errors_through():
    with pytest.raises(ValueError, match="broken property"):
        probe.optional_attr(_Attrs(), "failing")
    with pytest.raises(TypeError, match="must be string"):
        probe.optional_attr(_Attrs(), 5)


@pytest.mark.parametrize("ids, full", [
    (slice(None), True), (slice(None, None, None), True), (slice(0, None), False), (slice(None, 3), False),
    (np.array([0, 1]), False), ([0, 1], False), (None, False),
])
def test_full_slice_is_told_without_asking_other_objects(ids, full):
    assert probe.full_slice_given(ids) is full


def test_fast_calls():
    def fn(a, b=0):
        return a + b

    assert probe.call_fast(fn, 1, 2) == (1, 3)
    assert probe.call_method_fast([3, 1], 2) == [1, 2, 3]
    assert probe.call_listed(fn, 1, b=5) == 6 and probe.call_listed(fn, 1, 2) == 3
    with pytest.raises(SystemError, match="more keyword names than arguments"):
        probe.call_overlong(fn)


def test_cleanup_keeps_the_original_as_context():
    def body():
        raise KeyError("original")

    def failing_cleanup():
        raise RuntimeError("cleanup")

    ran = []
    with pytest.raises(KeyError):
        probe.on_error(body, lambda: ran.append(1))
    assert ran == [1]
    with pytest.raises(RuntimeError, match="cleanup") as info:
        probe.on_error(body, failing_cleanup)
    assert isinstance(info.value.__context__, KeyError)
    assert probe.on_error(lambda: 5, failing_cleanup) == 5


def test_cleanup_that_fails_while_handling_its_own_error_keeps_the_whole_chain():
    # As in Python: the clean-up's last error, then the one it was handling, then the body's.
    def body():
        raise ValueError("body")

    def nested_cleanup():
        try:
            raise RuntimeError("inner")
        except RuntimeError:
            raise KeyError("outer")

    with pytest.raises(KeyError) as info:
        probe.on_error(body, nested_cleanup)
    inner = info.value.__context__
    assert isinstance(inner, RuntimeError) and isinstance(inner.__context__, ValueError)
    assert inner.__context__.__context__ is None


class _Manager:
    def __init__(self, suppress=False, fail_exit=False):
        self.suppress, self.fail_exit, self.exits = suppress, fail_exit, []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits.append(exc[0])
        if self.fail_exit:
            raise RuntimeError("exit failed")
        return self.suppress


def test_with_passes_the_exception_to_exit():
    m = _Manager()
    assert probe.within(m, lambda: 3) == (True, 3) and m.exits == [None]

    def body():
        raise KeyError("inside")

    m = _Manager()
    with pytest.raises(KeyError):
        probe.within(m, body)
    assert m.exits == [KeyError]
    assert probe.within(_Manager(suppress=True), body) == (False, None)
    with pytest.raises(RuntimeError, match="exit failed") as info:
        probe.within(_Manager(fail_exit=True), body)
    assert isinstance(info.value.__context__, KeyError)


ENDED_THREADS_SCRIPT = """
import sys, threading, time

sys.path.insert(0, sys.argv[1])
import probe

# Everything the threads hand the guards lives as long as the program: the interpreter clears an ended thread's
# Python frames itself as it finalizes.
entered = []

def entering(then):
    # A callable that tells it was reached, then runs then().
    event = threading.Event()
    entered.append(event)

    def reached(*args):
        event.set()
        return then()

    return reached

def forever():
    while True:
        time.sleep(0.01)

def fail():
    raise ValueError("the body failed")

class Manager:
    def __init__(self, exit):
        self.exit = exit

    def __enter__(self):
        return self

    def __exit__(self, *info):
        return self.exit()

IN_CLEAN_UP = entering(forever)
EXITS_SLOWLY = Manager(entering(forever))
PLAIN = Manager(lambda: None)
IN_BODY = entering(forever)

def in_clean_up():  # the body's error held
    probe.on_error(fail, IN_CLEAN_UP)

def in_exit():  # the body's error held
    probe.within(EXITS_SLOWLY, fail)

def in_body():
    probe.within(PLAIN, IN_BODY)

def refused():  # calls in again and again
    while True:
        try:
            probe.no_params()
        except RuntimeError as error:
            print(error, flush=True)
            return

for call in [in_clean_up, in_exit, in_body, refused]:
    threading.Thread(target=call, daemon=True).start()
for event in entered:
    event.wait()
"""


def test_threads_the_interpreter_ends_inside_the_guards_end_with_the_program(tmp_path):
    # The program returns while daemon threads are inside the guards, running Python: the exit waits a few seconds
    # for those calls, refuses new ones, and the interpreter then ends the threads where they are, each parked at the
    # first frame of the package that its unwinding reaches. The program ends as any other does, without an abort.
    done = subprocess.run([sys.executable, "-c", ENDED_THREADS_SCRIPT, str(Path(probe.__file__).parent)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (
        0, "no_params() was called on a thread that the interpreter ends as the program exits, and is not run.\n"
    ), done.stderr


@pytest.mark.parametrize("prefix", ["", "get_"])
def test_a_name_table_comes_back_as_interned_texts_in_order(prefix):
    names = probe.interned_table(prefix)
    assert names == (prefix + "masses", prefix + "coms")
    assert all(name is sys.intern(prefix + text) for name, text in zip(names, ("masses", "coms")))


def test_arrays_convert_as_numpy_does_and_name_what_cannot():
    values = np.arange(6, dtype=np.float64).reshape(2, 3)
    assert probe.float_array(values, "x") is values
    assert np.array_equal(probe.float_array([[1, 2]], "x"), np.array([[1.0, 2.0]]))
    for value, kind in ((["a", "b"], ValueError), (object(), TypeError)):
        with pytest.raises(kind, match=r"^mesh\.angles cannot be read as an array of float64: ") as caught:
            probe.float_array(value, "mesh.angles")
        assert type(caught.value.__cause__) is kind  # NumPy's own error, kept as the cause
