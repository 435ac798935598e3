"""The simulation configuration completed from the engine profile."""
import pytest

MESH_PATCH, MESH_STACK = 327680, 536870912


@pytest.fixture
def sim():
    from isaaclab.sim import SimulationCfg

    return SimulationCfg(dt=0.005, render_interval=4, device="cpu")


def _state(sim):
    p = sim.physx
    return (p.gpu_max_rigid_patch_count, p.gpu_max_rigid_contact_count, p.gpu_collision_stack_size,
            sim.physics_material, sim.gravity)


MATERIAL = object()


@pytest.mark.parametrize("kind, profile, expect", [
    ("plane", {}, {}),
    ("motion_matched", {}, {}),
    ("rough", {}, {"patch": MESH_PATCH, "stack": MESH_STACK, "material": MATERIAL}),
    ("generator", {}, {"patch": MESH_PATCH, "stack": MESH_STACK, "material": MATERIAL}),
    ("rough", {"gpu_max_rigid_patch_count": 7, "gpu_collision_stack_size": 9, "gpu_max_rigid_contact_count": 8},
     {"patch": 7, "stack": 9, "contacts": 8, "material": MATERIAL}),
    ("plane", {"gpu_max_rigid_patch_count": 0, "gpu_max_rigid_contact_count": None}, {"patch": 0}),
    ("plane", {"use_terrain_physics_material": True}, {"material": MATERIAL}),
    ("plane", {"use_terrain_physics_material": 0}, {}),
    ("rough", {"gpu_max_rigid_patch_count": None}, {"patch": MESH_PATCH, "stack": MESH_STACK, "material": MATERIAL}),
], ids=["plane", "motion-matched", "rough", "generator", "profile-wins", "zero-written-none-ignored",
        "terrain-material-on-plane", "falsy-material-flag", "none-is-absent"])
def test_contact_budget(adapter, sim, kind, profile, expect):
    patch, contacts, stack, material, gravity = _state(sim)
    adapter._configure_sim_contact_budget(sim, profile, kind, MATERIAL)
    assert _state(sim) == (expect.get("patch", patch), expect.get("contacts", contacts), expect.get("stack", stack),
                           expect.get("material", material), gravity)


def test_physics_settings_copy_gravity_and_declared_physx_fields(adapter, sim):
    before = _state(sim)
    profile = {"gravity": (0.0, 0.0, -1.0), "enable_ccd": True, "solver_type": 0, "bounce_threshold_velocity": None,
               "friction_dr": {"x": 1}, "payoffdesk": "multi", "unknown_key": 5}
    adapter._configure_sim_physics(sim, profile)
    assert sim.gravity == (0.0, 0.0, -1.0) and not hasattr(sim.physx, "gravity")
    assert (sim.physx.enable_ccd, sim.physx.solver_type, sim.physx.bounce_threshold_velocity) == (True, 0, 0.5)
    assert not hasattr(sim, "unknown_key") and not hasattr(sim.physx, "friction_dr")
    assert _state(sim)[:4] == before[:4]


def test_gravity_none_changes_nothing(adapter, sim):
    gravity = sim.gravity
    adapter._configure_sim_physics(sim, {"gravity": None})
    assert sim.gravity == gravity


def test_budget_default_survives_the_physics_step_and_profile_values_win(adapter, sim):
    adapter._configure_sim_contact_budget(sim, {}, "rough", MATERIAL)
    adapter._configure_sim_physics(sim, {"gpu_collision_stack_size": 11})
    assert (sim.physx.gpu_max_rigid_patch_count, sim.physx.gpu_collision_stack_size) == (MESH_PATCH, 11)
