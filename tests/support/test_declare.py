"""Declared callables: one header gives binding, errors, signature and annotations, as a `def` would."""
import abc
import gc
import inspect
import pickle
import typing
import weakref

import pytest
import torch

import probe


# Python twins of the probe's declared functions: the same header, so every
# call must bind (or fail, with the same text) exactly as the interpreter does.
def pair(a, b=None):
    return (a, b)


def full(a, /, b, c=2, *args, d, e: int = 5, **kwargs) -> tuple:
    return (a, b, c, args, d, e, kwargs)


def no_params():
    return 1


def posonly(a, b, /, c):
    return None


def _outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize("name, args, kwargs", [
    ("pair", (1,), {}), ("pair", (), {"a": 1, "b": 2}), ("pair", (), {}), ("pair", (1, 2, 3), {}),
    ("pair", (1,), {"c": 2}), ("pair", (1,), {"a": 2}), ("pair", (1, 2), {"b": 3}),
    ("full", (1, 2), {"d": 4}), ("full", (1, 2, 3, 4, 5), {"d": 6, "z": 7}), ("full", (), {"a": 1, "b": 2, "d": 3}),
    ("full", (1,), {}), ("full", (1, 2), {}), ("full", (1, 2, 3), {"c": 4, "d": 5}),
    ("no_params", (), {}), ("no_params", (1,), {}), ("no_params", (1, 2), {}), ("no_params", (), {"x": 1}),
    ("posonly", (), {"a": 1, "b": 2, "c": 3}), ("posonly", (1, 2), {"c": 3}), ("posonly", (1,), {"b": 2, "c": 3}),
])
def test_binding_and_errors_match_the_interpreter(name, args, kwargs):
    assert _outcome(getattr(probe, name), args, kwargs) == _outcome(globals()[name], args, kwargs)


def scaled(x, factor=10, *, bias=0):
    return x * factor + bias


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3), {"bias": 1}), ((1, 2, 3), {}), ((), {"bias": 1}), ((1,), {"x": 2}), ((1,), {"bias": 1, "y": 2}),
])
def test_keyword_only_without_star_args_binds_as_the_interpreter(args, kwargs):
    # Too many positional arguments are counted with the keyword-only ones given, as the interpreter words it.
    ours = _outcome(probe.per_call(10), args, kwargs)
    assert ours[0] == "TypeError" and ours[1].startswith("per_call.<locals>.scaled()")
    assert ours[1].replace("per_call.<locals>.", "", 1) == _outcome(scaled, args, kwargs)[1]


def test_error_texts_of_methods_name_the_class():
    with pytest.raises(TypeError, match=r"^Declared.smeth\(\) got some positional-only arguments passed as keyword arguments: 'a'$"):
        probe.make_declared_class(abc.ABC).smeth(a=1)  # declared positional-only, no **kwargs
    with pytest.raises(TypeError, match=r"^pair\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        probe.pair(1, 2, 3)


def test_keyword_name_that_cannot_be_encoded_is_refused_not_fatal():
    with pytest.raises(TypeError, match=r"^pair\(\) got an unexpected keyword argument '\\udc80'$"):
        probe.pair(1, **{"\udc80": 1})
    assert probe.full(1, 2, d=3, **{"\udc80": 4})[-1] == {"\udc80": 4}


@pytest.mark.parametrize("args, kwargs, expected", [
    ((3,), {}, "x:3:1.500000"),
    ((3, 2), {"name": "y", "flag": 1}, "y:3:2.000000:on"),
])
def test_typed_parameters_convert(args, kwargs, expected):
    assert probe.typed(*args, **kwargs) == expected


def test_typed_parameter_refuses_with_the_declared_name():
    with pytest.raises(TypeError, match=r"^typed\(\) argument 'n' must be int, not str$"):
        probe.typed("3")


def test_signature_and_annotations_come_from_the_header():
    assert str(inspect.signature(probe.full)) == "(a, /, b, c=2, *args, d, e: int = 5, **kwargs) -> tuple"
    assert probe.full.__annotations__ == {"e": int, "return": tuple}
    assert probe.pair.__doc__ == "Return both." and probe.pair.__annotations__ == {}
    sig = inspect.signature(probe.dotted)  # module names in defaults and annotations are imported
    assert sig.parameters["dtype"].default is torch.float64 and sig.parameters["kind"].annotation is torch.Tensor
    assert probe.dotted() is torch.float64
    import collections.abc
    import typing

    nested = inspect.signature(probe.nested)  # names after the first of a dotted path are attributes
    assert nested.parameters["values"].annotation == collections.abc.Mapping[str, typing.Any]
    assert nested.return_annotation is str
    assert pickle.loads(pickle.dumps(probe.pair)) is probe.pair


def test_declared_class_members():
    class Base(abc.ABC):
        def __init__(self):
            self.base_ran = True

    cls = probe.make_declared_class(Base, 3.0)
    assert cls.__abstractmethods__ == frozenset({"todo"})

    class Sub(cls):
        def todo(self):
            return None

    obj = Sub(2)
    assert obj.base_ran and obj.scaled() == 6.0 and obj.scaled(0.5, offset=1) == 2.0
    assert str(inspect.signature(cls.scaled)) == "(self, factor: float = 3.0, *, offset=0) -> float"
    assert str(inspect.signature(obj.scaled)) == "(factor: float = 3.0, *, offset=0) -> float"
    assert (cls.scaled.__qualname__, cls.scaled.__doc__) == ("Declared.scaled", "Scale x.")
    assert obj.double == 4 and cls.double.__doc__ == "Twice x."
    assert inspect.signature(cls.double.fget).return_annotation is int
    obj.value = 7
    assert (obj.value, obj.x, cls.value.__doc__) == (7, 7, "The value.")
    assert Sub.smeth(4) == 4 and obj.cmeth() is Sub
    with pytest.raises(TypeError, match=r"^Declared.scaled\(\) takes from 1 to 2 positional arguments but 3 were"):
        obj.scaled(1, 2)
    with pytest.raises(TypeError, match=r"^Declared.__init__\(\) missing 1 required positional argument: 'x'$"):
        Sub()


def test_function_made_per_call_takes_its_scope():
    fn = probe.per_call(10)
    assert fn(2) == 20 and fn(2, 1, bias=3) == 5
    assert str(inspect.signature(fn)) == "(x, factor=10, *, bias: Any = 0)"
    assert fn.__annotations__ == {"bias": typing.Any} and fn.__qualname__ == "per_call.<locals>.scaled"


@pytest.mark.parametrize("kind, error, text", [("value", ValueError, "bad value"), ("cpp", IndexError, "far away")])
def test_body_exceptions_reach_python(kind, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        probe.raises(kind)


def test_native_function_cannot_be_made_empty():
    with pytest.raises(TypeError, match="cannot create"):
        type(probe.pair)()
    with pytest.raises(TypeError, match="cannot create"):
        type(probe.picklable)()


def test_classes_made_per_call_leave_nothing_behind():
    def live_weakrefs():
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o) is weakref.ReferenceType)

    for _ in range(3):  # warm up caches
        probe.make_declared_class(abc.ABC, 1.0)
    before = live_weakrefs()
    refs = [weakref.ref(probe.make_declared_class(abc.ABC, 1.0)) for _ in range(200)]
    assert all(r() is None for r in refs) or gc.collect() >= 0 and all(r() is None for r in refs)
    del refs
    assert live_weakrefs() - before < 20
