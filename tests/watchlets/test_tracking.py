"""The tracking-error monitors: base position, base rotation, joint positions and velocities, link
positions. One behaviour, five measures: most cases run over every member."""
from __future__ import annotations

import math

import pytest
import torch

from isaaclab.managers import SceneEntityCfg
from tests.fixtures.monitor_env import make_env

# kind -> (error name, accumulator suffixes in buffer order)
MEMBERS = {
    "ShadowingPositionMonitorTerm": ("base_pos_error", ("", "_currently", "_xy", "_z", "_z_max")),
    "ShadowingRotationMonitorTerm": ("base_rot_error", ("", "_currently", "_max")),
    "ShadowingJointPosMonitorTerm": ("joint_pos_error", ("", "_currently", "_max")),
    "ShadowingJointVelMonitorTerm": ("joint_vel_error", ("", "_currently", "_max")),
    "ShadowingLinkPosMonitorTerm": ("link_pos_error", ("", "_currently", "_max")),
}
# the reference field each member compares (NaN tests write into it)
REFERENCE_FIELD = {"ShadowingPositionMonitorTerm": "base_pos_w", "ShadowingRotationMonitorTerm": "base_quat_w",
                   "ShadowingJointPosMonitorTerm": "joint_pos", "ShadowingJointVelMonitorTerm": "joint_vel",
                   "ShadowingLinkPosMonitorTerm": "link_pos_w"}


def set_error(kind, env, values):
    """Make every environment's per-step error (and, for joints and links, per-step maximum) `values`:
    the reference sits at zero (identity) at every frame, the robot is displaced by the value."""
    values = torch.as_tensor(values, dtype=torch.float32)
    robot, ref = env.scene["robot"], env.scene["motion_reference"]
    d, b = robot.data, ref._buffers
    for name in ("base_pos_w", "joint_pos", "joint_vel", "link_pos_w"):
        getattr(b, name).zero_()
    b.base_quat_w.zero_()
    b.base_quat_w[..., 0] = 1.0
    d.root_pos_w.zero_()
    d.root_quat_w[:] = torch.tensor([1.0, 0.0, 0.0, 0.0])
    if kind == "ShadowingPositionMonitorTerm":
        d.root_pos_w[:, 2] = values  # vertical: the distance and the vertical error both equal it
    elif kind == "ShadowingRotationMonitorTerm":  # a turn about z by `values` radians
        d.root_quat_w[:, 0], d.root_quat_w[:, 3] = torch.cos(values / 2), torch.sin(values / 2)
    elif kind == "ShadowingJointPosMonitorTerm":
        d.joint_pos[:] = values[:, None]
    elif kind == "ShadowingJointVelMonitorTerm":
        d.joint_vel[:] = values[:, None]
    else:
        d.body_link_pos_w.zero_()
        d.body_link_pos_w[..., 0] = values[:, None]


def names(kind):
    error, suffixes = MEMBERS[kind]
    return error, [error + s for s in suffixes]


def buffer(term, key):
    return getattr(term, "_" + key)


all_members = pytest.mark.parametrize("kind", list(MEMBERS))


@all_members
def test_construction_stores_default_selectors_and_creates_the_accumulators(make_term, kind):
    env = make_env(3)
    term = make_term(kind, env)
    params = term.cfg.params
    assert type(params["robot_cfg"]) is SceneEntityCfg and params["robot_cfg"].name == "robot"
    assert params["robot_cfg"].joint_ids == slice(None) and params["robot_cfg"].body_ids == slice(None)
    assert params["motion_reference_cfg"].name == "motion_reference"
    assert "check_at_keyframe_threshold" not in params
    _, keys = names(kind)
    state = [(k, v) for k, v in vars(term).items() if isinstance(v, torch.Tensor)]
    expected = ["_" + k for k in keys] + ["_num_frames_should_reach", "_all_ones"]
    assert [k for k, _ in state] == expected
    dtypes = [v.dtype for _, v in state]
    assert dtypes == [torch.float32] * len(keys) + [torch.int32, torch.float32]
    assert all(v.shape == (3,) for _, v in state)
    assert all(float(v.abs().sum()) == 0.0 for _, v in state[:-1]) and bool((term._all_ones == 1).all())


