"""Engine resolution records, compiled tasks and the engine version check.

Loads before the simulator boots (no simulator layer, no tensor library).
"""

from __future__ import annotations

import importlib.metadata
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any


class UnsupportedEngineVersionError(RuntimeError):
    """The installed platform distribution lies outside the range an engine supports."""


# ---------------------------------------------------------------------------------------------
# Versions (a PEP 440 subset: release, pre, post, dev and local segments)

_VERSION_RE = re.compile(
    r"""^\s*v?
    (?:(?P<epoch>\d+)!)?
    (?P<release>\d+(?:\.\d+)*)
    (?:[-_.]?(?P<pre_l>alpha|a|beta|b|rc|c|preview|pre)[-_.]?(?P<pre_n>\d+)?)?
    (?:-(?P<post_n1>\d+)|[-_.]?(?P<post_l>post|rev|r)[-_.]?(?P<post_n2>\d+)?)?
    (?:[-_.]?(?P<dev_l>dev)[-_.]?(?P<dev_n>\d+)?)?
    (?:\+(?P<local>[a-z0-9]+(?:[-_.][a-z0-9]+)*))?
    \s*$""",
    re.VERBOSE | re.IGNORECASE,
)
_PRE_RANK = {"a": 0, "alpha": 0, "b": 1, "beta": 1, "rc": 2, "c": 2, "pre": 2, "preview": 2}


@dataclass(frozen=True)
class Version:
    epoch: int
    release: tuple[int, ...]
    pre: tuple[int, int] | None
    post: int | None
    dev: int | None
    local: str | None
    text: str

    @classmethod
    def parse(cls, text: str) -> "Version":
        m = _VERSION_RE.match(text)
        if not m:
            raise ValueError(f"invalid version {text!r}")
        pre = None
        if m.group("pre_l"):
            pre = (_PRE_RANK[m.group("pre_l").lower()], int(m.group("pre_n") or 0))
        post = None
        if m.group("post_n1") is not None:
            post = int(m.group("post_n1"))
        elif m.group("post_l"):
            post = int(m.group("post_n2") or 0)
        dev = int(m.group("dev_n") or 0) if m.group("dev_l") else None
        return cls(int(m.group("epoch") or 0), tuple(int(p) for p in m.group("release").split(".")), pre, post, dev, m.group("local"), text.strip())

    @property
    def is_prerelease(self) -> bool:
        return self.pre is not None or self.dev is not None

    def _release(self, width: int) -> tuple[int, ...]:
        return self.release + (0,) * (width - len(self.release))

    def key(self, width: int = 0) -> tuple:
        width = max(width, len(self.release))
        release = self._release(width)
        # Ordering within one release: dev < pre (a < b < rc) < final < post.
        if self.pre is None and self.post is None and self.dev is not None:
            pre_key: tuple = (-1, 0)
        elif self.pre is None:
            pre_key = (3, 0)
        else:
            pre_key = self.pre
        post_key = -1 if self.post is None else self.post
        dev_key = float("inf") if self.dev is None else self.dev
        return (self.epoch, release, pre_key, post_key, dev_key)


def _cmp(a: Version, b: Version) -> int:
    width = max(len(a.release), len(b.release))
    ka, kb = a.key(width), b.key(width)
    return (ka > kb) - (ka < kb)


def _same_release(a: Version, b: Version) -> bool:
    width = max(len(a.release), len(b.release))
    return a.epoch == b.epoch and a._release(width) == b._release(width)


def _clause_ok(version: Version, op: str, target_text: str) -> bool:
    if op == "==" and target_text.endswith(".*"):
        prefix = Version.parse(target_text[:-2])
        return version.epoch == prefix.epoch and version._release(len(prefix.release))[: len(prefix.release)] == prefix.release
    if op == "!=" and target_text.endswith(".*"):
        return not _clause_ok(version, "==", target_text)
    target = Version.parse(target_text)
    plain = Version(version.epoch, version.release, version.pre, version.post, version.dev, None, version.text)
    c = _cmp(plain if target.local is None else version, target)
    if op == "==":
        return c == 0
    if op == "!=":
        return c != 0
    if op == ">=":
        return c >= 0
    if op == "<=":
        return c <= 0
    if op == "<":
        # "<V" excludes pre-releases of V itself unless V is one.
        return c < 0 and not (version.is_prerelease and not target.is_prerelease and _same_release(version, target))
    if op == ">":
        # ">V" excludes post-releases of V unless V is one.
        return c > 0 and not (version.post is not None and target.post is None and _same_release(version, target))
    if op == "~=":
        if len(target.release) < 2:
            raise ValueError(f"'~=' needs at least two release segments, got {target_text!r}")
        upper = target.release[:-2] + (target.release[-2] + 1,)
        return c >= 0 and _cmp(plain, Version(target.epoch, upper, None, None, 0, None, "")) < 0
    raise ValueError(f"unsupported version operator {op!r}")


