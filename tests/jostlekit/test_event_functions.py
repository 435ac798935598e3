"""The backend's own event functions on a small duck-typed scene."""
import math
from types import SimpleNamespace

import pytest

torch = pytest.importorskip("torch")
jostlekit = pytest.importorskip("orvo_engine_isaacsim.jostlekit")
from isaaclab.managers import SceneEntityCfg  # noqa: E402

NUM_ENVS, JOINTS = 4, ["a", "b", "c"]


class RecordingView:
    def __init__(self, coms):
        self.coms, self.calls = coms, []

    def get_coms(self):
        self.calls.append("get_coms")
        return self.coms.clone()

    def set_coms(self, coms, indices):
        self.calls.append(("set_coms", indices.clone()))
        self.coms[indices.long()] = coms[indices.long()]


class Scene(dict):
    num_envs = NUM_ENVS


def _selector(name, joint_ids=slice(None), body_ids=slice(None)):
    cfg = SceneEntityCfg(name)
    cfg.joint_ids, cfg.body_ids = joint_ids, body_ids
    return cfg


@pytest.fixture
def env():
    return _make_env()


def _make_env():
    torch.manual_seed(0)
    robot = SimpleNamespace(
        joint_names=list(JOINTS), num_joints=3, num_bodies=2, device="cpu",
        data=SimpleNamespace(default_joint_pos=torch.arange(12, dtype=torch.float32).reshape(4, 3)),
        root_physx_view=RecordingView(torch.zeros(NUM_ENVS, 2, 7)))
    lidar = SimpleNamespace(num_rays=5, ray_starts=torch.rand(NUM_ENVS, 5, 3),
                            ray_directions=torch.nn.functional.normalize(torch.rand(NUM_ENVS, 5, 3), dim=-1))
    # The action drives two joints in its own order.
    action = SimpleNamespace(_offset=torch.zeros(NUM_ENVS, 2), _joint_names=["c", "a"])
    return SimpleNamespace(scene=Scene(robot=robot, lidar=lidar), num_envs=NUM_ENVS, device="cpu",
                           action_manager=SimpleNamespace(get_term={"joint_pos": action}.__getitem__))


def robot(env):
    return env.scene["robot"]


# --- default joint positions -------------------------------------------------

def test_default_joint_pos_none_params_only_records_nominal(env):
    before = robot(env).data.default_joint_pos.clone()
    jostlekit.randomize_default_joint_pos(env, None, _selector("robot"), None)
    data = robot(env).data
    assert torch.equal(data.default_joint_pos, before) and torch.equal(data.default_joint_pos_nominal, before[0])
    assert not env.action_manager.get_term("joint_pos")._offset.any()


def test_default_joint_pos_full_slice_moves_rows_and_action_columns_by_name(env):
    before = robot(env).data.default_joint_pos.clone()
    ids = torch.tensor([1, 3])
    jostlekit.randomize_default_joint_pos(env, ids, _selector("robot"), (1.0, 2.0))
    after = robot(env).data.default_joint_pos
    delta = after - before
    assert torch.equal(after[[0, 2]], before[[0, 2]])
    assert bool(((delta[ids] >= 1.0) & (delta[ids] <= 2.0)).all())
    offset = env.action_manager.get_term("joint_pos")._offset
    assert torch.equal(offset[ids], after[ids][:, [2, 0]]) and not offset[[0, 2]].any()
    nominal = robot(env).data.default_joint_pos_nominal
    assert nominal.shape == (3,) and torch.equal(nominal, before[0])


def test_default_joint_pos_picked_joints_in_reverse_order(env):
    before = robot(env).data.default_joint_pos.clone()
    jostlekit.randomize_default_joint_pos(env, None, _selector("robot", joint_ids=[2, 0]), (5.0, 5.0),
                                          operation="add", distribution="uniform")
    after = robot(env).data.default_joint_pos
    assert torch.equal(after[:, 1], before[:, 1])
    assert torch.allclose(after[:, [0, 2]], before[:, [0, 2]] + 5.0)
    # Each value reaches the action column of its own joint ("c" first, "a" second).
    offset = env.action_manager.get_term("joint_pos")._offset
    assert torch.equal(offset, after[:, [2, 0]])


