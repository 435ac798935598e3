"""The adapter module, loaded once for these tests, and small fakes of what it calls.

The adapter imports the term registry module at load. Until that module is built, it loads
against an empty registry of the framework's type, injected only for that import.
"""
import importlib
import importlib.util
import sys
import types

import pytest

TERMS_MODULE = "orvo_engine_isaacsim.terms"

# The same injection for a fresh interpreter (subprocess tests).
TERMS_PRELUDE = f"""
import importlib.util as _util, sys as _sys, types as _types
_spec = _util.find_spec({TERMS_MODULE!r})
if not str(getattr(_spec, "origin", None) or "").endswith(".so"):
    from orvo_engine.registry import TermRegistry as _TermRegistry
    _terms = _types.ModuleType({TERMS_MODULE!r})
    _terms.TERMS = _TermRegistry("isaacsim")
    _sys.modules[{TERMS_MODULE!r}] = _terms
"""


def _built(name):
    # A source folder of the same name without its built module is found as a namespace package.
    spec = importlib.util.find_spec(name)
    return spec is not None and str(spec.origin or "").endswith(".so")


@pytest.fixture(scope="session")
def adapter():
    if not _built("orvo_engine_isaacsim.adapter"):
        pytest.skip("the adapter module is not built")
    if "orvo_engine_isaacsim.adapter" in sys.modules or _built(TERMS_MODULE):
        return importlib.import_module("orvo_engine_isaacsim.adapter")
    from orvo_engine.registry import TermRegistry

    fake = types.ModuleType(TERMS_MODULE)
    fake.TERMS = TermRegistry("isaacsim")
    sys.modules[TERMS_MODULE] = fake
    try:
        return importlib.import_module("orvo_engine_isaacsim.adapter")
    finally:
        # Other tests must not see the fake.
        del sys.modules[TERMS_MODULE]


@pytest.fixture
def Adapter(adapter):
    return adapter.IsaacSimAdapter


class Log:
    """One ordered record of calls across several fakes."""

    def __init__(self):
        self.calls = []

    def fn(self, name, result=None, error=None):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if error is not None:
                raise error
            return result

        return call


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def fake_module(monkeypatch):
    """Put a module made of `attrs` into sys.modules under `name` for this test."""

    def make(name, **attrs):
        module = types.ModuleType(name)
        for key, value in attrs.items():
            setattr(module, key, value)
        monkeypatch.setitem(sys.modules, name, module)
        return module

    return make
