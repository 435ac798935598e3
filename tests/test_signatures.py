"""Every public callable of every built module accepts exactly what its inspectable signature says.

Walks the functions and the classes' methods and properties of each extension module found in the
package (modules added later are picked up by themselves), calls each with the signature's own
required arguments (positionally, then by keyword) and with one argument too many, and checks which
calls the callable's own argument binding refuses. The arguments are inert stand-ins, so bodies fail
early on them; only the binding's errors count.
"""
import importlib
import inspect
import os
import re
import sys
from pathlib import Path

import pytest

import orvo_engine_isaacsim

PACKAGE = Path(orvo_engine_isaacsim.__file__).parent
P = inspect.Parameter


def _module_names():
    names = []
    for path in sorted(PACKAGE.rglob("*.so")):
        parts = path.relative_to(PACKAGE).with_name(path.name.split(".")[0]).parts
        names.append(".".join(("orvo_engine_isaacsim",) + parts))
    return names


class _Inert:
    """An argument that refuses to be used, so a body stops at its first use of it."""

    def __getattr__(self, name):
        raise _Touched(name)

    def __call__(self, *args, **kwargs):
        raise _Touched("call")

    def __iter__(self):
        raise _Touched("iter")

    def __bool__(self):
        raise _Touched("bool")

    def __index__(self):
        raise _Touched("index")


class _Touched(Exception):
    pass


def _callables(module):
    """(label, callable) for the module's public functions and its classes' members."""
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            for member, raw in sorted(vars(obj).items()):
                if member.startswith("_") and not (member.startswith("__") and member.endswith("__")):
                    continue
                if isinstance(raw, property):
                    for part, fn in (("fget", raw.fget), ("fset", raw.fset)):
                        if fn is not None:
                            yield f"{name}.{member}.{part}", fn
                elif isinstance(raw, (staticmethod, classmethod)):
                    yield f"{name}.{member}", raw.__func__
                elif (callable(raw) and not inspect.isclass(raw)
                      and getattr(raw, "__module__", None) == module.__name__):
                    yield f"{name}.{member}", raw
        elif callable(obj):
            yield name, obj


def _cases():
    cases = []
    for modname in _module_names():
        module = importlib.import_module(modname)
        for label, fn in _callables(module):
            cases.append(pytest.param(fn, id=f"{modname.rsplit('.', 1)[-1]}.{label}"))
    return cases


def _binding_error(fn, error):
    """True when `error` is the callable's own refusal of its arguments."""
    if not isinstance(error, TypeError):
        return False
    text = str(error)
    if "incompatible function arguments" in text:
        return True
    own = re.escape(getattr(fn, "__qualname__", "")) + r"\(\) "
    return re.match(own + r"(takes|missing|got (an unexpected|multiple|some positional-only))", text) is not None


def _outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except BaseException as error:  # noqa: BLE001 - only the binding's refusal matters here
        return error
    return None


@pytest.fixture(autouse=True)
def _no_process_exit(monkeypatch):
    def refuse(*args, **kwargs):
        raise _Touched("exit")

    monkeypatch.setattr(os, "_exit", refuse)
    monkeypatch.setattr(sys, "exit", refuse)


@pytest.mark.parametrize("fn", _cases())
def test_callable_accepts_what_its_signature_says(fn):
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    required = [p for p in params if p.default is P.empty and p.kind not in (P.VAR_POSITIONAL, P.VAR_KEYWORD)]
    positional = [p for p in required if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    keyword_only = {p.name: _Inert() for p in required if p.kind is P.KEYWORD_ONLY}

    calls = [([_Inert() for _ in positional], dict(keyword_only))]
    by_keyword = [p for p in positional if p.kind is P.POSITIONAL_OR_KEYWORD]
    if by_keyword:
        first_keyword = positional.index(by_keyword[0])
        calls.append(([_Inert() for _ in positional[:first_keyword]],
                      {**{p.name: _Inert() for p in positional[first_keyword:]}, **keyword_only}))
    for args, kwargs in calls:
        error = _outcome(fn, args, kwargs)
        assert not _binding_error(fn, error), f"{sig} refused {len(args)} positional, {sorted(kwargs)}: {error}"

    kinds = {p.kind for p in params}
    if P.VAR_POSITIONAL not in kinds:
        every = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
        error = _outcome(fn, [_Inert() for _ in range(len(every) + 1)], dict(keyword_only))
        assert _binding_error(fn, error), f"{sig} took one positional argument too many ({error!r})"
    if P.VAR_KEYWORD not in kinds:
        error = _outcome(fn, [_Inert() for _ in positional], {**keyword_only, "orvo_unexpected": _Inert()})
        assert _binding_error(fn, error), f"{sig} took an unexpected keyword ({error!r})"
