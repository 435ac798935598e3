"""Every extension module exports only its init entry and needs only the C library and the process's unwinder."""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import orvo_engine_isaacsim

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = Path(orvo_engine_isaacsim.__file__).parent
C_LIBRARY = {"libc.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
# The GCC runtime's unwinder, which glibc itself loads to end a thread: a module's frames unwind with the process's one.
UNWINDER = "libgcc_s.so.1"


def _declared():
    text = (ROOT / "CMakeLists.txt").read_text()
    return {(dir_ or "", name) for name, dir_ in
            re.findall(r"^add_extension_module\((\w+)(?:\s+DIR\s+(\S+))?", text, re.M)}


def _built():
    return sorted(PACKAGE.rglob("*.so"))


def test_every_declared_module_is_built():
    built = {(str(p.parent.relative_to(PACKAGE)).replace(".", ""), p.name.split(".")[0]) for p in _built()}
    declared = _declared()
    assert declared and declared <= built  # none found would pass with nothing checked


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs binutils")
@pytest.mark.parametrize("path", _built(), ids=lambda p: p.name.split(".")[0])
def test_module_exports_only_init_and_needs_only_libc_and_the_unwinder(path):
    name = path.name.split(".")[0]
    dynamic = subprocess.run(["readelf", "-d", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert UNWINDER in needed and needed <= C_LIBRARY | {UNWINDER}, needed
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", str(path)], capture_output=True, text=True,
                             check=True).stdout
    exported = {line.split()[-1] for line in symbols.splitlines()
                if re.search(r"\s(GLOBAL|WEAK)\s+DEFAULT\s+\d+\s", line)}
    assert exported == {f"PyInit_{name}"}
    # The personality routine sets the landing pad's registers through the unwinder that runs: no copy of its own.
    imported = {name.split("@")[0] for name in re.findall(r"\sUND\s+(\S+)", symbols)}
    assert "_Unwind_SetGR" in imported
