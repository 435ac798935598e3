"""Stage utilities: the current stage, prim-path matching and the spawning of one configuration at every
prim a path pattern names.

Choices where the platform leaves behaviour open:

* The stage belongs to the simulation context (one new in-memory stage per context). Without a context
  there is no stage, and ``get_current_stage`` raises a runtime error rather than inventing one.
* In a prim-path pattern every component between "/" is a regular expression that must match a whole prim
  name; matching walks the stage level by level, so the paths come back in the stage's child order.
* ``get_all_matching_child_prims`` returns the prims *below* the given prim (not the prim itself),
  breadth first, children in stage order, down to ``depth`` levels (all levels when ``depth`` is None).
* A spawner whose prim path has a pattern in its parent part spawns once below every matching parent;
  the last component is the new prim's name and must be plain.
"""

from __future__ import annotations

import functools
import re

from pxr import Gf, Sdf, Usd, UsdGeom

__all__ = ["clone", "find_matching_prim_paths", "get_all_matching_child_prims", "get_current_stage",
           "set_prim_pose"]

_PLAIN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def get_current_stage() -> Usd.Stage:
    """The stage of the current simulation context."""
    from .simulation_context import SimulationContext

    sim = SimulationContext.instance()
    if sim is None:
        raise RuntimeError("There is no current stage: create a SimulationContext first.")
    return sim.stage


def _absolute(path: str, what: str) -> str:
    if not isinstance(path, str):
        raise TypeError(f"{what} must be a text, got {type(path).__name__}.")
    if not path.startswith("/"):
        raise ValueError(f"{what} {path!r} is not absolute: it must start with '/'.")
    return path


def _children(prim: Usd.Prim, traverse_instance_prims: bool):
    if traverse_instance_prims:
        return prim.GetFilteredChildren(Usd.TraverseInstanceProxies())
    return prim.GetChildren()


def find_matching_prim_paths(prim_path_regex: str, stage: Usd.Stage | None = None) -> list[str]:
    """Paths of the existing prims whose path matches the pattern, component by component."""
    _absolute(prim_path_regex, "Prim path")
    stage = get_current_stage() if stage is None else stage
    tokens = prim_path_regex.split("/")[1:]
    if not tokens or any(t == "" for t in tokens):
        raise ValueError(f"Prim path {prim_path_regex!r} has an empty component.")
    matchers = []
    for token in tokens:
        try:
            matchers.append(token if _PLAIN_NAME.fullmatch(token) else re.compile(token))
        except re.error as error:
            raise ValueError(f"Prim path {prim_path_regex!r}: component {token!r} is not a valid regular "
                             f"expression ({error}).") from None
    level = [stage.GetPseudoRoot()]
    for matcher in matchers:
        if isinstance(matcher, str):
            level = [child for child in (prim.GetChild(matcher) for prim in level) if child.IsValid()]
        else:
            level = [child for prim in level for child in _children(prim, True) if matcher.fullmatch(child.GetName())]
        if not level:
            return []
    return [str(prim.GetPath()) for prim in level]


def get_all_matching_child_prims(prim_path: str, predicate=None, depth: int | None = None,
                                 stage: Usd.Stage | None = None, traverse_instance_prims: bool = True) -> list:
    """Prims below ``prim_path`` (breadth first, down to ``depth`` levels) for which ``predicate`` is true."""
    _absolute(prim_path, "Prim path")
    if depth is not None and (isinstance(depth, bool) or not isinstance(depth, int) or depth < 0):
        raise ValueError(f"depth must be None or an integer >= 0, got {depth!r}.")
    if predicate is not None and not callable(predicate):
        raise TypeError(f"predicate must be callable, got {type(predicate).__name__}.")
    stage = get_current_stage() if stage is None else stage
    root = stage.GetPrimAtPath(prim_path)
    if not root.IsValid():
        raise ValueError(f"Prim at path {prim_path!r} is not valid.")
    found = []
    level, current = [root], 0
    while level and (depth is None or current < depth):
        level = [child for prim in level for child in _children(prim, traverse_instance_prims)]
        current += 1
        found += [prim for prim in level if predicate is None or predicate(prim)]
    return found


_POSE_OPS = (("translation", 3, "AddTranslateOp", lambda v: Gf.Vec3d(*v)),
             ("orientation", 4, "AddOrientOp", lambda v: Gf.Quatd(v[0], Gf.Vec3d(*v[1:]))),
             ("scale", 3, "AddScaleOp", lambda v: Gf.Vec3d(*v)))


def set_prim_pose(prim: Usd.Prim, translation=None, orientation=None, scale=None) -> None:
    """Author the local pose of an Xformable prim: translate, orient (w, x, y, z), scale, in that order."""
    xform = UsdGeom.Xformable(prim)
    if not xform:
        raise RuntimeError(f"Prim {str(prim.GetPath())!r} is not transformable.")
    given = {"translation": translation, "orientation": orientation, "scale": scale}
    ops = []
    for name, size, add, make in _POSE_OPS:
        if given[name] is None:
            continue
        value = [float(v) for v in given[name]]
        if len(value) != size:
            raise ValueError(f"{name} needs {size} values, got {len(value)}.")
        op = getattr(xform, add)(UsdGeom.XformOp.PrecisionDouble)
        op.Set(make(value))
        ops.append(op)
    if ops:
        xform.SetXformOpOrder(ops)


def define_xform_path(stage: Usd.Stage, path: str) -> Usd.Prim:
    """Define ``path`` and every missing ancestor as Xform prims; existing prims are kept as they are."""
    sdf_path = Sdf.Path(_absolute(path, "Prim path"))
    for prefix in sdf_path.GetPrefixes():
        if not stage.GetPrimAtPath(prefix).IsValid():
            UsdGeom.Xform.Define(stage, prefix)
    return stage.GetPrimAtPath(sdf_path)


def clone(func):
    """Make a spawn function ``func(prim_path, cfg, translation=None, orientation=None, **kw)`` spawn below
    every parent that the parent part of ``prim_path`` matches; returns the prim spawned first."""

    @functools.wraps(func)
    def wrapper(prim_path, cfg, translation=None, orientation=None, **kwargs):
        prim_path = _absolute(prim_path, "Prim path")
        parent, _, leaf = prim_path.rpartition("/")
        if not _PLAIN_NAME.fullmatch(leaf):
            raise ValueError(f"The last component of prim path {prim_path!r} must be a plain prim name.")
        if parent and not all(_PLAIN_NAME.fullmatch(t) for t in parent.split("/")[1:]):
            parents = find_matching_prim_paths(parent)
            if not parents:
                raise RuntimeError(f"Unable to find any parent prim matching {parent!r} to spawn {leaf!r} under.")
        else:
            parents = [parent]
        prims = [func(f"{p}/{leaf}", cfg, translation=translation, orientation=orientation, **kwargs)
                 for p in parents]
        return prims[0]

    return wrapper
