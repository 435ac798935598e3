// Internal interface between the files of the adapter module.
//
// The module is loaded by the framework before the simulator boots, so every
// operation reads the names it imported at load from the module namespace at
// call time (as Python code reads its globals) and imports the platform only
// inside the call.
#pragma once

#include "orvo/support.hpp"

namespace orvo::adapter {

// Module namespace: the names imported at load, the name tables and the
// validation rules, looked up when an operation runs.
struct Module {
  py::module_ m;
  py::dict ns;
  std::string name;  // dotted module name, for the classes made here
};

// Load-time imports, in their fixed order.
void import_load_time_names(Module& mod);

// The three name tables and the three validation rules.
void define_validation(Module& mod);
// Runs the three rules on `spec`, in their fixed order (first failure raises).
void run_validation(const py::dict& ns, py::handle spec);

// IsaacSimCompileCtx: the framework's compile context plus `noise`.
py::object make_compile_ctx(const Module& mod);

// IsaacSimAdapter, its operations added in their order of definition.
void add_cli_and_boot(ClassBuilder& b, const Module& mod);
void add_training_wrap(ClassBuilder& b);
// The queries up to `profile`; `contract_report` follows `compile`.
void add_queries(ClassBuilder& b, const Module& mod);
void add_compile(ClassBuilder& b, const Module& mod);
void add_contract_report(ClassBuilder& b, const Module& mod);
void add_process_end(ClassBuilder& b);

// Module-level helpers of compile: section assembly and simulation settings.
// Module functions are NativeFunctions, named (and pickled) like Python's.
void define_sections(Module& mod);
void define_sim_cfg(Module& mod);

// Truth value of a Python object (raises what __bool__ raises).

}  // namespace orvo::adapter
