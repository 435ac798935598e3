"""Every C++ source is formatted as .clang-format says (tools/format fixes it)."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CLANG_FORMAT = Path(sys.executable).with_name("clang-format")


def _sources():
    listed = subprocess.run(["git", "ls-files", "--", "*.cpp", "*.hpp", "*.h"], cwd=ROOT, capture_output=True,
                            text=True, check=True).stdout.split()
    return [ROOT / name for name in listed if (ROOT / name).exists()]


@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="needs the repository's file list")
def test_cpp_sources_are_formatted():
    result = subprocess.run([str(CLANG_FORMAT), "--dry-run", "--Werror", "--style=file", *map(str, _sources())],
                            cwd=ROOT, capture_output=True, text=True)
    unformatted = sorted({line.split(":")[0] for line in result.stderr.splitlines() if ": error:" in line})
    assert result.returncode == 0, f"run tools/format; not formatted: {unformatted or result.stderr[:2000]}"
