"""tools/setup run twice at once in one clone (tools/test beside tools/main): both succeed, and the stand-ins'
distribution metadata, which a process already running may read at any moment, is there all the while; its
folders have the usual mode."""
import os
import shutil
import threading
import tomllib
from pathlib import Path

import pytest

from tests.fixtures.processes import run_together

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


needs_build = pytest.mark.skipif(not (BUILD / "CMakeCache.txt").exists(),
                                 reason="needs a build already made (the setups then only check it)")


@needs_build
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
        setups = run_together([[str(ROOT / "tools" / "setup")]] * 2, timeout=600)
    finally:
        done.set()
        reader.join()
    for setup in setups:
        assert setup.returncode == 0, setup.stderr[-2000:]
    assert reads[0] > 0 and not missed, missed[:5]
    for path in expected:  # one version of each, nothing left aside
        assert [entry.name for entry in path.parent.parent.iterdir() if ".dist-info" in entry.name] == \
            [path.parent.name]


@needs_build
def test_metadata_folders_have_the_usual_mode_under_the_callers_umask():
    """Readable by whoever the caller's umask lets read: a folder made now, and one an earlier setup made 0700."""
    folders = [path.parent for path in standin_metadata()]
    shutil.rmtree(folders[0])
    for folder in folders[1:]:
        folder.chmod(0o700)
    setup, = run_together([[str(ROOT / "tools" / "setup")]], timeout=600, umask=0o027)
    assert setup.returncode == 0, setup.stderr[-2000:]
    assert {folder.name: oct(folder.stat().st_mode & 0o777) for folder in folders} == \
        {folder.name: "0o750" for folder in folders}
    assert all(path.read_text() == text for path, text in standin_metadata().items())
