// Command-line options, simulator boot and process end.
#include "adapter.hpp"

namespace orvo::adapter {

void add_cli_and_boot(ClassBuilder& b) {
  b.staticmethod<"add_cli_args(parser)">(
      [](py::object parser) { import_from("isaaclab.app", "AppLauncher").attr("add_app_launcher_args")(parser); },
      "Add the simulator application's launch options to the framework's parser.");

  ClassRef cls = b.ref();
  b.staticmethod<"bootstrap(args)">(
      [cls](py::object args) {
        // The version check is the module's global, read at call time; the
        // range and the engine name are read from the adapter class itself.
        py::object adapter_cls = cls.get();
        globals["require_supported_version"]("isaaclab", adapter_cls.attr("SUPPORTED_VERSIONS"),
                                             py::arg("engine") = adapter_cls.attr("name"));
        // Only the application is kept; the launcher is dropped.
        py::object app = import_from("isaaclab.app", "AppLauncher")(args).attr("app");
        // Precision switches after the application exists, in this order.
        py::object backends = import("torch").attr("backends");
        backends.attr("cuda").attr("matmul").attr("allow_tf32") = true;
        py::object cudnn = backends.attr("cudnn");
        cudnn.attr("allow_tf32") = true;
        cudnn.attr("deterministic") = false;
        cudnn.attr("benchmark") = false;
        return app;
      },
      "Check the installed isaaclab version, start the simulator application from the parsed "
      "arguments, set the tensor library's precision switches and return the application.");
}

void add_process_end(ClassBuilder& b) {
  b.staticmethod<"finalize_process(exit_code: int) -> int">(
      [](py::object exit_code) {
        py::object sys = import("sys");
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        // Immediate exit: no exit handlers, no interpreter shutdown, no
        // application close. A flush error above propagates instead.
        import("os").attr("_exit")(exit_code);
      },
      "Flush standard output and standard error, then end the process at once with exit_code.");
}

}  // namespace orvo::adapter
