// Compiling a portable task into an Isaac Lab manager-based RL environment
// configuration, with the environment class and the environment and agent
// factories the framework calls afterwards. Compiling creates no environment.
#include "adapter.hpp"
#include "orvo/records.hpp"

namespace orvo::adapter {
namespace {

py::object tuple_of(py::handle iterable) { return py::tuple(py::reinterpret_borrow<py::object>(iterable)); }

py::object sorted_keys(py::handle mapping) { return builtin("sorted")(mapping); }

// The environment factory of one compilation: keeps the environment class,
// the configuration, the task and the adapter (for the engine name), and
// nothing else. Every environment gets its own deep copy of the
// configuration: the platform's managers write class-based term instances
// back into the term configurations, so a shared one would have a second
// environment run the first one's terms. The compiled configuration itself
// stays as compiled (class-based terms stay classes).
py::object make_env_factory(py::object env_cls, py::object env_cfg, py::object spec, py::object adapter) {
  return function<"make_env()">(
      module_name(),
      [env_cls, env_cfg, spec, adapter]() {
        py::object bind_origins = import_from("orvo_engine.motion_reference", "bind_motion_reference_origins");
        static Cached deepcopy("copy", "deepcopy");
        // The configuration classes compare their MISSING marker by identity.
        py::object marker = missing();
        py::dict memo;
        memo[py::int_(reinterpret_cast<uintptr_t>(marker.ptr()))] = marker;
        py::object env = env_cls(py::arg("cfg") = deepcopy(env_cfg, memo));
        bind_origins(env.attr("scene"), spec.attr("scene").attr("motion_references"));
        // attach_lifecycle binds the lifecycle object as env.lifecycle itself.
        py::object attach = import_from("orvo_engine.lifecycle", "attach_lifecycle");
        py::object lifecycle = attach(env, spec, py::arg("engine") = adapter.attr("name"));
        py::object provider_cls = import_from("orvo_engine_isaacsim.lifecycle", "IsaacSimSnapshotProvider");
        lifecycle.attr("set_snapshot_provider")(provider_cls(env));
        return env;
      },
      "A new environment with its motion-reference origins bound and its lifecycle service and "
      "snapshot provider attached.",
      {}, "IsaacSimAdapter.compile.<locals>.make_env");
}

py::object make_agent_factory(py::object spec, py::object adapter) {
  return function<"make_agent()">(
      module_name(),
      [spec, adapter]() {
        py::object agent = spec.attr("agent");
        py::object entry = agent.attr("resolve")();
        py::object overrides = agent.attr("resolved_overrides")(adapter.attr("name"));
        if (!PyMapping_Check(overrides.ptr()) || !orvo::hasattr(overrides, "keys"))
          type_error("argument after ** must be a mapping, not " +
                     str(py::type::handle_of(overrides).attr("__name__")));
        py::dict kwargs = dict_of(overrides);
        py::tuple no_args;
        return steal(PyObject_Call(entry.ptr(), no_args.ptr(), kwargs.ptr()));
      },
      "The task's agent, built with its overrides for this engine.", {}, "IsaacSimAdapter.compile.<locals>.make_agent");
}

// Isaac Lab's environment classes and our environment class factory, loaded
// at first use: a task the checks reject never loads them, and the adapter
// stays loadable before the simulator boots.
struct Platform {
  py::object env_base = import_from("isaaclab.envs", "ManagerBasedRLEnv");
  py::object env_cfg_cls = import_from("isaaclab.envs", "ManagerBasedRLEnvCfg");
  py::object sim_cfg_cls = import_from("isaaclab.sim", "SimulationCfg");
  py::object env_factory_cls = import_from("orvo_engine_isaacsim.env", "QuillonManagerBasedRLEnv");
};

// The resolution record, with the lifecycle manifest on it before the compile
// context receives it.
py::object make_resolution(py::handle engine, py::handle spec, py::handle profile, py::handle strict) {
  py::object extras_entry = spec.attr("engine_extras").attr("get")(engine, py::dict());
  py::object resolution = globals["Resolution"](
      py::arg("engine") = engine, py::arg("task_id") = spec.attr("task_id"), py::arg("profile") = profile,
      py::arg("engine_extras_used") = tuple_of(sorted_keys(extras_entry)), py::arg("strict") = strict);
  py::object manifest = import_from("orvo_engine.lifecycle.runtime", "lifecycle_manifest");
  resolution.attr("lifecycle") = manifest(spec);
  return resolution;
}

// The simulation configuration: the contact budget first, then the profile's
// physics settings, which write only what the profile holds.
py::object make_sim_cfg(const Platform& platform, py::handle spec, py::handle scene_cfg, py::handle profile,
                        py::handle device) {
  py::object sim_spec = spec.attr("sim");
  py::object sim =
      platform.sim_cfg_cls(py::arg("dt") = sim_spec.attr("physics_dt"),
                           py::arg("render_interval") = sim_spec.attr("decimation"), py::arg("device") = device);
  globals["_configure_sim_contact_budget"](sim, profile, spec.attr("scene").attr("terrain").attr("kind"),
                                           scene_cfg.attr("terrain").attr("physics_material"));
  globals["_configure_sim_physics"](sim, profile);
  return sim;
}

// The environment configuration; the section builders run in the order of
// its keywords.
py::object make_env_cfg(const Platform& platform, py::handle compiled, py::handle spec, py::handle scene_cfg,
                        py::handle sim, py::handle profile) {
  auto section = [&](const char* key) { return py::object(compiled[py::str(key)]); };
  py::object sim_spec = spec.attr("sim");
  py::dict kwargs;
  kwargs["scene"] = scene_cfg;
  kwargs["observations"] = globals["_observation_groups"](section("observations"));
  kwargs["actions"] = globals["_container"](section("actions"));
  kwargs["rewards"] =
      globals["_rewards"](section("rewards"), py::arg("manager") = profile.attr("get")("payoffdesk", "single"));
  kwargs["terminations"] = globals["_container"](section("terminations"));
  kwargs["events"] = globals["_container"](section("events"));
  kwargs["commands"] = globals["_container"](section("commands"));
  kwargs["curriculum"] = globals["_container"](section("curriculum"));
  kwargs["decimation"] = sim_spec.attr("decimation");
  kwargs["episode_length_s"] = sim_spec.attr("episode_length_s");
  kwargs["is_finite_horizon"] = sim_spec.attr("is_finite_horizon");
  kwargs["sim"] = sim;
  return platform.env_cfg_cls(**kwargs);
}

// The monitors the task's engine extras request.
void attach_monitors(py::handle env_cfg, py::handle spec, py::handle engine, py::handle ctx) {
  py::object build_monitor_cfg = import_from("orvo_engine_isaacsim.watchboard", "build_monitor_cfg");
  py::object entries = spec.attr("extras_for")(engine).attr("get")("monitors", py::dict());
  env_cfg.attr("monitors") = build_monitor_cfg(entries, ctx);
}

// Plugin provenance of the task's articulation assets, in their order.
void record_provenance(py::handle resolution, py::handle spec) {
  py::list asset_ids;
  for (py::handle schema : spec.attr("articulation_schemas").attr("values")())
    asset_ids.append(schema.attr("asset_id"));
  resolution.attr("capture_plugin_provenance")(py::arg("asset_ids") = py::tuple(asset_ids));
}

py::object compile(py::handle self, py::handle spec, py::handle num_envs, py::handle device, py::handle strict) {
  py::object engine = self.attr("name");
  // Checked here rather than at the first environment, deep in the platform.
  if (PyBool_Check(num_envs.ptr()) || !PyLong_Check(num_envs.ptr()) || !(num_envs > py::int_(0)))
    value_error("compile() num_envs must be a positive integer, got " + quoted(num_envs) + ".");

  // The task's own checks and ours, before any platform module is loaded.
  spec.attr("validate_for_engine")(engine);
  run_validation(spec);
  const Platform platform;

  // One profile mapping, shared by every reader below.
  py::object profile = self.attr("profile")(spec);
  py::object resolution = make_resolution(engine, spec, profile, strict);

  // Every portable term through the registry's builders.
  py::object ctx = globals["IsaacSimCompileCtx"](py::arg("engine") = engine, py::arg("spec") = spec,
                                                 py::arg("resolution") = resolution, py::arg("profile") = profile,
                                                 py::arg("num_envs") = num_envs, py::arg("device") = device,
                                                 py::arg("strict") = strict);
  py::object compiled = globals["compile_mdp"](spec.attr("mdp"), ctx, globals["TERMS"]);

  py::object scene_cfg =
      globals["build_scene"](spec.attr("scene"), spec.attr("robot"), profile, py::arg("num_envs") = num_envs,
                             py::arg("sensor_period") = spec.attr("sim").attr("physics_dt"));
  py::object sim = make_sim_cfg(platform, spec, scene_cfg, profile, device);
  py::object env_cfg = make_env_cfg(platform, compiled, spec, scene_cfg, sim, profile);
  attach_monitors(env_cfg, spec, engine, ctx);

  py::object env_cls = platform.env_factory_cls.attr("wrap")(platform.env_base);
  py::object env_factory = make_env_factory(env_cls, env_cfg, py::reinterpret_borrow<py::object>(spec),
                                            py::reinterpret_borrow<py::object>(self));
  // Provenance once the environment class and its factory exist, before the result is returned.
  record_provenance(resolution, spec);

  py::object agent_factory =
      make_agent_factory(py::reinterpret_borrow<py::object>(spec), py::reinterpret_borrow<py::object>(self));
  return globals["CompiledTask"](py::arg("env_cls") = env_cls, py::arg("env_cfg") = env_cfg,
                                 py::arg("resolution") = resolution, py::arg("agent_factory") = agent_factory,
                                 py::arg("env_factory") = env_factory);
}

}  // namespace

void add_compile(ClassBuilder& b) {
  b.method<"compile(self, spec, *, num_envs, device, strict=False)">(
      &compile,
      "Compile a portable task into an Isaac Lab environment configuration with environment and agent "
      "factories (a CompiledTask).");
}

}  // namespace orvo::adapter
