"""The framework's engine version check against installed distribution metadata."""
import importlib.metadata

import pytest

from orvo_engine.base import UnsupportedEngineVersionError, require_supported_version, version_in_range


def test_installed_isaaclab_is_accepted_and_its_version_returned():
    assert require_supported_version("isaaclab", ">=0.54,<0.55", engine="isaacsim") == importlib.metadata.version("isaaclab")


@pytest.mark.parametrize("spec_range", [">=0.55", "<0.54", ">=0.53,<0.54", "==0.54.1", "!=0.54.0"])
def test_a_range_that_excludes_the_installed_version_raises(spec_range):
    with pytest.raises(UnsupportedEngineVersionError, match=r"Engine 'isaacsim' requires isaaclab.*0\.54\.0 is installed"):
        require_supported_version("isaaclab", spec_range, engine="isaacsim")


def test_a_missing_distribution_raises_the_same_error():
    with pytest.raises(UnsupportedEngineVersionError, match="not installed"):
        require_supported_version("no-such-distribution-xyz", ">=1", engine="isaacsim")


@pytest.mark.parametrize(
    "version, spec_range, expected",
    [
        ("0.54.0", ">=0.54,<0.55", True),
        ("0.54.9.post2", ">=0.54,<0.55", True),
        ("0.55.0", ">=0.54,<0.55", False),
        ("0.53.99", ">=0.54,<0.55", False),
        ("0.55.0rc1", ">=0.54,<0.55", False),  # "<V" excludes pre-releases of V
        ("0.55.0.dev3", "<0.55", False),
        ("0.54.0rc1", "<0.55", True),
        ("0.54", "==0.54.0", True),  # missing release segments are zeros
        ("1.0.post1", ">1.0", False),  # ">V" excludes post-releases of V
        ("1.0.post1", ">=1.0", True),
        ("1.0a2", ">1.0a1", True),
        ("1.0.dev1", ">=1.0a1", False),  # dev < pre < final
        ("1.4.7", "~=1.4.2", True),
        ("1.5.0", "~=1.4.2", False),
        ("0.54.3", "==0.54.*", True),
        ("0.55.0", "==0.54.*", False),
        ("1.0+cpu", "==1.0", True),
    ],
)
def test_range_semantics(version, spec_range, expected):
    assert version_in_range(version, spec_range) is expected


@pytest.mark.parametrize("bad", ["", "0.54", ">=", ">=0.54;<0.55", "=>0.54", ">=abc", ">=0.54.*"])
def test_malformed_ranges_are_refused_before_any_lookup(bad):
    with pytest.raises(ValueError):
        require_supported_version("isaaclab", bad, engine="isaacsim")