def test_default_joint_pos_accumulates_and_nominal_is_taken_per_call(env):
    first = robot(env).data.default_joint_pos.clone()
    jostlekit.randomize_default_joint_pos(env, None, _selector("robot"), (1.0, 1.0))
    jostlekit.randomize_default_joint_pos(env, None, _selector("robot"), (1.0, 1.0))
    data = robot(env).data
    assert torch.allclose(data.default_joint_pos, first + 2.0)
    assert torch.allclose(data.default_joint_pos_nominal, first[0] + 1.0)
    data.default_joint_pos += 10.0
    assert torch.allclose(data.default_joint_pos_nominal, first[0] + 1.0)  # a copy


def test_default_joint_pos_without_action_term_leaves_defaults(env):
    env.action_manager = SimpleNamespace(get_term={}.__getitem__)
    before = robot(env).data.default_joint_pos.clone()
    with pytest.raises(KeyError):
        jostlekit.randomize_default_joint_pos(env, None, _selector("robot"), (1.0, 2.0))
    assert torch.equal(robot(env).data.default_joint_pos, before)
    assert not hasattr(robot(env).data, "default_joint_pos_nominal")


# --- encoder bias ------------------------------------------------------------

def test_encoder_bias_created_once_and_drawn_in_place(env):
    jostlekit.randomize_encoder_bias(env, torch.tensor([2]), _selector("robot", joint_ids=[0, 2]), (0.5, 0.5))
    bias = robot(env).data.encoder_bias
    expected = torch.zeros(NUM_ENVS, 3)
    expected[2, [0, 2]] = 0.5
    assert torch.equal(bias, expected) and bias.dtype == torch.get_default_dtype()
    jostlekit.randomize_encoder_bias(env, None, _selector("robot"), (-1.0, -1.0))
    assert robot(env).data.encoder_bias is bias and torch.equal(bias, torch.full((NUM_ENVS, 3), -1.0))


def test_encoder_bias_uses_an_existing_tensor(env):
    shared = torch.zeros(NUM_ENVS, 3)
    robot(env).data.encoder_bias = shared
    jostlekit.randomize_encoder_bias(env, [0, 1], _selector("robot"), (0.1, 0.2))
    assert robot(env).data.encoder_bias is shared
    assert bool(((shared[:2] >= 0.1) & (shared[:2] <= 0.2)).all()) and not shared[2:].any()


# --- centre of mass ----------------------------------------------------------

@pytest.mark.parametrize("env_ids, body_ids", [(torch.tensor([], dtype=torch.long), slice(None)), (None, [])])
def test_body_com_empty_selection_touches_nothing(env, env_ids, body_ids):
    jostlekit.randomize_body_com(env, env_ids, {"x": (1.0, 1.0)}, _selector("robot", body_ids=body_ids))
    assert robot(env).root_physx_view.calls == []


def test_body_com_only_z_moves_selected_envs_by_one_offset_per_env(env):
    view = robot(env).root_physx_view
    view.coms[..., 3:] = 0.25
    jostlekit.randomize_body_com(env, slice(0, None, 2), {"z": (0.1, 0.2)}, _selector("robot"))
    assert view.calls[0] == "get_coms" and view.calls[1][0] == "set_coms"
    assert torch.equal(view.calls[1][1], torch.tensor([0, 2]))
    coms = view.coms
    assert not coms[..., :2].any() and torch.equal(coms[..., 3:], torch.full((4, 2, 4), 0.25))
    assert not coms[[1, 3], :, 2].any()
    z = coms[[0, 2], :, 2]
    assert bool(((z >= 0.1) & (z <= 0.2)).all()) and torch.equal(z[:, 0], z[:, 1])


def test_body_com_two_dimensional_view_and_accumulation(env):
    # A single-body asset whose view returns one pose per environment.
    view = RecordingView(torch.zeros(NUM_ENVS, 7))
    robot(env).root_physx_view, robot(env).num_bodies = view, 1
    for _ in range(2):
        jostlekit.randomize_body_com(env, None, {"x": (1.0, 1.0)}, _selector("robot"))
    assert view.coms.shape == (NUM_ENVS, 7) and torch.equal(view.coms[:, 0], torch.full((NUM_ENVS,), 2.0))


# --- ray offsets -------------------------------------------------------------

def test_ray_offsets_zero_ranges_keep_the_pattern(env):
    lidar = env.scene["lidar"]
    starts, dirs = lidar.ray_starts.clone(), lidar.ray_directions.clone()
    jostlekit.randomize_ray_offsets(env, None, _selector("lidar"), {})
    assert torch.allclose(lidar.ray_starts, starts) and torch.allclose(lidar.ray_directions, dirs, atol=1e-6)