@all_members
def test_given_selectors_are_kept(make_term, kind):
    robot, reference = SceneEntityCfg("robot"), SceneEntityCfg("motion_reference")
    term = make_term(kind, make_env(), robot_cfg=robot, motion_reference_cfg=reference)
    assert term.cfg.params["robot_cfg"] is robot and term.cfg.params["motion_reference_cfg"] is reference


@all_members
def test_step_log_before_the_first_update(make_term, kind):
    term = make_term(kind, make_env())
    error, keys = names(kind)
    log = term.get_log()
    assert list(log) == keys and all(type(v) is float for v in log.values())
    for key, value in log.items():
        is_sum = key == error or key in (error + "_xy", error + "_z")
        assert math.isnan(value) if is_sum else value == 0.0


@all_members
def test_only_admitted_steps_accumulate(make_term, kind):
    env = make_env(2)
    ref = env.scene["motion_reference"]
    ref.aiming_frame_idx[:] = torch.tensor([0, -1])
    term = make_term(kind, env)
    error, _ = names(kind)
    for value in (0.5, 0.25):
        set_error(kind, env, [value, value])
        term.update(dt=0.02)
    assert term._num_frames_should_reach.tolist() == [2, 0]
    assert buffer(term, error).tolist() == pytest.approx([0.75, 0.0])
    assert buffer(term, error + "_currently").tolist() == pytest.approx([0.25, 0.0])
    log = term.get_log(is_episode=False)
    assert log[error] == pytest.approx(0.375)  # the environment without admitted steps is left out
    assert log[error + "_currently"] == pytest.approx(0.125)  # ... but its 0.0 counts here
    assert bool((term._all_ones == 1).all())


@pytest.mark.parametrize("threshold, times, admitted", [
    (0.05, [0.1, 0.02], [0, 1]),
    (0.0, [0.0, 0.01], [1, 0]),
    (-1, [5.0, 0.0], [1, 1]),
    (None, [5.0, 0.0], [1, 1]),
])
def test_threshold_is_read_at_every_update(make_term, threshold, times, admitted):
    env = make_env(2)
    params = {} if threshold is None else {"check_at_keyframe_threshold": threshold}
    term = make_term("ShadowingJointPosMonitorTerm", env, **params)
    env.scene["motion_reference"].time_to_aiming_frame[:] = torch.tensor(times)
    set_error("ShadowingJointPosMonitorTerm", env, [1.0, 1.0])
    term.update(dt=0.02)
    assert term._num_frames_should_reach.tolist() == admitted
    assert "check_at_keyframe_threshold" not in term.cfg.params or threshold is not None
    term.cfg.params["check_at_keyframe_threshold"] = -1
    term.update(dt=0.02)
    assert term._num_frames_should_reach.tolist() == [a + 1 for a in admitted]


def test_base_position_splits_the_distance(make_term):
    env = make_env(1)
    term = make_term("ShadowingPositionMonitorTerm", env)
    robot = env.scene["robot"]
    env.scene["motion_reference"]._buffers.base_pos_w.zero_()
    for diff in ((3.0, 4.0, 12.0), (0.0, 0.0, -1.0)):
        robot.data.root_pos_w[:] = torch.tensor(diff)
        term.update(dt=0.02)
    assert [float(getattr(term, "_base_pos_error" + s)) for s in ("", "_xy", "_z", "_z_max")] == [14, 5, 13, 12]
    assert term._num_frames_should_reach.tolist() == [2]
    assert term.get_log() == pytest.approx({"base_pos_error": 7.0, "base_pos_error_currently": 1.0,
                                            "base_pos_error_xy": 2.5, "base_pos_error_z": 6.5,
                                            "base_pos_error_z_max": 12.0})


