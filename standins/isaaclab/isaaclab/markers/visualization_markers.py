"""Debug markers drawn through a USD point instancer on the current stage.

Choices where the platform leaves behaviour open:

* Each marker set defines its own ``UsdGeom.PointInstancer``: at ``cfg.prim_path`` when that path is free,
  otherwise at the first free ``<prim_path>_<k>`` (k = 1, 2, ...), so sets built from equal
  configurations never share or overwrite each other's prims. Its prototypes are spawned below it, one
  per entry of ``cfg.markers`` in mapping order, with their own spawn functions.
* ``visualize`` always writes what it is given, visible or not, so a hidden set shows its latest drawing
  when it is shown again. An argument left out keeps its previous per-marker values while the number of
  markers stays the same; when the number changes, left-out arguments fall back to the defaults
  (origin, identity orientation, unit scale, prototype 0).
* What was drawn and the visibility are read back from the stage (``translations``, ``orientations``,
  ``scales``, ``marker_indices``, ``is_visible``), so a test sees exactly what the instancer holds;
  before the first drawing they are None. ``draw_count`` counts the ``visualize`` calls that drew.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import torch
from pxr import Sdf, UsdGeom, Vt

from isaaclab.sim.utils import define_xform_path, get_current_stage
from isaaclab.utils import MISSING, configclass

__all__ = ["VisualizationMarkers", "VisualizationMarkersCfg"]


@configclass
class VisualizationMarkersCfg:
    prim_path: str = MISSING
    markers: dict = MISSING


def _host(value, name: str, width: int | None, dtype) -> np.ndarray:
    if isinstance(value, torch.Tensor):
        value = value.detach().to("cpu").numpy()
    array = np.asarray(value, dtype=dtype)
    if width is None:
        if array.ndim != 1:
            raise ValueError(f"{name} must have shape (M,), got {tuple(array.shape)}.")
    elif array.ndim != 2 or array.shape[1] != width:
        raise ValueError(f"{name} must have shape (M, {width}), got {tuple(array.shape)}.")
    return array


class VisualizationMarkers:
    """A set of markers: every marker is one instance of one prototype of the configuration."""

    def __init__(self, cfg: VisualizationMarkersCfg):
        prim_path = cfg.prim_path
        if not isinstance(prim_path, str) or not prim_path.startswith("/"):
            raise ValueError(f"VisualizationMarkersCfg.prim_path must be an absolute prim path, got {prim_path!r}.")
        markers = cfg.markers
        if not isinstance(markers, Mapping) or not markers:
            raise ValueError(f"VisualizationMarkersCfg.markers must be a non-empty mapping of prototypes, "
                             f"got {markers!r}.")
        for name, proto in markers.items():
            if not callable(getattr(proto, "func", None)):
                raise TypeError(f"Marker prototype {name!r} has no spawn function (func).")
        stage = get_current_stage()
        path, k = prim_path, 0
        while stage.GetPrimAtPath(path).IsValid():
            k += 1
            path = f"{prim_path}_{k}"
        define_xform_path(stage, path.rpartition("/")[0] or "/")
        self.cfg = cfg
        self.prim_path = path
        self.stage = stage
        self._instancer = UsdGeom.PointInstancer.Define(stage, path)
        prototypes = self._instancer.CreatePrototypesRel()
        for name, proto in markers.items():
            proto.func(f"{path}/{name}", proto)
            prototypes.AddTarget(Sdf.Path(f"{path}/{name}"))
        self._names = list(markers)
        self._count = 0
        self.draw_count = 0
        self.set_visibility(True)

    def __str__(self) -> str:
        return (f"VisualizationMarkers(prim_path={self.prim_path!r}, prototypes={self._names}, "
                f"count={self._count}, visible={self.is_visible()})")

    @property
    def num_prototypes(self) -> int:
        return len(self._names)

    def is_visible(self) -> bool:
        return UsdGeom.Imageable(self._instancer).ComputeVisibility() != UsdGeom.Tokens.invisible

    def set_visibility(self, visible: bool) -> None:
        imageable = UsdGeom.Imageable(self._instancer)
        imageable.MakeVisible() if visible else imageable.MakeInvisible()

    def visualize(self, translations=None, orientations=None, scales=None, marker_indices=None) -> None:
        """Place one marker per row: translations (M, 3), orientations (M, 4) as w, x, y, z, scales (M, 3),
        marker_indices (M,) selecting the prototype by position."""
        given = {}
        if translations is not None:
            given["translations"] = _host(translations, "translations", 3, np.float32)
        if orientations is not None:
            given["orientations"] = _host(orientations, "orientations", 4, np.float32)
        if scales is not None:
            given["scales"] = _host(scales, "scales", 3, np.float32)
        if marker_indices is not None:
            indices = _host(marker_indices, "marker_indices", None, np.int64)
            if indices.size and (indices.min() < 0 or indices.max() >= self.num_prototypes):
                raise ValueError(f"marker_indices must lie in [0, {self.num_prototypes}), got values from "
                                 f"{int(indices.min())} to {int(indices.max())}.")
            given["marker_indices"] = indices
        if not given:
            return
        counts = {name: array.shape[0] for name, array in given.items()}
        if len(set(counts.values())) != 1:
            raise ValueError(f"Every marker argument needs the same number of rows, got {counts}.")
        count = next(iter(counts.values()))
        if self.draw_count == 0 or count != self._count:
            # a new number of markers: what is left out starts from the defaults
            defaults = {"translations": np.zeros((count, 3)), "scales": np.ones((count, 3)),
                        "orientations": np.tile([1.0, 0.0, 0.0, 0.0], (count, 1)),
                        "marker_indices": np.zeros(count, dtype=np.int64)}
            given = {**defaults, **given}
        self._write(given)
        self._count = count
        self.draw_count += 1

    def _write(self, given: dict) -> None:
        """Write the given per-marker arrays; attributes not given keep what the instancer holds."""
        instancer = self._instancer
        if "translations" in given:
            instancer.GetPositionsAttr().Set(Vt.Vec3fArray.FromNumpy(np.ascontiguousarray(given["translations"],
                                                                                          np.float32)))
        if "orientations" in given:
            xyzw = np.ascontiguousarray(np.asarray(given["orientations"], np.float32)[:, [1, 2, 3, 0]])
            instancer.GetOrientationsfAttr().Set(Vt.QuatfArray.FromNumpy(xyzw))
        if "scales" in given:
            instancer.GetScalesAttr().Set(Vt.Vec3fArray.FromNumpy(np.ascontiguousarray(given["scales"], np.float32)))
        if "marker_indices" in given:
            instancer.GetProtoIndicesAttr().Set(Vt.IntArray.FromNumpy(np.ascontiguousarray(given["marker_indices"],
                                                                                           np.int32)))

    # -- what the instancer holds (None before the first drawing) ----------------------------------------------
    def _read(self, attr, width: int | None, dtype):
        value = attr.Get()
        if value is None:
            return None
        array = np.array(value, dtype)  # a copy the caller owns
        return torch.from_numpy(array.reshape(-1, width) if width else array.reshape(-1))

    @property
    def translations(self) -> torch.Tensor | None:
        return self._read(self._instancer.GetPositionsAttr(), 3, np.float32)

    @property
    def orientations(self) -> torch.Tensor | None:
        """(M, 4) as w, x, y, z."""
        xyzw = self._read(self._instancer.GetOrientationsfAttr(), 4, np.float32)
        return None if xyzw is None else xyzw[:, [3, 0, 1, 2]]

    @property
    def scales(self) -> torch.Tensor | None:
        return self._read(self._instancer.GetScalesAttr(), 3, np.float32)

    @property
    def marker_indices(self) -> torch.Tensor | None:
        return self._read(self._instancer.GetProtoIndicesAttr(), None, np.int64)
