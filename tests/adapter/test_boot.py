"""Launch options, boot and process end."""
import argparse
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from tests.adapter.conftest import TERMS_PRELUDE

ROOT = Path(__file__).resolve().parents[2]


class Switches:
    """A stand-in for one torch.backends namespace that logs every assignment."""

    def __init__(self, log, prefix, **children):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_prefix", prefix)
        for key, value in children.items():
            object.__setattr__(self, key, value)

    def __setattr__(self, key, value):
        self._log.calls.append(("set", f"{self._prefix}.{key}", value))
        object.__setattr__(self, key, value)


@pytest.fixture
def fake_platform(log, fake_module):
    """isaaclab.app with a logging launcher, and a torch whose backend switches log their setting."""

    class AppLauncher:
        def __init__(self, *args, **kwargs):
            log.calls.append(("launch", args, kwargs))
            self.app = SimpleNamespace(kind="app")

        @staticmethod
        def add_app_launcher_args(*args, **kwargs):
            log.calls.append(("add_args", args, kwargs))
            return "ignored"

    fake_module("isaaclab.app", AppLauncher=AppLauncher)
    backends = SimpleNamespace(
        cuda=SimpleNamespace(matmul=Switches(log, "cuda.matmul")),
        cudnn=Switches(log, "cudnn"),
    )
    fake_module("torch", backends=backends)
    return AppLauncher


def test_add_cli_args_hands_the_parser_to_the_launcher(Adapter, fake_platform, log):
    parser = object()
    assert Adapter.add_cli_args(parser) is None
    assert log.calls == [("add_args", (parser,), {})]


def test_add_cli_args_adds_the_stand_in_launch_options(Adapter):
    parser = argparse.ArgumentParser()
    Adapter.add_cli_args(parser=parser)
    assert parser.parse_args(["--headless"]).headless is True


def test_bootstrap_order_and_arguments(adapter, Adapter, fake_platform, log, monkeypatch):
    monkeypatch.setattr(adapter, "require_supported_version", log.fn("version", result="0.54.0"))
    args = argparse.Namespace(headless=True)
    app = Adapter.bootstrap(args)
    assert app.kind == "app"  # the launcher's application, not the launcher
    assert not isinstance(app, fake_platform)
    assert log.calls == [
        ("version", ("isaaclab", ">=0.54,<0.55"), {"engine": "isaacsim"}),
        ("launch", (args,), {}),
        ("set", "cuda.matmul.allow_tf32", True),
        ("set", "cudnn.allow_tf32", True),
        ("set", "cudnn.deterministic", False),
        ("set", "cudnn.benchmark", False),
    ]


def test_bootstrap_reads_range_and_engine_from_the_class(adapter, Adapter, fake_platform, log, monkeypatch):
    monkeypatch.setattr(adapter, "require_supported_version", log.fn("version"))
    monkeypatch.setattr(Adapter, "SUPPORTED_VERSIONS", ">=1,<2")
    monkeypatch.setattr(Adapter, "name", "other")
    Adapter().bootstrap(args=None)
    assert log.calls[0] == ("version", ("isaaclab", ">=1,<2"), {"engine": "other"})


@pytest.mark.parametrize("failing", ["version", "launch"])
def test_bootstrap_failure_stops_before_later_steps(adapter, Adapter, fake_platform, log, monkeypatch, failing):
    error = RuntimeError(f"{failing} failed")
    monkeypatch.setattr(adapter, "require_supported_version",
                        log.fn("version", error=error if failing == "version" else None))
    if failing == "launch":
        def broken(*args, **kwargs):
            log.calls.append(("launch", args, kwargs))
            raise error
        monkeypatch.setattr(fake_platform, "__init__", broken)
    with pytest.raises(RuntimeError) as info:
        Adapter.bootstrap(argparse.Namespace())
    assert info.value is error
    names = [c[0] for c in log.calls]
    assert names == (["version"] if failing == "version" else ["version", "launch"])


