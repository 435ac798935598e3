"""The interactive scene."""

from __future__ import annotations

import dataclasses
import math

import torch

from isaaclab.assets import Articulation, AssetBaseCfg, RigidObject
from isaaclab.sensors import SensorBase
from isaaclab.sim import SimulationContext
from isaaclab.terrains import TerrainImporter, TerrainImporterCfg

_SETTINGS = frozenset(("num_envs", "env_spacing", "lazy_sensor_update", "replicate_physics", "filter_collisions"))


def _entity_items(cfg):
    """(name, entity configuration) pairs in declaration order: fields first, then extra attributes."""
    names = [f.name for f in dataclasses.fields(cfg)] if dataclasses.is_dataclass(cfg) else []
    names += [k for k in vars(cfg) if k not in names]
    return [(n, getattr(cfg, n)) for n in names if n not in _SETTINGS and not n.startswith("_")
            and getattr(cfg, n) is not None]


class InteractiveScene:
    """Builds every entity of the configuration for ``num_envs`` environments on the current simulation
    context, then initialises them as the simulator does when it starts."""

    def __init__(self, cfg):
        sim = SimulationContext.instance()
        if sim is None:
            raise RuntimeError("InteractiveScene needs a SimulationContext: create one before the scene.")
        num_envs = getattr(cfg, "num_envs", None)
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError(f"The scene needs a positive integer num_envs, got {num_envs!r}.")
        self.cfg = cfg
        self.sim = sim
        self._num_envs = num_envs
        self._articulations: dict[str, Articulation] = {}
        self._propkit: dict[str, RigidObject] = {}
        self._sensors: dict[str, SensorBase] = {}
        self._extras: dict[str, object] = {}
        self._terrain = None
        self.env_ns = "/World/envs"
        self.env_regex_ns = "/World/envs/env_.*"
        self.env_prim_paths = [f"{self.env_ns}/env_{i}" for i in range(num_envs)]
        items = _entity_items(cfg)
        spacing = getattr(cfg, "env_spacing", None)
        spacing = 0.0 if not isinstance(spacing, (int, float)) else float(spacing)
        for name, entity_cfg in items:
            if isinstance(entity_cfg, TerrainImporterCfg):
                if self._terrain is not None:
                    raise ValueError(f"The scene has more than one terrain ('{name}').")
                entity_cfg.num_envs = num_envs
                entity_cfg.env_spacing = spacing
                self._terrain = entity_cfg.class_type(entity_cfg, device=sim.device)
        self._default_env_origins = self._grid_origins(spacing)
        self._author_stage(items)
        for name, entity_cfg in items:
            if isinstance(entity_cfg, TerrainImporterCfg):
                continue
            class_type = getattr(entity_cfg, "class_type", None)
            if isinstance(class_type, type) and issubclass(class_type, (Articulation, RigidObject, SensorBase)):
                entity = class_type(entity_cfg)
                entity._attach(sim, num_envs, self.env_origins, name)
                if issubclass(class_type, Articulation):
                    self._articulations[name] = entity
                elif issubclass(class_type, RigidObject):
                    self._propkit[name] = entity
                else:
                    self._sensors[name] = entity
            elif isinstance(entity_cfg, AssetBaseCfg) or hasattr(entity_cfg, "prim_path"):
                self._extras[name] = entity_cfg  # lights, ground meshes, ...: nothing to simulate
            else:
                raise TypeError(f"Scene entity '{name}' has an unknown configuration type "
                                f"{type(entity_cfg).__name__}.")
        # the simulation "starts": assets first, sensors after them (they may read the assets)
        for entity in list(self._articulations.values()) + list(self._propkit.values()):
            entity._initialize_callback()
        for sensor in self._sensors.values():
            sensor._initialize_callback()

    # -- stage -----------------------------------------------------------------------------------------------
    def _author_stage(self, items) -> None:
        """Author the scene on the simulation's stage: one Xform per environment at its origin, then every
        entity at its prim path ("{ENV_REGEX_NS}" stands for every environment and is resolved in the
        entity's configuration). An entity with a ``spawn`` configuration is spawned through its
        ``spawn.func`` (at its initial pose when it has one); an asset without one gets an Xform per
        instance, with, for an articulation described by body names, one rigid body prim per body below it
        (and a plain rigid object is itself the rigid body). A sensor without ``spawn`` authors nothing: it
        attaches to prims that exist. A terrain gets an Xform at its path with its physics material and
        visual material spawned below it ("physicsMaterial", "visualMaterial") and bound to it."""
        from pxr import Gf, UsdGeom, UsdPhysics

        from isaaclab.sim.spawners.materials import bind_material
        from isaaclab.sim.utils import define_xform_path, find_matching_prim_paths

        stage = self.sim.stage
        for path, origin in zip(self.env_prim_paths, self.env_origins.tolist()):
            prim = define_xform_path(stage, path)
            UsdGeom.Xformable(prim).AddTranslateOp(UsdGeom.XformOp.PrecisionDouble).Set(Gf.Vec3d(*origin))
        assets, sensors = [], []
        for name, entity_cfg in items:
            prim_path = getattr(entity_cfg, "prim_path", None)
            if not isinstance(prim_path, str):
                continue
            if "{ENV_REGEX_NS}" in prim_path:
                entity_cfg.prim_path = prim_path = prim_path.replace("{ENV_REGEX_NS}", self.env_regex_ns)
            if isinstance(entity_cfg, TerrainImporterCfg):
                ground = define_xform_path(stage, prim_path)
                for field, leaf, purpose in (("physics_material", "physicsMaterial", "physics"),
                                             ("visual_material", "visualMaterial", None)):
                    material = getattr(entity_cfg, field, None)
                    if material is not None:
                        bind_material(ground, material.func(f"{prim_path}/{leaf}", material), purpose=purpose)
                continue
            class_type = getattr(entity_cfg, "class_type", None)
            is_sensor = isinstance(class_type, type) and issubclass(class_type, SensorBase)
            (sensors if is_sensor else assets).append((name, entity_cfg, prim_path, is_sensor))
        for name, entity_cfg, prim_path, is_sensor in assets + sensors:
            spawn = getattr(entity_cfg, "spawn", None)
            if spawn is not None:
                if not callable(getattr(spawn, "func", None)):
                    raise TypeError(f"Scene entity '{name}': its spawn configuration {type(spawn).__name__} has no "
                                    "spawn function (func).")
                init = getattr(entity_cfg, "init_state", None)
                spawn.func(prim_path, spawn, translation=getattr(init, "pos", None),
                           orientation=getattr(init, "rot", None))
                if not find_matching_prim_paths(prim_path, stage):
                    raise RuntimeError(f"Scene entity '{name}': spawning created no prim at {prim_path!r}.")
                continue
            if is_sensor:
                continue
            parent, _, leaf = prim_path.rpartition("/")
            parents = find_matching_prim_paths(parent, stage) if parent else [""]
            if not parents:
                raise RuntimeError(f"Scene entity '{name}': no prim matches the parent of {prim_path!r}.")
            desc = getattr(entity_cfg, "description", None)
            for root in (f"{p}/{leaf}" for p in parents):
                prim = define_xform_path(stage, root)
                if desc is not None:
                    UsdPhysics.ArticulationRootAPI.Apply(prim)
                    for body in desc.body_names:
                        body_prim = define_xform_path(stage, f"{root}/{body}")
                        UsdPhysics.RigidBodyAPI.Apply(body_prim)
                        UsdPhysics.CollisionAPI.Apply(body_prim)
                elif isinstance(class_type, type) and issubclass(class_type, RigidObject):
                    UsdPhysics.RigidBodyAPI.Apply(prim)
                    UsdPhysics.CollisionAPI.Apply(prim)

    def _grid_origins(self, spacing: float) -> torch.Tensor:
        n = self._num_envs
        rows = int(math.ceil(math.sqrt(n)))
        cols = int(math.ceil(n / rows))
        idx = torch.arange(n, device=self.sim.device)
        origins = torch.zeros(n, 3, device=self.sim.device)
        origins[:, 0] = -(torch.div(idx, cols, rounding_mode="floor").float() - (rows - 1) / 2) * spacing
        origins[:, 1] = (idx % cols).float() * spacing - (cols - 1) * spacing / 2
        return origins

    def __str__(self) -> str:
        lines = [f"<InteractiveScene> with {self.num_envs} environments on {self.device}"]
        for kind, mapping in (("articulations", self._articulations), ("propkit", self._propkit),
                              ("sensors", self._sensors)):
            lines.append(f"  {kind}: {list(mapping)}")
        lines.append(f"  terrain: {type(self._terrain).__name__ if self._terrain is not None else None}")
        return "\n".join(lines)

    # -- properties --------------------------------------------------------------------------------------------
    @property
    def num_envs(self) -> int:
        return self._num_envs

    @property
    def device(self) -> str:
        return self.sim.device

    @property
    def physics_dt(self) -> float:
        return self.sim.get_physics_dt()

    @property
    def env_origins(self) -> torch.Tensor:
        if self._terrain is not None:
            return self._terrain.env_origins
        return self._default_env_origins

    @property
    def terrain(self):
        return self._terrain

    @property
    def articulations(self) -> dict:
        return self._articulations

    @property
    def propkit(self) -> dict:
        return self._propkit

    @property
    def sensors(self) -> dict:
        return self._sensors

    @property
    def extras(self) -> dict:
        return self._extras

    @property
    def physics_call_log(self) -> list:
        return self.sim.physics_call_log

    def keys(self) -> list:
        names = ["terrain"] if self._terrain is not None else []
        for mapping in (self._articulations, self._propkit, self._sensors, self._extras):
            names += list(mapping)
        return names

    def __getitem__(self, key: str):
        if key == "terrain" and self._terrain is not None:
            return self._terrain
        for mapping in (self._articulations, self._propkit, self._sensors, self._extras):
            if key in mapping:
                return mapping[key]
        raise KeyError(f"Scene entity with key '{key}' not found. Available entities: {self.keys()}.")

    def __contains__(self, key: str) -> bool:
        return key in self.keys()

    # -- simulation loop ---------------------------------------------------------------------------------------
    def _assets(self):
        return list(self._articulations.values()) + list(self._propkit.values())

    def reset(self, env_ids=None) -> None:
        for asset in self._assets():
            asset.reset(env_ids)
        for sensor in self._sensors.values():
            sensor.reset(env_ids)

    def write_data_to_sim(self) -> None:
        for asset in self._assets():
            asset.write_data_to_sim()

    def update(self, dt: float) -> None:
        for asset in self._assets():
            asset.update(dt)
        force = not bool(getattr(self.cfg, "lazy_sensor_update", True))
        for sensor in self._sensors.values():
            sensor.update(dt, force_recompute=force)

    # -- state ---------------------------------------------------------------------------------------------------
    def get_state(self, is_relative: bool = False) -> dict:
        """The state of every articulation and rigid object as new tensors (root pose relative to the
        environment origin when ``is_relative``)."""
        # narrow_copy: the same fresh, dense columns as a clone of the slice, copied row by row in blocks
        state = {"articulation": {}, "rigid_object": {}}
        for name, asset in self._articulations.items():
            root = asset.data.root_state_w
            pose = torch.narrow_copy(root, 1, 0, 7)
            if is_relative:
                pose[:, 0:3] -= self.env_origins
            state["articulation"][name] = {
                "root_pose": pose,
                "root_velocity": torch.narrow_copy(root, 1, 7, 6),
                "joint_position": asset.data.joint_pos.clone(),
                "joint_velocity": asset.data.joint_vel.clone(),
            }
        for name, asset in self._propkit.items():
            root = asset.data.root_state_w
            pose = torch.narrow_copy(root, 1, 0, 7)
            if is_relative:
                pose[:, 0:3] -= self.env_origins
            state["rigid_object"][name] = {"root_pose": pose, "root_velocity": torch.narrow_copy(root, 1, 7, 6)}
        return state

    def reset_to(self, state: dict, env_ids=None, is_relative: bool = False) -> None:
        """Write a state from ``get_state`` into the selected environments (all when ``env_ids`` is None).
        The whole state is checked before anything is written."""
        # All environments stay None down to the assets, which then write whole buffers.
        envs = None if env_ids is None else torch.as_tensor(env_ids, dtype=torch.long, device=self.device).reshape(-1)
        n = self._num_envs if envs is None else envs.numel()
        plan = []
        for kind, mapping, keys in (("articulation", self._articulations,
                                     ("root_pose", "root_velocity", "joint_position", "joint_velocity")),
                                    ("rigid_object", self._propkit, ("root_pose", "root_velocity"))):
            group = state.get(kind, {})
            for name, asset in mapping.items():
                if name not in group:
                    continue
                entry = {}
                for key in keys:
                    value = torch.as_tensor(group[name][key], device=self.device)
                    width = {"root_pose": 7, "root_velocity": 6}.get(key, getattr(asset, "num_joints", 0))
                    if tuple(value.shape) != (n, width):
                        raise ValueError(f"Scene state {kind}/{name}/{key} has shape {tuple(value.shape)}, "
                                         f"expected {(n, width)}.")
                    # the caller's tensor is only read, except the pose moved by the origins below
                    entry[key] = value.clone() if is_relative and key == "root_pose" else value
                plan.append((asset, entry))
        for asset, entry in plan:
            pose = entry["root_pose"]
            if is_relative:
                pose[:, 0:3] += self.env_origins if envs is None else self.env_origins[envs]
            asset.write_root_pose_to_sim(pose, env_ids=envs)
            asset.write_root_velocity_to_sim(entry["root_velocity"], env_ids=envs)
            if "joint_position" in entry:
                asset.write_joint_state_to_sim(entry["joint_position"], entry["joint_velocity"], env_ids=envs)
                asset.set_joint_position_target(entry["joint_position"], env_ids=envs)
                asset.set_joint_velocity_target(entry["joint_velocity"], env_ids=envs)
        self.write_data_to_sim()
