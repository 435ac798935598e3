// The backend's face to the framework: the engine adapter of "isaacsim" and
// the compile context it hands to every term builder.
//
// The framework loads this module (through the facade) before it boots the
// simulator, so at load it imports only the framework, the portable records,
// the package's scene module and the term registry; the simulator layer and
// the tensor library are imported inside the operations that need them.
#include "adapter.hpp"

namespace orvo::adapter {

Globals globals;

void import_load_time_names(py::module_& m) {
  // Host facilities: the parser and mapping types annotate the operations;
  // the attribute namespace holds the compiled term groups.
  m.attr("argparse") = import("argparse");
  m.attr("Mapping") = import_from("collections.abc", "Mapping");
  m.attr("SimpleNamespace") = import_from("types", "SimpleNamespace");
  m.attr("Any") = import_from("typing", "Any");
  // Portable records.
  m.attr("CapabilitySet") = import_from("orvo_api.spec.capability", "CapabilitySet");
  m.attr("NoiseSpec") = import_from("orvo_api.spec.mdp", "NoiseSpec");
  m.attr("TaskSpec") = import_from("orvo_api.spec.task", "TaskSpec");
  // Framework.
  for (const char* name : {"CompiledTask", "Resolution", "require_supported_version"})
    m.attr(name) = import_from("orvo_engine.base", name);
  for (const char* name :
       {"CompileCtx", "compile_mdp", "contract_report", "flatten_reward_groups", "observation_group_settings"})
    m.attr(name) = import_from("orvo_engine.compile", name);
  // The package's scene module and term registry (both safe before boot).
  m.attr("PROFILE_DEFAULTS") = import_from("orvo_engine_isaacsim.scene", "PROFILE_DEFAULTS");
  m.attr("build_scene") = import_from("orvo_engine_isaacsim.scene", "build_scene");
  m.attr("TERMS") = import_from("orvo_engine_isaacsim.terms", "TERMS");
}

}  // namespace orvo::adapter

ORVO_MODULE(adapter, m) {
  using namespace orvo;
  using namespace orvo::adapter;
  m.doc() = "Engine adapter of \"isaacsim\" and its compile context.";
  adapter::globals.bind(m);

  import_load_time_names(m);
  define_validation(m);
  define_sim_cfg(m);
  define_sections(m);

  m.attr("IsaacSimCompileCtx") = make_compile_ctx();

  ClassBuilder b(module_name(), "IsaacSimAdapter", {});
  b.doc("Engine adapter of \"isaacsim\": boot, queries, task compilation, training wrap and process end.");
  b.attr("name", py::str("isaacsim"));
  b.attr("SUPPORTED_VERSIONS", py::str(">=0.54,<0.55"));
  add_cli_and_boot(b);
  add_training_wrap(b);
  add_queries(b);
  add_compile(b);
  add_contract_report(b);
  add_process_end(b);
  m.attr("IsaacSimAdapter") = b.build();

  set_all(m, {"IsaacSimAdapter", "IsaacSimCompileCtx"});
}