@pytest.fixture
def torch_switches():
    """The real torch switches, set opposite to what boot wants and restored afterwards."""
    torch = pytest.importorskip("torch")
    b = torch.backends
    # (monkeypatch cannot restore these: the backends serve them through __getattr__.)
    switches = [(b.cuda.matmul, "allow_tf32", False), (b.cudnn, "allow_tf32", False),
                (b.cudnn, "deterministic", True), (b.cudnn, "benchmark", True)]
    saved = [(obj, name, getattr(obj, name)) for obj, name, _ in switches]
    for obj, name, value in switches:
        setattr(obj, name, value)
    yield b
    for obj, name, value in saved:
        setattr(obj, name, value)


def test_bootstrap_with_the_stand_in_platform(Adapter, torch_switches):
    from isaaclab.app import AppLauncher

    parser = argparse.ArgumentParser()
    Adapter.add_cli_args(parser)
    app = Adapter.bootstrap(parser.parse_args(["--headless"]))
    assert app.is_running() and not isinstance(app, AppLauncher)
    b = torch_switches
    assert (b.cuda.matmul.allow_tf32, b.cudnn.allow_tf32, b.cudnn.deterministic, b.cudnn.benchmark) == (
        True, True, False, False)


def test_bootstrap_refuses_an_unsupported_isaaclab(Adapter, torch_switches, monkeypatch):
    from orvo_engine.base import UnsupportedEngineVersionError
    import isaaclab.app

    launched = []
    monkeypatch.setattr(isaaclab.app.AppLauncher, "__init__", lambda self, *a: launched.append(a))
    monkeypatch.setattr(Adapter, "SUPPORTED_VERSIONS", ">=0.55,<0.56")
    with pytest.raises(UnsupportedEngineVersionError, match="isaaclab>=0.55,<0.56"):
        Adapter.bootstrap(argparse.Namespace())
    assert launched == []
    assert torch_switches.cudnn.deterministic is True and torch_switches.cudnn.benchmark is True


# --- process end (each case in its own interpreter: the call ends the process) ---------------

_END = """
import atexit, sys
atexit.register(lambda: print("EXIT HANDLER RAN", flush=True))
import orvo_engine_isaacsim.adapter as m
{setup}
print("buffered out")          # stdout is a pipe here, so this stays buffered
sys.stderr.write("buffered err\\n")
try:
    m.IsaacSimAdapter.finalize_process({code})
except BaseException as exc:
    flushed = getattr(sys.stderr, "flushed", None)
    sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    print(f"RAISED {{type(exc).__name__}}: {{exc}} stderr_flushed={{flushed}}", flush=True)
    raise SystemExit(99)
print("AFTER FINALIZE")
"""


def _run_end(code, setup=""):
    script = f"import sys; sys.path.insert(0, {str(ROOT)!r})\n" + TERMS_PRELUDE + _END.format(code=code, setup=setup)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)


@pytest.mark.usefixtures("adapter")
@pytest.mark.parametrize("code", [3, 0])
def test_finalize_process_flushes_and_exits_at_once(code):
    out = _run_end(code)
    assert out.returncode == code
    # Both buffered lines arrive; neither the exit handler nor the code after the call runs.
    assert out.stdout == "buffered out\n"
    assert out.stderr == "buffered err\n"


_FAILING_STREAMS = """
class Stream:
    def __init__(self, fail):
        self.fail, self.flushed = fail, False
    def write(self, text):
        return len(text)
    def flush(self):
        if self.fail:
            raise OSError("{which} flush failed")
        self.flushed = True
sys.stdout = Stream({which!r} == "stdout")
sys.stderr = Stream({which!r} == "stderr")
"""


@pytest.mark.usefixtures("adapter")
@pytest.mark.parametrize("which", ["stdout", "stderr"])
def test_finalize_process_flush_error_propagates_and_does_not_exit(which):
    out = _run_end(3, setup=_FAILING_STREAMS.format(which=which))
    # The error reached the caller and the process went on: normal shutdown runs the exit handler.
    # stdout is flushed first, so a failing stdout leaves stderr unflushed.
    assert out.returncode == 99
    assert out.stdout.splitlines() == [f"RAISED OSError: {which} flush failed stderr_flushed=False",
                                       "EXIT HANDLER RAN"]
