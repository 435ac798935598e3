"""The cached centre-of-mass articulation: its view fetches the centres of mass at most once between
two writes of mass properties, and every write (also a failing one) empties the cache and marks
the data's centre-of-mass-dependent buffers stale."""
import pytest

massmemo = pytest.importorskip("orvo_engine_isaacsim.massmemo")
torch = pytest.importorskip("torch")

from tests.fixtures.tiny_env import ROBOT, tiny_env_cfg  # noqa: E402

STALE = ("_body_com_pose_b", "_root_link_vel_w", "_body_link_vel_w")
SETTERS = ("set_coms", "set_masses", "set_inertias")


@pytest.fixture
def env():
    from isaaclab.envs import ManagerBasedRLEnv

    cfg = tiny_env_cfg(num_envs=3)
    cfg.scene.robot = cfg.scene.robot.replace(class_type=massmemo.CachedComArticulation)
    env = ManagerBasedRLEnv(cfg)
    with env.sim.record_physics_calls():  # the tests count the view's fetches
        yield env
    env.close()


@pytest.fixture
def robot(env):
    return env.scene[ROBOT]


def fetches(env, name="get_coms"):
    return sum(1 for call in env.scene.physics_call_log if call.name == name)


def test_the_articulation_patches_its_view_with_a_cache(robot):
    assert isinstance(robot, massmemo.Articulation)
    memo = robot._massmemo
    assert type(memo) is massmemo._Massmemo and memo._data is robot.data
    view = robot.root_physx_view
    assert view.get_coms == memo.get_coms
    for name in SETTERS:
        wrapper = view.__dict__[name]
        assert wrapper.__name__ == name and wrapper.__wrapped__.__name__ == name


def test_reads_between_writes_fetch_once_and_hand_out_copies(env, robot):
    view, memo = robot.root_physx_view, robot._massmemo
    memo.invalidate()
    start = fetches(env)
    first, second = view.get_coms(), view.get_coms()
    assert fetches(env) - start == 1
    assert first is not second and torch.equal(first, second)
    first[:] = 7.0
    assert not torch.equal(second, first) and not torch.equal(memo._cached, first)
    assert not torch.equal(view.get_coms(), first) and fetches(env) - start == 1
    # Other reads of the view are not cached.
    before = fetches(env, "get_masses")
    view.get_masses(), view.get_masses()
    assert fetches(env, "get_masses") - before == 2


@pytest.mark.parametrize("setter", SETTERS)
def test_every_write_passes_through_and_empties_the_cache(env, robot, setter):
    view, memo = robot.root_physx_view, robot._massmemo
    getter = "get_" + setter[4:]
    view.get_coms()
    for name in STALE:
        getattr(robot.data, name).timestamp = 5.0
    values = getattr(view, getter)() + 0.5
    indices = torch.tensor([0, 2], dtype=torch.int32)
    log_start = len(env.scene.physics_call_log)
    assert getattr(view, setter)(values, indices=indices) is None
    (call,) = [c for c in env.scene.physics_call_log[log_start:] if c.name == setter]
    assert torch.equal(call.args[1], indices)  # passed on as given
    assert memo._cached is None
    for name in STALE:
        timestamp = getattr(robot.data, name).timestamp
        assert timestamp == -1.0 and type(timestamp) is float
    start = fetches(env)
    written = getattr(view, getter)()
    assert torch.equal(written[[0, 2]], values[[0, 2]])
    view.get_coms()
    assert fetches(env) - start == 1


def test_a_failing_write_still_empties_the_cache(env, robot):
    view, memo = robot.root_physx_view, robot._massmemo
    view.get_coms()
    robot.data._body_com_pose_b.timestamp = 3.0
    with pytest.raises(TypeError, match="indices must be an integer tensor"):
        view.set_coms(view.get_coms(), [0, 1])
    assert memo._cached is None and robot.data._body_com_pose_b.timestamp == -1.0


