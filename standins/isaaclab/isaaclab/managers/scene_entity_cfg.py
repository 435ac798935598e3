"""Selector of a scene entity and, optionally, some of its joints/bodies/tendons/objects."""

from __future__ import annotations

from isaaclab.utils import MISSING, configclass


def _as_id_list(ids) -> list[int]:
    if isinstance(ids, int):
        return [ids]
    return [int(i) for i in ids]


@configclass
class SceneEntityCfg:
    """Names an entity of the scene; ``resolve(scene)`` turns name patterns and ids into index lists."""

    name: str = MISSING
    joint_names: str | list[str] | None = None
    joint_ids: list[int] | slice = slice(None)
    fixed_tendon_names: str | list[str] | None = None
    fixed_tendon_ids: list[int] | slice = slice(None)
    body_names: str | list[str] | None = None
    body_ids: list[int] | slice = slice(None)
    object_collection_names: str | list[str] | None = None
    object_collection_ids: list[int] | slice = slice(None)
    preserve_order: bool = False

    def resolve(self, scene) -> None:
        """Look the entity up in ``scene`` (its lookup error passes through) and fill names and ids.

        A pair given by names gets the matched ids (a list of ints) and the matched names; a pair given by
        ids gets the names at those ids; a pair given by both must agree. A pair with neither stays as is.
        """
        entity = scene[self.name]
        self._resolve_pair(entity, "joint_names", "joint_ids", "find_joints", "joint_names")
        self._resolve_pair(entity, "fixed_tendon_names", "fixed_tendon_ids", "find_fixed_tendons",
                           "fixed_tendon_names")
        self._resolve_pair(entity, "body_names", "body_ids", "find_bodies", "body_names")
        self._resolve_pair(entity, "object_collection_names", "object_collection_ids", "find_objects",
                           "object_names")

    def _resolve_pair(self, entity, names_field: str, ids_field: str, finder: str, entity_names_attr: str):
        names = getattr(self, names_field)
        ids = getattr(self, ids_field)
        all_ids = isinstance(ids, slice) and ids == slice(None)
        if names is None and all_ids:
            return
        if names is None:
            all_names = list(getattr(entity, entity_names_attr))
            ids = _ids_list(ids, len(all_names))
            setattr(self, names_field, [all_names[i] for i in ids])
            setattr(self, ids_field, ids)
            return
        if isinstance(names, str):
            names = [names]
        found_ids, found_names = getattr(entity, finder)(names, preserve_order=self.preserve_order)
        found_ids = _as_id_list(found_ids)
        if not all_ids and _ids_list(ids, len(getattr(entity, entity_names_attr))) != found_ids:
            raise ValueError(
                f"Both '{names_field}' and '{ids_field}' are given for entity '{self.name}' and they disagree:"
                f" {names_field} {list(names)} resolve to ids {found_ids}, but {ids_field} is {ids}.")
        setattr(self, ids_field, found_ids)
        setattr(self, names_field, list(found_names))


def _ids_list(ids, count: int) -> list[int]:
    if isinstance(ids, slice):
        return list(range(*ids.indices(count)))
    return _as_id_list(ids)
