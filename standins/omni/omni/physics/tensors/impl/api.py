"""PhysX tensor views: the physics simulation view and rigid-body views over the simulated bodies.

Choices of this stand-in where the platform leaves the behaviour open:
  * a body source is any physics view of the simulation that offers ``_body_prim_paths()`` (one list of body
    prim paths per instance) and ``_body_states()`` (instances x bodies x 13: position, quaternion w, x, y, z,
    linear and angular velocity, world frame); the simulation view reads the sources live, so a rigid-body
    view always reports the poses and velocities the physics holds at the time of the call;
  * ``create_rigid_body_view`` takes a glob over prim paths: "*" matches within one path component and a
    group "(a|b)" matches one of its alternatives; everything else is literal. Bodies are listed instance
    (environment) after instance, and within one the sources in creation order, each source's bodies in its
    own order; a pattern that matches nothing gives a view of count 0;
  * a view belongs to one run of the simulation: once the simulation stops, its simulation view and every
    rigid-body view made from it are invalid and their reads raise a runtime error.
"""

from __future__ import annotations

import re

import torch

__all__ = ["RigidBodyView", "SimulationView", "glob_to_regex"]


def glob_to_regex(pattern: str) -> re.Pattern:
    """The compiled full-match expression of a prim-path glob ("*" within a component, "(a|b)" groups)."""
    if not isinstance(pattern, str) or not pattern:
        raise ValueError(f"A prim-path pattern must be a non-empty text, got {pattern!r}.")
    parts, depth = [], 0
    for ch in pattern:
        if ch == "*":
            parts.append("[^/]*")
        elif ch == "(":
            depth += 1
            parts.append("(?:")
        elif ch == ")":
            depth -= 1
            if depth < 0:
                raise ValueError(f"Unbalanced ')' in the prim-path pattern {pattern!r}.")
            parts.append(")")
        elif ch == "|" and depth > 0:
            parts.append("|")
        else:
            parts.append(re.escape(ch))
    if depth:
        raise ValueError(f"Unbalanced '(' in the prim-path pattern {pattern!r}.")
    return re.compile("".join(parts))


class SimulationView:
    """The physics of one simulation run; ``sources`` returns the body sources (physics views) in creation
    order, ``device`` is the simulation device."""

    def __init__(self, sources, device):
        self._sources = sources
        self.device = device
        self._valid = True

    @property
    def is_valid(self) -> bool:
        return self._valid

    def invalidate(self) -> None:
        self._valid = False

    def _check(self) -> None:
        if not self._valid:
            raise RuntimeError("The physics simulation view is no longer valid: the simulation was stopped.")

    def create_rigid_body_view(self, pattern: str) -> "RigidBodyView":
        """A view over every simulated body whose prim path matches the glob ``pattern``."""
        self._check()
        regex = glob_to_regex(pattern)
        found = []  # (instance, source order, body index, source, path)
        for order, source in enumerate(self._sources()):
            for instance, paths in enumerate(source._body_prim_paths()):
                for body, path in enumerate(paths):
                    if regex.fullmatch(path):
                        found.append((instance, order, body, source, path))
        found.sort(key=lambda entry: entry[:3])
        return RigidBodyView(self, pattern, [(src, inst, body, path) for inst, _, body, src, path in found])


class RigidBodyView:
    """Rigid bodies of the simulation, one row per body: ``count``, ``prim_paths``, ``get_transforms``
    (position, then quaternion x, y, z, w) and ``get_velocities`` (linear, then angular), world frame."""

    def __init__(self, sim_view: SimulationView, pattern: str, bodies: list):
        self._sim_view = sim_view
        self.pattern = pattern
        self._bodies = bodies
        self.count = len(bodies)
        self.prim_paths = [path for _, _, _, path in bodies]
        # rows grouped by source, for one gather per source on every read
        self._groups = []
        for source in dict.fromkeys(src for src, _, _, _ in bodies):
            rows = [k for k, (src, _, _, _) in enumerate(bodies) if src is source]
            inst = torch.tensor([bodies[k][1] for k in rows], dtype=torch.long)
            body = torch.tensor([bodies[k][2] for k in rows], dtype=torch.long)
            self._groups.append((source, torch.tensor(rows, dtype=torch.long), inst, body))

    def _states(self) -> torch.Tensor:
        self._sim_view._check()
        out = torch.zeros(self.count, 13, device=self._sim_view.device)
        for source, rows, inst, body in self._groups:
            states = source._body_states()
            dev = states.device
            out[rows.to(out.device)] = states[inst.to(dev), body.to(dev)].to(out.device)
        return out

    def get_transforms(self) -> torch.Tensor:
        state = self._states()
        return torch.cat((state[:, 0:3], state[:, 4:7], state[:, 3:4]), dim=-1)

    def get_velocities(self) -> torch.Tensor:
        return self._states()[:, 7:13]
