"""The physics simulation view and its rigid-body views, and the play/stop/render notifications of the
simulation that assets and sensors follow."""

import gc
import types

import pytest
import torch
from isaacsim.core.simulation_manager import SimulationManager
from omni.physics.tensors.impl.api import glob_to_regex

from isaaclab.assets import RigidObjectCfg, simple_robot_cfg
from isaaclab.scene import InteractiveScene
from isaaclab.sensors import SensorBase, SensorBaseCfg
from isaaclab.sim import SimulationCfg, SimulationContext
from isaaclab.utils import configclass

CHAIN = dict(body_parents=[None, "base", "link_1"], body_joints=[None, "joint_0", "joint_1"],
             body_offsets=[(0, 0, 0), (0, 0, 0.5), (0.4, 0, 0)], joint_axes=(0.0, 1.0, 0.0))


class Probe(SensorBase):
    """A sensor that records the hooks the simulation drives."""

    def __init__(self, cfg):
        self.calls = []
        super().__init__(cfg)

    def _initialize_impl(self):
        super()._initialize_impl()
        self.calls.append("init")

    def _invalidate_initialize_callback(self, event=None):
        super()._invalidate_initialize_callback(event)
        self.calls.append(("invalidate", event.type))

    def _set_debug_vis_impl(self, debug_vis):
        pass

    def _debug_vis_callback(self, event):
        self.calls.append(("draw", event.type))

    def _update_buffers_impl(self, env_ids):
        pass


@configclass
class ProbeCfg(SensorBaseCfg):
    class_type: type = Probe


def scene(num_envs=3, device="cpu"):
    SimulationContext(SimulationCfg(dt=0.01, device=device))
    cfg = types.SimpleNamespace(num_envs=num_envs, env_spacing=2.0, robot=simple_robot_cfg(2, **CHAIN),
                                crate=RigidObjectCfg(prim_path="{ENV_REGEX_NS}/Crate", mass=2.0),
                                probe=ProbeCfg(prim_path="{ENV_REGEX_NS}/Robot/link_2"))
    return InteractiveScene(cfg)


@pytest.mark.parametrize("pattern, path, matches", [
    ("/World/envs/env_*/Robot/(a|b)", "/World/envs/env_12/Robot/a", True),
    ("/World/envs/env_*/Robot/(a|b)", "/World/envs/env_0/Robot/b", True),
    ("/World/envs/env_*/Robot/(a|b)", "/World/envs/env_0/Robot/ab", False),
    ("/World/envs/env_*/Robot/(a|b)", "/World/envs/env_0/x/Robot/a", False),  # "*" stays in one component
    ("/World/envs/env_*/Robot.base", "/World/envs/env_0/RobotXbase", False),  # everything else is literal
    ("/World/*/(Crate|Robot/link_1)", "/World/envs/Robot/link_1", True),
])
def test_prim_path_globs(pattern, path, matches):
    assert bool(glob_to_regex(pattern).fullmatch(path)) is matches


@pytest.mark.parametrize("pattern", ["", "/World/(a|b", "/World/a)", None])
def test_bad_globs_are_refused(pattern):
    with pytest.raises(ValueError):
        glob_to_regex(pattern)


def test_rigid_body_views_report_the_bodies_the_articulation_simulates():
    s = scene()
    robot, crate, sim = s["robot"], s["crate"], s.sim
    view = SimulationManager.get_physics_sim_view().create_rigid_body_view("/World/envs/env_*/Robot/(link_2|base)")
    # environment after environment, each in the articulation's body order
    assert view.count == 6
    assert view.prim_paths == [f"/World/envs/env_{e}/Robot/{b}" for e in range(3) for b in ("base", "link_2")]
    mixed = SimulationManager.get_physics_sim_view().create_rigid_body_view("/World/envs/env_*/(Crate|Robot/link_1)")
    assert mixed.prim_paths == [p for e in range(3) for p in (f"/World/envs/env_{e}/Robot/link_1", f"/World/envs/env_{e}/Crate")]
    assert SimulationManager.get_physics_sim_view().create_rigid_body_view("/World/envs/env_*/Arm").count == 0

    root = robot.data.root_state_w.clone()
    root[:, 10:13] = torch.tensor([0.2, -0.4, 0.9])
    robot.write_root_state_to_sim(root)
    for step in range(4):  # the views read the physics live, step after step
        robot.set_joint_position_target(torch.tensor([[0.6, -0.2]] * 3))
        s.write_data_to_sim()
        sim.step(render=False)
        s.update(sim.get_physics_dt())
        body = robot.data.body_state_w[:, [0, 2]].reshape(6, 13)
        transforms, velocities = view.get_transforms(), view.get_velocities()
        assert torch.equal(transforms[:, 0:3], body[:, 0:3])
        assert torch.equal(transforms[:, 3:7], body[:, [4, 5, 6, 3]])  # x, y, z, w
        assert torch.equal(velocities, body[:, 7:13])
    assert not torch.equal(body[:, 0:3], robot.data.root_state_w[:, None, 0:3].expand(3, 2, 3).reshape(6, 3))
    crate_rows = mixed.get_transforms()[1::2]
    assert torch.equal(crate_rows[:, 0:3], crate.data.root_state_w[:, 0:3])


