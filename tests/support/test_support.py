"""The shared C++ layer: classes made at run time, inspectable callables, imports, errors."""
import abc
import inspect
import pickle
from pathlib import Path

import pytest

import probe


class _Base(abc.ABC):
    def __init__(self):
        self.base_ran = True


@pytest.fixture(scope="module")
def made():
    return probe.make_class(_Base, "Probe")


def test_made_class_uses_base_metaclass_and_names(made):
    assert type(made) is abc.ABCMeta
    assert (made.__module__, made.__qualname__, made.__name__) == ("probe", "Probe", "Probe")
    assert made.__abstractmethods__ == frozenset({"todo"})
    assert made.__annotations__ == {"x": int}
    with pytest.raises(TypeError, match="abstract"):
        made(1)


def test_made_class_members_behave_like_python(made):
    class Sub(made):
        def todo(self):
            return "done"

    obj = Sub(3)
    assert obj.base_ran and obj.x == 3           # __init__ with super() reached the base
    assert obj.add(4) == 7 and obj.double == 6
    obj.value = 10
    assert obj.x == 10
    assert obj.smeth(5) == 5 and obj.cmeth() is Sub and Sub.CONST == 7
    assert obj.kw(1, flag=2) == ((1,), {"flag": 2})
    assert obj.kwargs_ok(b=3, a=1) == (1, 3) and obj.kwargs_ok(1) == (1, 2)
    assert made.add.__qualname__ == "Probe.add" and made.add.__module__ == "probe"


def test_snapshot_roles_are_the_class_attribute_the_framework_reads(made):
    assert made.snapshot_roles == {"x": "lazy", "log": "log", "memo": "cache"}
    assert "snapshot_roles" in vars(made)


def test_made_class_per_call_is_a_new_class():
    a, b = probe.make_class(_Base, "f.<locals>.P"), probe.make_class(_Base, "f.<locals>.P")
    assert a is not b and a.__qualname__ == "f.<locals>.P"


@pytest.mark.parametrize("target, expected", [
    (lambda C: C.add, "(self, y)"),
    (lambda C: C.__init__, "(self, x)"),
    (lambda C: C.kw, "(self, *args, flag=False, **kwargs)"),
    (lambda C: probe.native(), "(a, b=None)"),
    (lambda C: probe.make_class, "(base, qualname)"),
])
def test_signatures_are_inspectable(made, target, expected):
    assert str(inspect.signature(target(made))) == expected


def test_bound_method_signature_drops_self(made):
    class Sub(made):
        def todo(self):
            return None

    assert str(inspect.signature(Sub(1).add)) == "(y)"


def test_native_function_carries_attributes_and_pickles():
    fn = probe.native()
    fn.orvo_engine_api = ">=0.1,<0.2"
    assert fn.orvo_engine_api == ">=0.1,<0.2" and fn(1, 2) == (1, 2)
    fn.__signature__ = inspect.Signature([inspect.Parameter("z", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    assert str(inspect.signature(fn)) == "(z)"
    assert fn.__doc__ == "Return both."
    assert pickle.loads(pickle.dumps(probe.picklable)) is probe.picklable


@pytest.mark.parametrize("qualname, name, shown", [
    ("Outer.f", "f", "<function Outer.f at "), ([1, 2], "f", "<function f at "), (5, None, "<function at ")])
def test_native_function_repr_survives_rebound_names(qualname, name, shown):
    fn = probe.native()
    fn.__qualname__, fn.__name__ = qualname, name
    assert repr(fn).startswith(shown)


def test_module_function_takes_keywords_when_declared():
    assert probe.keywords(b=2, a=1) == (1, 2) and probe.keywords(1) == (1, None)


def test_import_from_raises_the_hosts_import_error():
    with pytest.raises(ImportError) as ours:
        probe.import_from("os", "no_such_name")
    try:
        from os import no_such_name  # noqa: F401
    except ImportError as theirs:
        assert str(ours.value) == str(theirs) and ours.value.name == "os"
    assert probe.import_from("os", "path") is __import__("os").path


def test_getattr_or_absorbs_only_attribute_error():
    class Obj:
        @property
        def broken(self):
            raise KeyError("inner")

    assert probe.getattr_or(Obj(), "missing", 5) == 5
    with pytest.raises(KeyError):
        probe.getattr_or(Obj(), "broken", 5)


def test_errors_and_text(capsys):
    with pytest.raises(LookupError, match="^msg here$"):
        probe.raise_platform("builtins", "LookupError", "msg here")
    assert probe.quoted("a'b") == repr("a'b")
    # Lone surrogates have no UTF-8 form: their escapes stand in, never a failed conversion.
    assert probe.text("walk\udcff.npz") == "walk\\udcff.npz"

    class Odd:
        def __repr__(self):
            return "odd\ud800"

    assert probe.quoted(Odd()) == "odd\\ud800"
    probe.say("hello")
    assert capsys.readouterr().out == "hello\n"


@pytest.mark.parametrize("value, text", [
    pytest.param(10**5000, "an integer of 5001 digits", id="5001-digits"),
    pytest.param(-(10**4300), "a negative integer of 4301 digits", id="negative"),
    pytest.param(10**4300 - 1, str(10**4300 - 1), id="as-many-as-written"),
])
def test_an_integer_too_long_to_write_in_decimal_is_named_by_its_length(value, text):
    """Messages name sizes and ids with these: never the interpreter's digit-limit error instead."""
    assert probe.text(value) == text and probe.quoted(value) == text


def test_an_integers_own_failing_text_is_not_replaced():
    class Loud(int):
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="^no text$"):
        probe.text(Loud(10**5000))


def test_equal_module_names_in_two_subpackages_build_and_import_apart():
    import nested.left.twin as left
    import nested.right.twin as right

    assert (left.side(), right.side()) == ("left", "right")
    assert (left.__name__, right.__name__) == ("nested.left.twin", "nested.right.twin")
    for mod, side in ((left, "left"), (right, "right")):
        assert Path(mod.__file__).parent == Path(__file__).parent / "nested" / side
        assert (Path(mod.__file__).parent / "__init__.py").exists()
