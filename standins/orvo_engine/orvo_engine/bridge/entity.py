"""Scene-entity binding: how an engine turns the framework's entity selections into its selectors."""

from ..plugins import EntityBinding, entity_binding as binding, register_entity_binding as register

__all__ = ["EntityBinding", "binding", "register"]
