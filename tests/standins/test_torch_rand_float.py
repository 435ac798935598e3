"""The simulator's uniform draw: bounds, shape, and the torch generator of the given device."""
import torch
from isaacsim.core.utils.torch import torch_rand_float


def test_uniform_draws_in_bounds_from_the_device_generator():
    torch.manual_seed(0)
    out = torch_rand_float(-2.0, 3.0, (4, 500), device="cpu")
    torch.manual_seed(0)
    expected = 5.0 * torch.rand(4, 500) - 2.0
    assert out.shape == (4, 500) and out.dtype == torch.float32
    assert torch.allclose(out, expected) and out.min() >= -2.0 and out.max() < 3.0