def test_base_position_uses_the_plane_mask(make_term):
    env = make_env(1, reference=None, masks={"base_pos_plane_mask": 0.0, "base_pos_height_mask": 1.0},
                   proven=False)
    term = make_term("ShadowingPositionMonitorTerm", env)
    env.scene["motion_reference"]._buffers.base_pos_w.zero_()
    env.scene["robot"].data.root_pos_w[:] = torch.tensor([3.0, 4.0, -2.0])
    term.update(dt=0.02)
    assert term.get_log() == pytest.approx({"base_pos_error": 2.0, "base_pos_error_currently": 2.0,
                                            "base_pos_error_xy": 0.0, "base_pos_error_z": 2.0,
                                            "base_pos_error_z_max": 2.0})


@pytest.mark.parametrize("kind", ["ShadowingJointPosMonitorTerm", "ShadowingJointVelMonitorTerm"])
@pytest.mark.parametrize("joint_ids, mean, maximum", [([2, 0], 0.2, 0.3), ([1], 0.5, 0.5),
                                                       (slice(None), 0.3, 0.5)])
def test_joint_errors_reduce_over_the_robot_selected_joints(make_term, kind, joint_ids, mean, maximum):
    env = make_env(1)
    term = make_term(kind, env, robot_cfg=SceneEntityCfg("robot", joint_ids=joint_ids))
    field = "joint_pos" if kind == "ShadowingJointPosMonitorTerm" else "joint_vel"
    getattr(env.scene["motion_reference"]._buffers, field).zero_()
    getattr(env.scene["robot"].data, field)[:] = torch.tensor([0.1, -0.5, 0.3])
    term.update(dt=0.02)
    prefix = field + "_error"
    assert float(buffer(term, prefix)) == pytest.approx(mean)
    assert float(buffer(term, prefix + "_max")) == pytest.approx(maximum)


def test_joint_errors_follow_the_reference_selection_in_robot_order(make_term):
    # reference joints declared c, a, b; the selector picks reference positions 2, 0 (joints b, c)
    from tests.fixtures.reference_entity import make_reference

    from tests.fixtures.monitor_env import DuckRobot

    robot = DuckRobot(1, joint_names=("a", "b", "c"))
    ref = make_reference(1, 2, ("c", "a", "b"), ("base", "l0", "l1"), proven=True)
    env = make_env(1, robot=robot, reference=ref)
    ref._buffers.joint_pos[:] = torch.tensor([0.75, 0.25, 0.5])
    robot.data.joint_pos[:] = 1.0
    term = make_term("ShadowingJointPosMonitorTerm", env,
                     motion_reference_cfg=SceneEntityCfg("motion_reference", joint_ids=[2, 0]))
    term.update(dt=0.02)
    assert float(term._joint_pos_error) == pytest.approx((0.5 + 0.25) / 2)
    assert float(term._joint_pos_error_max) == pytest.approx(0.5)


@pytest.mark.parametrize("kind", ["ShadowingJointPosMonitorTerm", "ShadowingJointVelMonitorTerm"])
def test_joint_selection_on_both_selectors_is_refused(make_term, kind):
    both = dict(robot_cfg=SceneEntityCfg("robot", joint_ids=[0, 1]),
                motion_reference_cfg=SceneEntityCfg("motion_reference", joint_ids=[1]))
    with pytest.raises(ValueError, match=kind + " cannot select joints on both robot_cfg and motion_reference_cfg"):
        make_term(kind, make_env(), **both)
    # either one alone is fine
    make_term(kind, make_env(), robot_cfg=both["robot_cfg"])
    make_term(kind, make_env(), motion_reference_cfg=both["motion_reference_cfg"])


