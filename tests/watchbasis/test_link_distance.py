"""Link position distance per reference link, in the world or the robot's root frame."""
from __future__ import annotations

import math

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from orvo_engine_isaacsim.watchbasis import get_link_position_distance
from tests.fixtures.reference_entity import make_reference
from tests.watchbasis.conftest import make_env, make_robot, set_root

BODIES = ("base", "hand", "foot", "head")
OFFSETS = ((0.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 0.75), (0.0, 0.0, 1.5))


def setup(links=("hand", "foot", "head"), *, root=(0.0, 0.0, 0.0), quat=(1.0, 0.0, 0.0, 0.0), **ref_kw):
    robot = make_robot(joint_names=("a",), body_names=BODIES, body_offsets=OFFSETS, num_envs=2)
    set_root(robot, root, quat)
    ref = make_reference(num_envs=2, num_frames=3, link_names=links, **ref_kw)
    ref.aiming_frame_idx[:] = torch.tensor([0, 2])
    world = robot.data.body_link_pos_w[:, [BODIES.index(n) for n in links]]
    ref.write_aimed("link_pos_w", world)  # the reference matches the robot in the world frame
    return make_env(robot, ref), robot, ref


def test_matching_world_positions_give_zero_in_reference_link_order():
    env, robot, ref = setup(links=("head", "hand", "foot"), proven=True)
    assert get_link_position_distance(env).tolist() == [[0.0, 0.0, 0.0]] * 2
    ref.data.link_pos_w[1, 2, 0] += torch.tensor([0.0, 3.0, 4.0])  # env 1 (frame 2), reference link "head"
    out = get_link_position_distance(env, return_diff=True)
    assert out.shape == (2, 3, 3)
    torch.testing.assert_close(out[1, 0], torch.tensor([0.0, -3.0, -4.0]))
    assert get_link_position_distance(env)[1].tolist() == [5.0, 0.0, 0.0]
    assert get_link_position_distance(env, squared=True)[1].tolist() == [25.0, 0.0, 0.0]
    torch.testing.assert_close(get_link_position_distance(env, squared=True, return_diff=True), out)


def test_base_frame_positions_are_relative_to_the_root():
    env, _, ref = setup(links=("foot",), root=(1.0, 0.0, 0.0), proven=True)
    ref.write_aimed("link_pos_b", torch.tensor([[[0.0, 0.0, 0.5]]] * 2))
    torch.testing.assert_close(get_link_position_distance(env, in_base_frame=True), torch.full((2, 1), 0.25))


def test_base_frame_follows_the_root_orientation():
    turn = (math.cos(math.pi / 4), 0.0, 0.0, math.sin(math.pi / 4))  # +90 degrees about z
    env, robot, ref = setup(links=("hand",), quat=turn, proven=True)
    torch.testing.assert_close(robot.data.body_link_pos_w[:, 1], torch.tensor([[-1.0, 0.0, 0.0]] * 2))
    ref.data.link_pos_b.zero_()
    robot.root_physx_view._body_offsets[:, 1] = torch.tensor([1.0, 0.0, 0.0])  # world (0, 1, 0) after the turn
    diff = get_link_position_distance(env, in_base_frame=True, return_diff=True)
    torch.testing.assert_close(diff, torch.tensor([[[1.0, 0.0, 0.0]]] * 2), atol=1e-6, rtol=0)


def test_link_mask_drops_links_before_the_selection():
    env, _, ref = setup(masks={"link_pos_mask": 1.0})
    ref.data.link_pos_w += 1.0
    ref.write_aimed("link_pos_mask", torch.tensor([[1.0, 0.0, 1.0]] * 2))
    d = math.sqrt(3.0)
    torch.testing.assert_close(get_link_position_distance(env), torch.tensor([[d, 0.0, d]] * 2))
    picked = SceneEntityCfg(name="motion_reference", body_ids=[2, 1])
    torch.testing.assert_close(get_link_position_distance(env, reference_cfg=picked), torch.tensor([[d, 0.0]] * 2))
    torch.testing.assert_close(get_link_position_distance(env, reference_cfg=picked, masking=False),
                               torch.tensor([[d, d]] * 2))


def test_masking_without_a_link_mask_needs_the_proof():
    env, _, _ = setup()
    with pytest.raises(AttributeError, match="no represented link_pos_mask"):
        get_link_position_distance(env)
    assert get_link_position_distance(env, masking=False).tolist() == [[0.0, 0.0, 0.0]] * 2


def test_an_environment_aiming_at_no_frame_reads_the_last_frame():
    env, _, ref = setup(links=("hand",), proven=True)
    ref.aiming_frame_idx[:] = torch.tensor([-1, 2])
    ref.data.link_pos_w[0, 2, 0] = ref.data.link_pos_w[1, 2, 0] + torch.tensor([0.0, 0.0, 2.0])
    assert get_link_position_distance(env).tolist() == [[2.0], [0.0]]


def test_links_of_interest_choose_the_compared_links():
    env, _, ref = setup(links=("hand", "foot", "head"), proven=True, link_of_interests=["head"])
    ref.data.link_pos_w = ref.data.link_pos_w[:, :, 2:]  # the reference's link data follow those names
    assert get_link_position_distance(env).tolist() == [[0.0], [0.0]]


@pytest.mark.parametrize("links, body_ids, error", [
    (("hand", "tail"), slice(None), ValueError),  # the robot has no body "tail"
    (("hand", "foot"), [2], IndexError),
])
def test_lookup_and_selection_errors_pass_through(links, body_ids, error):
    env, _, _ = setup(links=links if error is IndexError else ("hand",), proven=True)
    if error is ValueError:
        env.scene["motion_reference"] = make_reference(num_envs=2, link_names=links, proven=True)
    with pytest.raises(error):
        get_link_position_distance(env, reference_cfg=SceneEntityCfg(name="motion_reference", body_ids=body_ids))


@pytest.mark.parametrize("body_ids, columns", [
    ([-1, 0], [2, 0]), ((1,), [1]), ([], []), (torch.tensor([2, 2]), [2, 2]), ([True, False, True], [0, 2]),
])
def test_body_ids_pick_links_like_tensor_indexing(body_ids, columns):
    env, _, ref = setup(masks={"link_pos_mask": 1.0})
    ref.data.link_pos_w += torch.tensor([1.0, 2.0, 3.0]).view(1, 1, 3, 1)  # link k is off by k + 1 along x, y, z
    full = get_link_position_distance(env, return_diff=True)
    picked = get_link_position_distance(env, reference_cfg=SceneEntityCfg(name="motion_reference", body_ids=body_ids),
                                        return_diff=True)
    assert torch.equal(picked, full[:, columns])


def test_body_ids_are_found_once_per_robot_and_link_order(monkeypatch):
    env, robot, ref = setup(links=("head", "hand", "foot"), proven=True)
    other_env, other_robot, _ = setup(links=("foot", "head"), proven=True)
    calls = []
    for r in (robot, other_robot):
        find = r.find_bodies
        monkeypatch.setattr(r, "find_bodies", lambda *a, _find=find, **k: calls.append(a[0]) or _find(*a, **k))
    for _ in range(3):
        assert get_link_position_distance(env).tolist() == [[0.0, 0.0, 0.0]] * 2
        assert get_link_position_distance(other_env).tolist() == [[0.0, 0.0]] * 2
    assert [tuple(names) for names in calls] == [("head", "hand", "foot"), ("foot", "head")]
