"""Copying columns between tensors whose columns are named differently ordered."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


def copy_named_columns_(target: Any, values: Any, env_ids: Any, *, value_names: Sequence[str], target_names: Sequence[str]) -> Any:
    """In place: `target[env_ids, col(name)] = values[:, k]` for each `value_names[k]`.

    Names absent from `target_names` are skipped (the target does not carry them); a name
    repeated on either side is ambiguous and refused. `env_ids` None means all rows.
    Returns `target`.
    """
    import torch

    value_names = tuple(value_names)
    target_names = tuple(target_names)
    for side, names in (("value_names", value_names), ("target_names", target_names)):
        if len(set(names)) != len(names):
            raise ValueError(f"{side} repeats a name: {list(names)}")
    if values.dim() != 2 or values.shape[1] != len(value_names):
        raise ValueError(f"values of shape {tuple(values.shape)} do not have one column per value name ({len(value_names)})")
    column = {name: i for i, name in enumerate(target_names)}
    pairs = [(k, column[name]) for k, name in enumerate(value_names) if name in column]
    if not pairs:
        return target
    src = torch.tensor([k for k, _ in pairs], dtype=torch.long, device=values.device)
    dst = torch.tensor([c for _, c in pairs], dtype=torch.long, device=target.device)
    if env_ids is None:
        rows = torch.arange(target.shape[0], device=target.device)
    else:
        rows = torch.as_tensor(env_ids, dtype=torch.long, device=target.device).reshape(-1)
    if rows.numel() != values.shape[0]:
        raise ValueError(f"{rows.numel()} rows selected but values have {values.shape[0]} rows")
    target[rows.unsqueeze(1), dst.unsqueeze(0)] = values[:, src].to(device=target.device, dtype=target.dtype)
    return target