def test_rotation_masking_is_read_at_every_update(make_term):
    env = make_env(1)
    term = make_term("ShadowingRotationMonitorTerm", env)
    set_error("ShadowingRotationMonitorTerm", env, [0.5])
    env.scene["motion_reference"]._buffers.validity[:] = False
    term.update(dt=0.02)
    assert float(term._base_rot_error_currently) == 0.0
    term.cfg.params["masking"] = False
    term.update(dt=0.02)
    assert float(term._base_rot_error_currently) == pytest.approx(0.5, abs=1e-5)
    assert "masking" in term.cfg.params and len(term.cfg.params) == 3


def test_link_error_in_the_base_frame(make_term):
    env = make_env(1)
    term = make_term("ShadowingLinkPosMonitorTerm", env, in_base_frame=True)
    robot, ref = env.scene["robot"], env.scene["motion_reference"]
    robot.data.root_pos_w[:] = torch.tensor([1.0, 0.0, 0.0])
    robot.data.body_link_pos_w[:] = torch.tensor([1.0, 0.0, 0.75])
    ref._buffers.link_pos_b[:] = torch.tensor([0.0, 0.0, 0.5])
    ref._buffers.link_pos_w[:] = 100.0
    term.update(dt=0.02)
    assert float(term._link_pos_error) == pytest.approx(0.25)
    assert float(term._link_pos_error_max) == pytest.approx(0.25)


@pytest.mark.parametrize("kind", [k for k in MEMBERS if k != "ShadowingJointVelMonitorTerm"])
def test_nan_at_a_frame_not_aimed_at_does_not_poison_the_episode(make_term, kind):
    env = make_env(2)
    ref = env.scene["motion_reference"]
    term = make_term(kind, env)
    error, keys = names(kind)
    set_error(kind, env, [0.5, 0.5])
    term.update(dt=0.02)
    # environment 1 now aims at no frame: the measure reads the last frame, which holds NaN
    ref.aiming_frame_idx[:] = torch.tensor([0, -1])
    getattr(ref._buffers, REFERENCE_FIELD[kind])[1, -1] = float("nan")
    term.update(dt=0.02)
    for key in keys:
        assert not bool(buffer(term, key).isnan().any()), key
    assert buffer(term, error).tolist() == pytest.approx([1.0, 0.5])
    assert buffer(term, error + "_currently").tolist() == pytest.approx([0.5, 0.0])
    assert not any(math.isnan(v) for v in term.get_log().values())


@pytest.mark.parametrize("kind", [k for k in MEMBERS if k != "ShadowingJointVelMonitorTerm"])
def test_nan_at_an_admitted_step_propagates(make_term, kind):
    env = make_env(2)
    ref = env.scene["motion_reference"]
    term = make_term(kind, env)
    error, keys = names(kind)
    set_error(kind, env, [0.5, 0.5])
    getattr(ref._buffers, REFERENCE_FIELD[kind])[1, 0] = float("nan")
    term.update(dt=0.02)
    assert math.isnan(buffer(term, error).tolist()[1])
    max_key = keys[-1]
    assert math.isnan(buffer(term, max_key).tolist()[1])
    log = term.get_log()
    assert log[error] == pytest.approx(0.5)  # NaN-skipping mean leaves environment 1 out
    assert math.isnan(log[max_key])


@pytest.mark.parametrize("kind, env_kw, error", [
    ("ShadowingJointVelMonitorTerm", {}, ValueError),
    ("ShadowingJointPosMonitorTerm", {"proven": False}, AttributeError),
    ("ShadowingPositionMonitorTerm", {"proven": False}, AttributeError),
])
def test_a_failing_measure_changes_no_buffer(make_term, kind, env_kw, error):
    env = make_env(2, **env_kw)
    term = make_term(kind, env)
    before = {k: v.clone() for k, v in vars(term).items() if isinstance(v, torch.Tensor)}
    env.scene["motion_reference"]._buffers.joint_vel[0, 0] = float("nan")
    with pytest.raises(error):
        term.update(dt=0.02)
    after = {k: v for k, v in vars(term).items() if isinstance(v, torch.Tensor)}
    assert list(after) == list(before) and all(torch.equal(before[k], after[k]) for k in before)


