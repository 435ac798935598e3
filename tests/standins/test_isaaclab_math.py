"""Stand-in isaaclab.utils.math: quaternion (w, x, y, z) and frame identities."""

import math

import pytest
import torch

from isaaclab.utils import math as math_utils


@pytest.fixture
def quats():
    gen = torch.Generator().manual_seed(0)
    return math_utils.normalize(torch.randn(16, 4, generator=gen))


def test_apply_matches_matrix_and_inverse_undoes_it(quats):
    vecs = torch.randn(16, 3)
    rotated = math_utils.quat_apply(quats, vecs)
    expected = (math_utils.matrix_from_quat(quats) @ vecs.unsqueeze(-1)).squeeze(-1)
    torch.testing.assert_close(rotated, expected, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(math_utils.quat_apply_inverse(quats, rotated), vecs, rtol=1e-5, atol=1e-5)
    # composition: (q1 ⊗ q2) v == q1 (q2 v), also with extra leading axes
    q2 = quats.flip(0)
    torch.testing.assert_close(math_utils.quat_apply(math_utils.quat_mul(quats, q2), vecs),
                               math_utils.quat_apply(quats, math_utils.quat_apply(q2, vecs)), rtol=1e-5, atol=1e-5)
    assert math_utils.quat_apply(quats.view(4, 4, 4), vecs.view(4, 4, 3)).shape == (4, 4, 3)


def test_euler_angle_axis_and_error_measures():
    roll, pitch, yaw = torch.tensor([0.3]), torch.tensor([-0.2]), torch.tensor([1.1])
    q = math_utils.quat_from_euler_xyz(roll, pitch, yaw)
    r, p, y = math_utils.euler_xyz_from_quat(q)
    two_pi = 2 * math.pi
    torch.testing.assert_close(torch.stack((r, p, y)), torch.stack((roll, pitch % two_pi, yaw)))
    # yaw alone is a turn about z
    q_yaw = math_utils.quat_from_euler_xyz(torch.zeros(1), torch.zeros(1), torch.tensor([0.5]))
    torch.testing.assert_close(q_yaw, math_utils.quat_from_angle_axis(torch.tensor([0.5]), torch.tensor([[0.0, 0.0, 2.0]])))
    # a zero axis with angle 0 is the identity, not NaN
    ident = math_utils.quat_from_angle_axis(torch.zeros(1), torch.zeros(1, 3))
    torch.testing.assert_close(ident, torch.tensor([[1.0, 0.0, 0.0, 0.0]]))
    # box-minus is the rotation vector between the two; its norm is the error magnitude, also across the sign flip
    q1 = math_utils.quat_from_angle_axis(torch.tensor([0.7]), torch.tensor([[1.0, 0.0, 0.0]]))
    diff = math_utils.quat_box_minus(q1, ident)
    torch.testing.assert_close(diff, torch.tensor([[0.7, 0.0, 0.0]]))
    torch.testing.assert_close(math_utils.quat_error_magnitude(-q1, ident), torch.tensor([0.7]))
    torch.testing.assert_close(math_utils.quat_error_magnitude(q1, q1), torch.zeros(1), atol=1e-4, rtol=0)


def test_frame_transforms_and_points(quats):
    t01 = torch.randn(16, 3)
    t02, q02 = torch.randn(16, 3), quats.flip(0)
    t12, q12 = math_utils.subtract_frame_transforms(t01, quats, t02, q02)
    back_t, back_q = math_utils.combine_frame_transforms(t01, quats, t12, q12)
    torch.testing.assert_close(back_t, t02, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(math_utils.quat_unique(back_q), math_utils.quat_unique(q02), rtol=1e-5, atol=1e-5)
    # two arguments: the inverse pose
    inv_t, inv_q = math_utils.subtract_frame_transforms(t01, quats)
    zero_t, ident_q = math_utils.combine_frame_transforms(t01, quats, inv_t, inv_q)
    torch.testing.assert_close(zero_t, torch.zeros(16, 3), atol=1e-5, rtol=0)
    # points: rotate, then translate
    points = torch.randn(16, 5, 3)
    out = math_utils.transform_points(points, t01, quats)
    expected = math_utils.quat_apply(quats.unsqueeze(1).expand(16, 5, 4), points) + t01.unsqueeze(1)
    torch.testing.assert_close(out, expected)


def test_sample_uniform_bounds_per_column():
    lower, upper = torch.tensor([0.0, 10.0]), torch.tensor([1.0, 10.5])
    samples = math_utils.sample_uniform(lower, upper, (1000, 2), "cpu")
    assert samples.shape == (1000, 2)
    assert torch.all(samples >= lower) and torch.all(samples <= upper)