@pytest.mark.parametrize("device", ["cpu", "cpu:0", torch.device("cpu", 0)])
def test_views_take_indices_where_torch_puts_the_simulation_devices_tensors(device):
    """Torch puts a tensor for "cpu:0" on "cpu": indices made for the simulation device are on the views' device,
    and indices elsewhere are refused naming it as torch does."""
    s = scene(num_envs=2, device=device)
    indices = torch.arange(2, dtype=torch.int32, device=device)
    for view in (s["robot"].root_physx_view, s["crate"].root_physx_view):
        for rows in (indices, indices[1:]):
            force = torch.ones(len(rows) * view.max_links, 3)
            view.apply_forces_and_torques_at_position(force, torch.zeros_like(force), None, rows, False)
        with pytest.raises(ValueError, match="indices must be on cpu, got meta"):
            view.apply_forces_and_torques_at_position(force, None, None, indices.to("meta"), False)


def test_stop_and_play_rebuild_the_physics_assets_and_sensors():
    s = scene(num_envs=2)
    sim, robot, probe = s.sim, s["robot"], s["probe"]
    sim_view = SimulationManager.get_physics_sim_view()
    view = sim_view.create_rigid_body_view("/World/envs/env_*/Robot/base")
    assert probe.calls == ["init"] and probe.is_initialized
    assert [p.GetPath().pathString for p in probe._parent_prims] == ["/World/envs/env_0/Robot", "/World/envs/env_1/Robot"]

    sim.pause()
    sim.play()  # resuming from a pause starts nothing anew
    assert probe.calls == ["init"] and SimulationManager.get_physics_sim_view() is sim_view

    sim.stop()
    assert probe.calls == ["init", ("invalidate", "stop")] and not probe.is_initialized and not robot.is_initialized
    assert SimulationManager.get_physics_sim_view() is None
    with pytest.raises(RuntimeError, match="stopped"):
        view.get_transforms()
    sim.step()  # a stopped simulation does not step
    assert sim.current_time == 0.0

    sim.play()
    assert probe.calls[-1] == "init" and probe.is_initialized and robot.is_initialized
    fresh = SimulationManager.get_physics_sim_view()
    assert fresh is not sim_view and fresh.create_rigid_body_view("/World/envs/env_*/Robot/base").count == 2
    assert len([v for v in sim._views if v._kind == "articulation"]) == 1  # the old physics is gone


def test_render_draws_debug_visualisation_only_while_it_is_on():
    s = scene(num_envs=1)
    sim, probe = s.sim, s["probe"]
    sim.render()
    assert ("draw", "render") not in probe.calls
    probe.set_debug_vis(True)
    sim.render()
    sim.step(render=True)
    assert probe.calls.count(("draw", "render")) == 2
    probe.set_debug_vis(False)
    sim.render()
    assert probe.calls.count(("draw", "render")) == 2
    # a sensor that is gone is no longer called, and the simulation does not keep it alive
    del s, probe
    gc.collect()
    sim.render()


def test_subscriptions_are_checked_ordered_and_removable():
    sim = SimulationContext(SimulationCfg(dt=0.01))
    seen = []
    late = sim.subscribe("render", lambda e: seen.append("late"), order=5)
    sim.subscribe("render", lambda e: seen.append("early"), order=-1)
    sim.render()
    late.unsubscribe()
    sim.render()
    assert seen == ["early", "late", "early"]
    with pytest.raises(ValueError):
        sim.subscribe("pause", print)
    with pytest.raises(TypeError):
        sim.subscribe("render", "not callable")


def test_sensors_outside_the_stage_have_no_parent_prims():
    sim = SimulationContext(SimulationCfg(dt=0.01))
    probe = Probe(ProbeCfg(prim_path="/Nowhere/sensor"))
    probe._attach(sim, 2)
    probe._initialize_callback()
    assert probe._parent_prims == []