@all_members
def test_reset_latches_the_episode_and_restarts_the_accumulators(make_term, kind):
    env = make_env(2)
    term = make_term(kind, env)
    error, keys = names(kind)
    for values in ([0.2, 0.4], [0.6, 0.8]):
        set_error(kind, env, values)
        term.update(dt=0.02)
    kept = {k: buffer(term, k).clone() for k in keys}
    term.reset_idx(torch.tensor([0]))
    episodic = {k: v for k, v in vars(term).items() if k.startswith("_episodic_")}
    assert list(episodic) == ["_episodic_" + k for k in keys if not k.endswith("_currently")]
    assert all(v.shape == (1,) for v in episodic.values())
    assert float(getattr(term, "_episodic_" + error)) == pytest.approx(0.4)
    assert term._num_frames_should_reach.tolist() == [0, 2]
    for key in keys:
        if key.endswith("_currently"):  # untouched by a reset
            assert torch.equal(buffer(term, key), kept[key])
        else:
            assert buffer(term, key).tolist()[0] == 0.0
            assert buffer(term, key).tolist()[1] == pytest.approx(kept[key].tolist()[1])
    log = term.get_log(is_episode=True)
    assert list(log) == [k for k in keys if not k.endswith("_currently")]
    assert log[error] == pytest.approx(0.4) and all(type(v) is float for v in log.values())
    assert log[keys[-1]] == pytest.approx(0.6)


@all_members
def test_reset_with_a_slice_latches_independent_values(make_term, kind):
    env = make_env(2)
    term = make_term(kind, env)
    error, keys = names(kind)
    set_error(kind, env, [0.2, 0.4])
    term.update(dt=0.02)
    term.reset_idx(slice(None))
    latched = {k: v.clone() for k, v in vars(term).items() if k.startswith("_episodic_")}
    assert all(v.shape == (2,) for v in latched.values())
    assert getattr(term, "_episodic_" + keys[-1]).tolist() == pytest.approx([0.2, 0.4])
    set_error(kind, env, [1.0, 1.0])
    term.update(dt=0.02)
    assert all(torch.equal(getattr(term, k), v) for k, v in latched.items())


@all_members
@pytest.mark.parametrize("env_ids, kind_of_error", [([-1], IndexError), ([True, False], TypeError), ([2], IndexError)])
def test_reset_refuses_bad_ids_and_keeps_every_buffer(make_term, kind, env_ids, kind_of_error):
    env = make_env(2)
    term = make_term(kind, env)
    set_error(kind, env, [0.2, 0.4])
    term.update(dt=0.02)
    before = {k: v.clone() for k, v in vars(term).items() if isinstance(v, torch.Tensor)}
    with pytest.raises(kind_of_error, match="env_ids"):
        term.reset_idx(env_ids)
    after = {k: v for k, v in vars(term).items() if isinstance(v, torch.Tensor)}
    assert list(after) == list(before) and all(torch.equal(before[k], after[k]) for k in before)


@all_members
def test_episode_without_admitted_steps(make_term, kind):
    env = make_env(2)
    env.scene["motion_reference"].aiming_frame_idx[:] = -1
    term = make_term(kind, env)
    error, keys = names(kind)
    set_error(kind, env, [0.2, 0.4])
    term.update(dt=0.02)
    term.reset_idx(torch.tensor([1]))
    log = term.get_log(is_episode=True)
    assert math.isnan(log[error]) and log[keys[-1]] == 0.0


@all_members
@pytest.mark.parametrize("env_ids", [torch.tensor([], dtype=torch.long), []])
def test_episode_log_after_a_reset_of_no_environment(make_term, kind, env_ids):
    term = make_term(kind, make_env(2))
    error, keys = names(kind)
    term.update(dt=0.02)
    term.reset_idx(env_ids)
    log = term.get_log(is_episode=True)
    assert list(log) == [k for k in keys if not k.endswith("_currently")]
    assert all(type(v) is float and math.isnan(v) for v in log.values())
