"""The adapter module, loaded once for these tests, and small fakes of what it calls.

The adapter imports the term registry module at load; an unbuilt or broken term registry fails
these tests (no stand-in registry is swapped in).
"""
import importlib
import sys
import types

import pytest

# What a fresh interpreter (subprocess tests) runs first: nothing beyond the path the test adds.
TERMS_PRELUDE = ""


@pytest.fixture(scope="session")
def adapter():
    return importlib.import_module("orvo_engine_isaacsim.adapter")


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