def test_ray_offsets_translation_per_env_and_yaw_turns_directions(env):
    lidar = env.scene["lidar"]
    starts, dirs = lidar.ray_starts.clone(), lidar.ray_directions.clone()
    buffers = lidar.ray_starts
    jostlekit.randomize_ray_offsets(env, torch.tensor([1, 3]), _selector("lidar"),
                                    {"z": (0.5, 1.0), "yaw": (math.pi / 2, math.pi / 2)})
    assert lidar.ray_starts is buffers  # written in place
    moved = lidar.ray_starts - starts
    assert not moved[[0, 2]].any() and not moved[..., :2].any()
    assert torch.allclose(moved[1, :, 2], moved[1, 0, 2].expand(5)) and 0.5 <= float(moved[1, 0, 2]) <= 1.0
    turned = lidar.ray_directions[[1, 3]]
    expected = torch.stack([-dirs[[1, 3]][..., 1], dirs[[1, 3]][..., 0], dirs[[1, 3]][..., 2]], dim=-1)
    assert torch.allclose(turned, expected, atol=1e-6) and torch.equal(lidar.ray_directions[[0, 2]], dirs[[0, 2]])


def _com(env, ids, ranges):
    jostlekit.randomize_body_com(env, ids, ranges, _selector("robot"))


def _rays(env, ids, ranges):
    jostlekit.randomize_ray_offsets(env, ids, _selector("lidar"), ranges)


@pytest.mark.parametrize("event, name", [(_com, "com_range"), (_rays, "offset_pose_ranges")], ids=["com", "rays"])
@pytest.mark.parametrize("ranges, error, detail", [
    ([(0.0, 1.0)] * 3, TypeError, " must be a mapping of name to (lower, upper), got [(0.0, 1.0), (0.0, 1.0), (0.0, 1.0)]."),
    ({"Z": (0.0, 1.0)}, ValueError, " has the unknown key 'Z'; expected "),
    ({"x": 0.5}, ValueError, "['x'] must be a (lower, upper) pair of numbers with lower <= upper, got 0.5."),
    ({"x": (1.0, 0.0)}, ValueError, "['x'] must be a (lower, upper) pair of numbers with lower <= upper, got (1.0, 0.0)."),
    ({"x": (0.0, float("nan"))}, ValueError, "['x'] must be a (lower, upper) pair of numbers with lower <= upper, got (0.0, nan)."),
    ({"x": "ab"}, ValueError, "['x'] must be a (lower, upper) pair of numbers with lower <= upper, got 'ab'."),
], ids=["not-mapping", "misspelt-key", "not-pair", "reversed", "nan", "text"])
def test_body_events_refuse_bad_ranges_and_change_nothing(env, event, name, ranges, error, detail):
    view, lidar = robot(env).root_physx_view, env.scene["lidar"]
    starts = lidar.ray_starts.clone()
    with pytest.raises(error) as info:
        event(env, None, ranges)
    assert str(info.value).startswith(name + detail)
    assert view.calls == [] and torch.equal(lidar.ray_starts, starts)


@pytest.mark.parametrize("call", [
    lambda env, ids: _com(env, ids, {"x": (0.0, 1.0)}),
    lambda env, ids: _rays(env, ids, {"x": (0.0, 1.0)}),
    lambda env, ids: jostlekit.randomize_encoder_bias(env, ids, _selector("robot"), (0.0, 1.0)),
    lambda env, ids: jostlekit.randomize_default_joint_pos(env, ids, _selector("robot"), (0.0, 1.0)),
], ids=["com", "rays", "encoder-bias", "default-joint-pos"])
@pytest.mark.parametrize("ids, error, message", [
    (torch.tensor([1.7]), TypeError, "env_ids must be integer environment indices, got a tensor of torch.float32."),
    ([0, 1.7], TypeError, "env_ids must be integer environment indices, got 1.7."),
    (torch.tensor([1], device="meta"), ValueError, "env_ids are on device 'meta', the environment runs on 'cpu'."),
], ids=["float-tensor", "float-list", "other-device"])
def test_event_functions_refuse_ids_that_are_not_integer_indices_on_the_device(env, call, ids, error, message):
    before = (robot(env).data.default_joint_pos.clone(), env.scene["lidar"].ray_starts.clone())
    with pytest.raises(error) as info:
        call(env, ids)
    assert str(info.value) == message
    assert torch.equal(robot(env).data.default_joint_pos, before[0]) and torch.equal(env.scene["lidar"].ray_starts, before[1])
    assert robot(env).root_physx_view.calls == []