def test_the_data_sees_written_centres_of_mass_at_once(env, robot):
    view = robot.root_physx_view
    assert not robot.data.body_com_pos_b.any()
    coms = view.get_coms()
    coms[..., 0:3] = 0.25
    view.set_coms(coms, torch.arange(3, dtype=torch.int32))
    assert torch.equal(robot.data.body_com_pos_b, torch.full_like(robot.data.body_com_pos_b, 0.25))


def test_invalidate_fetches_nothing_and_a_missing_buffer_fails_after_clearing(env, robot):
    memo = robot._massmemo
    robot.root_physx_view.get_coms()
    start = fetches(env)
    assert memo.invalidate() is None
    assert fetches(env) == start and memo._cached is None

    class Data:
        _body_com_pose_b = type("Buffer", (), {"timestamp": 1.0})()

    memo._data = Data()
    memo._cached = torch.zeros(1)
    with pytest.raises(AttributeError, match="_root_link_vel_w"):
        memo.invalidate()
    assert memo._cached is None and Data._body_com_pose_b.timestamp == -1.0


def test_a_failing_fetch_leaves_the_cache_empty():
    calls = []

    class View:
        def get_coms(self):
            calls.append("get")
            raise RuntimeError("physics view expired")

        def set_coms(self, values, indices):
            return "written"

        set_masses = set_inertias = set_coms

    from types import SimpleNamespace as NS

    view = View()
    memo = massmemo._Massmemo(view, NS(**{name: NS(timestamp=0.0) for name in STALE}))
    with pytest.raises(RuntimeError, match="expired"):
        view.get_coms()
    assert memo._cached is None and calls == ["get"]
    assert view.set_masses(1, indices=2) == "written"


def test_a_patched_view_and_its_cache_are_freed_together():
    import gc
    import weakref

    class View:
        def get_coms(self):
            return torch.zeros(2, 7)

        def set_coms(self, values, indices):
            pass

        set_masses = set_inertias = set_coms

    view = View()
    memo = massmemo._Massmemo(view, object())
    refs = weakref.ref(view), weakref.ref(memo)
    del view, memo
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_centre_of_mass_randomisation_and_snapshots_work_over_the_cache(env, robot):
    from orvo_engine_isaacsim.jostlekit import randomize_body_com
    from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider
    from isaaclab.managers import SceneEntityCfg

    provider = IsaacSimSnapshotProvider(env)
    snapshot = provider._capture_native_properties()
    asset_cfg = SceneEntityCfg(ROBOT)
    asset_cfg.resolve(env.scene)
    randomize_body_com(env, None, {"x": (0.1, 0.2)}, asset_cfg)
    moved = robot.data.body_com_pos_b[..., 0]
    assert bool(((moved >= 0.1) & (moved <= 0.2)).all())
    provider._restore_native_properties(snapshot, provider._capture_native_properties())
    assert not robot.data.body_com_pos_b.any()
    assert torch.equal(robot.root_physx_view.get_coms(), snapshot["articulations"][ROBOT]["coms"])


@pytest.mark.parametrize("filled", [True, False], ids=["cache-filled-at-capture", "cache-empty-at-capture"])
def test_a_whole_snapshot_restores_over_a_cache_filled_or_emptied_since(env, robot, filled):
    """The cached copy is no state: a snapshot taken with the cache filled restores after a write emptied it
    (and the other way round), writing the centres of mass back, rather than refusing once it has written
    them."""
    from orvo_engine_isaacsim.jostlekit import randomize_body_com
    from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider
    from isaaclab.managers import SceneEntityCfg

    provider = IsaacSimSnapshotProvider(env)
    view = robot.root_physx_view
    if filled:
        view.get_coms()
    else:
        robot._massmemo.invalidate()
    snapshot = provider.capture()
    before = view.get_coms()
    asset_cfg = SceneEntityCfg(ROBOT)
    asset_cfg.resolve(env.scene)
    randomize_body_com(env, None, {"x": (0.1, 0.2)}, asset_cfg)
    if not filled:
        view.get_coms()  # filled now, empty in the snapshot
    provider.restore(snapshot)
    assert torch.equal(view.get_coms(), before)
