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
// validation rules, looked up when an operation runs (bound by the module's init).
extern Globals globals;

// Load-time imports, in their fixed order.
void import_load_time_names(py::module_& m);

// The three name tables and the three validation rules.
void define_validation(py::module_& m);
// Runs the three rules on `spec`, in their fixed order (first failure raises).
void run_validation(py::handle spec);

// IsaacSimCompileCtx: the framework's compile context plus `noise`.
py::object make_compile_ctx();

// IsaacSimAdapter, its operations added in their order of definition.
void add_cli_and_boot(ClassBuilder& b);
void add_training_wrap(ClassBuilder& b);
// The queries up to `profile`; `contract_report` follows `compile`.
void add_queries(ClassBuilder& b);
void add_compile(ClassBuilder& b);
void add_contract_report(ClassBuilder& b);
void add_process_end(ClassBuilder& b);

// Module-level helpers of compile: section assembly and simulation settings.
// Module functions are NativeFunctions, named (and pickled) like Python's.
void define_sections(py::module_& m);
void define_sim_cfg(py::module_& m);

}  // namespace orvo::adapter