def _rows_state(env):
    data, lidar = robot(env).data, env.scene["lidar"]
    return [data.default_joint_pos, getattr(data, "encoder_bias", torch.zeros(NUM_ENVS, 3)), robot(env).root_physx_view.coms,
            lidar.ray_starts, lidar.ray_directions, env.action_manager.get_term("joint_pos")._offset]


@pytest.mark.parametrize("call", [
    lambda env, ids: _com(env, ids, {"x": (0.5, 1.0)}),
    lambda env, ids: _rays(env, ids, {"z": (0.5, 1.0), "yaw": (0.5, 1.0)}),
    lambda env, ids: jostlekit.randomize_encoder_bias(env, ids, _selector("robot", joint_ids=[0, 2]), (0.5, 1.0)),
    lambda env, ids: jostlekit.randomize_default_joint_pos(env, ids, _selector("robot", joint_ids=[2, 0]), (0.5, 1.0)),
    lambda env, ids: jostlekit.randomize_default_joint_pos(env, ids, _selector("robot"), (0.5, 1.0)),
], ids=["com", "rays", "encoder-bias", "default-joint-pos-picked", "default-joint-pos-all"])
def test_event_functions_take_a_slice_of_environments_as_the_rows_it_selects(call):
    untouched = _rows_state(_make_env())
    by_slice, by_index = _make_env(), _make_env()
    torch.manual_seed(1)
    call(by_slice, slice(1, None, 2))
    torch.manual_seed(1)
    call(by_index, torch.tensor([1, 3]))
    for got, want, before in zip(_rows_state(by_slice), _rows_state(by_index), untouched):
        assert torch.equal(got, want) and torch.equal(got[[0, 2]], before[[0, 2]])
    assert any(not torch.equal(got, before) for got, before in zip(_rows_state(by_slice), untouched))


@pytest.mark.parametrize("call, state", [
    (jostlekit.randomize_encoder_bias, lambda env: robot(env).data.encoder_bias),
    (jostlekit.randomize_default_joint_pos, lambda env: robot(env).data.default_joint_pos),
], ids=["encoder-bias", "default-joint-pos"])
@pytest.mark.parametrize("joints, kept", [(slice(0, 2), [2]), (slice(1, None), [0]), (slice(None, None, 2), [1])])
def test_joint_events_change_only_the_joints_a_partial_slice_picks(env, call, state, joints, kept):
    robot(env).data.encoder_bias = torch.zeros(NUM_ENVS, 3)
    before = state(env).clone()
    call(env, None, _selector("robot", joint_ids=joints), (0.5, 1.0))
    changed = [j for j in range(3) if j not in kept]
    assert torch.equal(state(env)[:, kept], before[:, kept])
    assert bool((state(env)[:, changed] - before[:, changed] >= 0.5).all())


def test_event_functions_have_inspectable_signatures():
    import inspect

    assert list(inspect.signature(jostlekit.randomize_default_joint_pos).parameters) == [
        "env", "env_ids", "asset_cfg", "offset_distribution_params", "operation", "distribution"]
    assert list(inspect.signature(jostlekit.randomize_body_com).parameters) == [
        "env", "env_ids", "com_range", "asset_cfg"]
    assert list(inspect.signature(jostlekit.randomize_encoder_bias).parameters) == [
        "env", "env_ids", "asset_cfg", "bias_range"]
    assert list(inspect.signature(jostlekit.randomize_ray_offsets).parameters) == [
        "env", "env_ids", "asset_cfg", "offset_pose_ranges", "distribution"]


@pytest.mark.parametrize("name", ["randomize_default_joint_pos", "randomize_encoder_bias", "randomize_body_com",
                                  "randomize_ray_offsets"])
def test_event_functions_are_named_like_module_functions(name):
    import pickle

    func = getattr(jostlekit, name)
    assert (func.__name__, func.__qualname__, func.__module__) == (name, name, "orvo_engine_isaacsim.jostlekit")
    assert pickle.loads(pickle.dumps(func)) is func


def test_default_joint_pos_passes_on_a_failing_joint_ids_comparison(env):
    np = pytest.importorskip("numpy")
    before = robot(env).data.default_joint_pos.clone()
    # `joint_ids == slice(None)` has no truth value for an array: the host's error, not a pending one.
    with pytest.raises(ValueError, match="truth value of an array"):
        jostlekit.randomize_default_joint_pos(env, None, _selector("robot", joint_ids=np.array([0, 2])), (0.1, 0.2))
    assert torch.equal(robot(env).data.default_joint_pos, before)
