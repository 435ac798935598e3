"""Per-environment history buffers: a circular buffer and a delay line built on it."""

from __future__ import annotations

from collections.abc import Sequence

import torch

__all__ = ["CircularBuffer", "DelayBuffer"]


class CircularBuffer:
    """Ring of the last ``max_len`` pushes of a batch, slot axis first: storage (max_len, batch, *features).

    The first push after construction or after a row's reset fills every slot of that row, so reads never
    return values from before the reset.
    """

    def __init__(self, max_len: int, batch_size: int, device: str):
        if max_len < 1:
            raise ValueError(f"The buffer length must be at least 1, got {max_len}.")
        self._batch_size = batch_size
        self._device = device
        self._ALL_INDICES = torch.arange(batch_size, device=device)
        self._max_len = torch.full((batch_size,), max_len, dtype=torch.int, device=device)
        self._num_pushes = torch.zeros(batch_size, dtype=torch.long, device=device)
        self._pointer: int | torch.Tensor = -1
        self._buffer: torch.Tensor | None = None

    @property
    def batch_size(self) -> int:
        return self._batch_size

    @property
    def device(self) -> str:
        return self._device

    @property
    def max_length(self) -> int:
        return int(self._max_len[0].item())

    @property
    def current_length(self) -> torch.Tensor:
        """Number of valid entries per row (pushes since reset, capped at the length)."""
        return torch.minimum(self._num_pushes, self._max_len.to(torch.long))

    @property
    def buffer(self) -> torch.Tensor:
        """Whole history per row, oldest first: (batch, max_len, *features); a new tensor."""
        if self._buffer is None:
            raise RuntimeError("The buffer is empty: nothing has been appended yet.")
        shift = self.max_length - int(self._pointer) - 1
        return torch.roll(self._buffer, shifts=shift, dims=0).transpose(0, 1).clone()

    def reset(self, batch_ids: Sequence[int] | torch.Tensor | None = None):
        """Empty the given rows (all when absent); their next push fills every slot."""
        if batch_ids is None:
            batch_ids = slice(None)
        self._num_pushes[batch_ids] = 0
        if self._buffer is not None:
            self._buffer[:, batch_ids] = 0.0

    def append(self, data: torch.Tensor):
        """Push one entry for every row: ``data`` is (batch, *features)."""
        if data.shape[0] != self._batch_size:
            raise ValueError(f"The data has {data.shape[0]} rows but the buffer has {self._batch_size}.")
        data = data.to(self._device)
        if self._buffer is None:
            self._pointer = -1
            self._buffer = torch.empty((self.max_length, *data.shape), dtype=data.dtype, device=self._device)
        self._pointer = (int(self._pointer) + 1) % self.max_length
        self._buffer[self._pointer] = data
        first = self._num_pushes == 0
        if torch.any(first):
            self._buffer[:, first] = data[first]
        self._num_pushes += 1

    def __getitem__(self, key: torch.Tensor) -> torch.Tensor:
        """Entry ``key[b]`` pushes before the newest, per row (lags beyond the pushes are capped)."""
        if len(key) != self._batch_size:
            raise ValueError(f"Expected one lag per row ({self._batch_size}), got {len(key)}.")
        if self._buffer is None or torch.any(self._num_pushes == 0):
            raise RuntimeError("Attempting to read from an empty buffer row: append data first.")
        lag = torch.minimum(key.to(self._device, torch.long), self._num_pushes - 1)
        index = torch.remainder(int(self._pointer) - lag, self.max_length)
        return self._buffer[index, self._ALL_INDICES]


class DelayBuffer:
    """Delay line: ``compute`` pushes the newest batch and returns each row's entry ``time_lag`` pushes old."""

    def __init__(self, history_length: int, batch_size: int, device: str):
        if history_length < 0:
            raise ValueError(f"The history length must be non-negative, got {history_length}.")
        self._history_length = history_length
        self._batch_size = batch_size
        self._device = device
        self._ALL_INDICES = torch.arange(batch_size, device=device)
        self._time_lags = torch.zeros(batch_size, dtype=torch.int, device=device)
        self._circular_buffer = CircularBuffer(history_length + 1, batch_size, device)

    @property
    def history_length(self) -> int:
        return self._history_length

    @property
    def time_lags(self) -> torch.Tensor:
        return self._time_lags

    def set_time_lag(self, time_lag: int | torch.Tensor, batch_ids: Sequence[int] | torch.Tensor | None = None):
        """Set the lag (0 .. history_length) of the given rows (all when absent)."""
        if batch_ids is None:
            batch_ids = self._ALL_INDICES
        lags = torch.as_tensor(time_lag, dtype=torch.int, device=self._device)
        if torch.any(lags < 0) or torch.any(lags > self._history_length):
            raise ValueError(
                f"Time lags must lie in [0, {self._history_length}], got {lags.tolist()}.")
        self._time_lags[batch_ids] = lags

    def reset(self, batch_ids: Sequence[int] | torch.Tensor | None = None):
        self._circular_buffer.reset(batch_ids)

    def compute(self, data: torch.Tensor) -> torch.Tensor:
        self._circular_buffer.append(data)
        return self._circular_buffer[self._time_lags].clone()