_CLAUSE_RE = re.compile(r"^\s*(~=|==|!=|<=|>=|<|>)\s*([^\s,]+)\s*$")


def parse_specifier(spec_range: str) -> list[tuple[str, str]]:
    if not isinstance(spec_range, str) or not spec_range.strip():
        raise ValueError(f"a version range is a non-empty text such as '>=0.54,<0.55', got {spec_range!r}")
    clauses = []
    for part in spec_range.split(","):
        m = _CLAUSE_RE.match(part)
        if not m:
            raise ValueError(f"invalid version range clause {part.strip()!r} in {spec_range!r}")
        op, target = m.groups()
        if not target.endswith(".*"):
            Version.parse(target)
        elif op not in ("==", "!="):
            raise ValueError(f"a wildcard version needs '==' or '!=', got {part.strip()!r}")
        clauses.append((op, target))
    return clauses


def version_in_range(version: str, spec_range: str) -> bool:
    """Whether `version` satisfies every clause of `spec_range` (comma-separated, all must hold)."""
    parsed = Version.parse(version)
    return all(_clause_ok(parsed, op, target) for op, target in parse_specifier(spec_range))


def require_supported_version(dist: str, spec_range: str, *, engine: str) -> str:
    """Return the installed version of distribution `dist`; raise when it is outside `spec_range`."""
    clauses = parse_specifier(spec_range)
    try:
        installed = importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        raise UnsupportedEngineVersionError(
            f"Engine {engine!r} requires {dist}{spec_range}, but {dist} is not installed."
        ) from None
    version = Version.parse(installed)
    if not all(_clause_ok(version, op, target) for op, target in clauses):
        raise UnsupportedEngineVersionError(
            f"Engine {engine!r} requires {dist}{spec_range}, but {dist} {installed} is installed."
        )
    return installed


# ---------------------------------------------------------------------------------------------
# Compilation records


class Resolution:
    """What a compilation resolved: engine, task, profile, used extras and provenance."""

    def __init__(
        self,
        *,
        engine: str,
        task_id: str,
        profile: Mapping[str, Any],
        engine_extras_used: Sequence[str],
        strict: bool,
    ):
        if isinstance(engine_extras_used, str):
            raise TypeError("engine_extras_used must be a sequence of key names, not a single text")
        self.engine = engine
        self.task_id = task_id
        self.profile = profile
        self.engine_extras_used = tuple(engine_extras_used)
        self.strict = strict
        self.lifecycle: Any = None
        self.plugin_provenance: tuple[dict[str, Any], ...] = ()

    def capture_plugin_provenance(self, *, asset_ids: Sequence[str]) -> tuple[dict[str, Any], ...]:
        if isinstance(asset_ids, str):
            raise TypeError("asset_ids must be a sequence of asset ids, not a single text")
        provenance = []
        for asset_id in asset_ids:
            if not isinstance(asset_id, str) or not asset_id:
                raise ValueError(f"asset ids must be non-empty texts, got {asset_id!r}")
            provenance.append({"asset_id": asset_id, "engine": self.engine})
        self.plugin_provenance = tuple(provenance)
        return self.plugin_provenance

    def __repr__(self) -> str:
        return f"Resolution(engine={self.engine!r}, task_id={self.task_id!r}, strict={self.strict!r})"


@dataclass(frozen=True, kw_only=True)
class CompiledTask:
    env_cls: type
    env_cfg: Any
    resolution: Resolution
    agent_factory: Callable[[], Any]
    env_factory: Callable[[], Any]

    def make_env(self) -> Any:
        return self.env_factory()

    def make_agent(self) -> Any:
        return self.agent_factory()
