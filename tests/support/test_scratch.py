"""The kept work tensor: reused while it fits, replaced for a larger size, another dtype or device, and never
shared by two leases alive at once."""
import pytest
import torch

import probe


def storage(t):
    return t.untyped_storage().data_ptr()


def test_a_lease_is_the_kept_tensor_while_it_fits():
    probe.scratch(1, "cpu", torch.int8)  # whatever earlier tests kept is replaced
    first = probe.scratch(100, "cpu", torch.float32)
    assert first.shape == (100,) and first.dtype == torch.float32 and first.is_contiguous()
    smaller = probe.scratch(40, "cpu", torch.float32)
    assert smaller.shape == (40,) and storage(smaller) == storage(first)
    grown = probe.scratch(1000, "cpu", torch.float32)
    assert grown.shape == (1000,) and storage(grown) != storage(first)
    other = probe.scratch(10, torch.device("cpu"), torch.float64)
    assert other.dtype == torch.float64 and storage(other) != storage(grown)
    assert storage(probe.scratch(10, "cpu", torch.float64)) == storage(other)


def test_two_live_leases_never_share_memory():
    kept = probe.scratch(64, "cpu", torch.float32)
    first, second = probe.scratch_twice(64, "cpu", torch.float32)
    assert storage(first) == storage(kept) and storage(second) != storage(kept)
    assert storage(probe.scratch(64, "cpu", torch.float32)) == storage(kept)  # released again


def test_an_error_while_leased_releases_the_lease():
    kept = probe.scratch(32, "cpu", torch.float32)
    with pytest.raises(ValueError, match="failed while leased"):
        probe.scratch_failing(32, "cpu", torch.float32)
    assert storage(probe.scratch(32, "cpu", torch.float32)) == storage(kept)
    with pytest.raises(RuntimeError):
        probe.scratch(-1, "cpu", torch.float32)
    assert storage(probe.scratch(32, "cpu", torch.float32)) == storage(kept)
