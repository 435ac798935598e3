// Handing a created environment to the training runner.
#include "adapter.hpp"

namespace orvo::adapter {

void add_training_wrap(ClassBuilder& b) {
  b.staticmethod<"wrap_for_rl(env)">(
      [](py::object env) {
        // Imported at call time: the adapter loads before the simulator boots.
        py::object attach_guard = import_from("orvo_engine.diagnostics.contact_overflow", "attach_overflow_guard");
        py::object check_overflow = import_from("orvo_engine.diagnostics.contact_overflow", "check_contact_overflow");
        py::object wrapper = import_from("orvo_engine_isaacsim.trainshell", "QuillonRlVecEnvWrapper");
        check_overflow(env, py::arg("phase") = "construction");
        py::object guarded = attach_guard(env);
        return wrapper(guarded);
      },
      "Check `env` for contact overflow, guard it against overflow, and wrap it for the training runner.");
}

}  // namespace orvo::adapter
