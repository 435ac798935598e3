"""tools/setup run twice at once in one clone (tools/test beside tools/main): both succeed, and the stand-ins'
distribution metadata, which a process already running may read at any moment, is there all the while."""
import os
import subprocess
import threading
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("ORVO_BUILD_DIR") or ROOT / "build")


def standin_metadata():
    """Each stand-in's METADATA file and the text it must hold, from its pyproject.toml."""
    expected = {}
    for pyproject in sorted(ROOT.glob("standins/*/pyproject.toml")):
        project = tomllib.loads(pyproject.read_text())["project"]
        name, version = project["name"], project["version"]
        path = pyproject.parent / f"{name}-{version}.dist-info" / "METADATA"
        expected[path] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    return expected


@pytest.mark.skipif(not (BUILD / "CMakeCache.txt").exists(),
                    reason="needs a build already made (the setups then only check it)")
def test_two_setups_at_once_both_succeed_and_the_metadata_is_never_missing():
    expected = standin_metadata()
    assert expected and all(path.read_text() == text for path, text in expected.items())  # the suite ran a setup
    missed, reads, done = [], [0], threading.Event()

    def read_while_setting_up():  # as the version check of a process already running would
        while not done.is_set():
            for path, text in expected.items():
                try:
                    seen = path.read_text()
                except OSError as error:
                    seen = type(error).__name__
                if seen != text:
                    missed.append((path.parent.name, seen))
            reads[0] += 1

    reader = threading.Thread(target=read_while_setting_up)
    reader.start()
    try:
        setups = [subprocess.Popen([str(ROOT / "tools" / "setup")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True) for _ in range(2)]
        results = [(setup.wait(timeout=600), setup.stderr.read()) for setup in setups]
    finally:
        done.set()
        reader.join()
    for returncode, stderr in results:
        assert returncode == 0, stderr[-2000:]
    assert reads[0] > 0 and not missed, missed[:5]
    for path in expected:  # one version of each, nothing left aside
        assert [entry.name for entry in path.parent.parent.iterdir() if ".dist-info" in entry.name] == \
            [path.parent.name]
