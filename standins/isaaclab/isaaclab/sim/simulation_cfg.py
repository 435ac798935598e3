"""Configuration of the simulation: time step, device, gravity, physics material and solver settings."""

from __future__ import annotations

from isaaclab.utils import configclass

from .spawners.materials import RigidBodyMaterialCfg


@configclass
class PhysxCfg:
    """Solver and GPU buffer settings. The stand-in physics reads none of them; they are carried for the
    callers that size them (field order is part of the contract: callers walk the declared fields)."""

    solver_type: int = 1
    min_position_iteration_count: int = 1
    max_position_iteration_count: int = 255
    min_velocity_iteration_count: int = 0
    max_velocity_iteration_count: int = 255
    enable_ccd: bool = False
    enable_stabilization: bool = True
    enable_enhanced_determinism: bool = False
    bounce_threshold_velocity: float = 0.5
    friction_offset_threshold: float = 0.04
    friction_correlation_distance: float = 0.025
    gpu_max_rigid_contact_count: int = 2**23
    gpu_max_rigid_patch_count: int = 5 * 2**15
    gpu_found_lost_pairs_capacity: int = 2**21
    gpu_found_lost_aggregate_pairs_capacity: int = 2**25
    gpu_total_aggregate_pairs_capacity: int = 2**21
    gpu_collision_stack_size: int = 2**26
    gpu_heap_capacity: int = 2**26
    gpu_temp_buffer_capacity: int = 2**24
    gpu_max_num_partitions: int = 8
    gpu_max_soft_body_contacts: int = 2**20
    gpu_max_particle_contacts: int = 2**20


@configclass
class SimulationCfg:
    """Simulation settings. ``device`` defaults to the processor: the stand-in runs on CPU tensors."""

    physics_prim_path: str = "/physicsScene"
    device: str = "cpu"
    dt: float = 1.0 / 60.0
    render_interval: int = 1
    gravity: tuple = (0.0, 0.0, -9.81)
    enable_scene_query_support: bool = False
    use_fabric: bool = True
    physx: PhysxCfg = PhysxCfg()
    physics_material: RigidBodyMaterialCfg = RigidBodyMaterialCfg()
