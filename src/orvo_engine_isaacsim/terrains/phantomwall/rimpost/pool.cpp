// The process pool of the per-cluster fitting. Its workers are forked from a
// fork server of this module's own: a process that runs no thread (forking
// this process could hand a worker a lock that one of its many threads held at
// that moment) and has loaded this module once, so a worker starts without
// importing the libraries again. Being the module's own, the server leaves the
// interpreter's shared fork server and its preload list to the program's other
// pools. Like every fork server it stays, with the interpreter's resource
// tracker, until the program ends.
#include <string>

#include "hooks.hpp"
#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {

// How often the collection looks for a worker that ended while jobs were
// still out, in seconds.
constexpr double kWorkerCheckSeconds = 0.1;
// How long the diagnosis of a broken pool waits for each worker's exit status.
constexpr double kExitStatusSeconds = 5.0;

constexpr const char* kGuardAdvice =
    "a script that builds ray-cast or RANSAC obstacles must keep its top-level code under "
    "`if __name__ == \"__main__\":`.";

py::object make_popen_type() {
  py::object forkserver = import("multiprocessing.forkserver");
  py::object popen_forkserver = import("multiprocessing.popen_forkserver");
  py::object server = forkserver.attr("ForkServer")();
  py::list preload;
  preload.append(module_name());
  server.attr("set_forkserver_preload")(preload);
  // The standard launch, run with `forkserver` naming this server instead of
  // the interpreter's shared one.
  py::dict names = dict_of(forkserver.attr("__dict__"));
  for (const char* name : {"ensure_running", "connect_to_new_process", "get_inherited_fds", "set_forkserver_preload"})
    names[name] = server.attr(name);
  py::dict globals = dict_of(popen_forkserver.attr("__dict__"));
  globals["forkserver"] = import_from("types", "SimpleNamespace")(**names);
  py::object base = popen_forkserver.attr("Popen");
  py::object standard = base.attr("_launch");
  py::object launch = import_from("types", "FunctionType")(standard.attr("__code__"), globals, "_launch",
                                                           standard.attr("__defaults__"), standard.attr("__closure__"));
  ClassBuilder b(module_name(), "_FittingPopen", {base});
  b.doc("Starts a fitting worker from the module's own fork server.");
  b.attr("_launch", launch);
  return b.build();
}

Lazy fitting_popen_type(&make_popen_type);

py::object make_process_type() {
  py::object base = import_from("multiprocessing.context", "ForkServerProcess");
  ClassBuilder b(module_name(), "_FittingProcess", {base});
  b.doc("A fitting worker, started from the module's own fork server.");
  b.attr("_Popen", builtin("staticmethod")(py::reinterpret_borrow<py::object>(fitting_popen_type.get())));
  // The worker receives a plain ForkServerProcess: it needs no class of ours
  // to unpickle itself.
  b.method<"__reduce_ex__(self, protocol)">([](py::object self, py::object) {
    py::object plain = import_from("multiprocessing.context", "ForkServerProcess");
    return py::make_tuple(plain.attr("__new__"), py::make_tuple(plain), self.attr("__dict__"));
  });
  return b.build();
}

Lazy fitting_process_type(&make_process_type);

py::object make_context_type() {
  py::object base = import_from("multiprocessing.context", "ForkServerContext");
  ClassBuilder b(module_name(), "_FittingContext", {base});
  b.doc("The fitting pool's start method: the module's own fork server; keeps the workers it made.");
  b.method<"__init__(self)">([](py::object self) { self.attr("workers") = py::list(); });
  b.method<"Process(self, *args, **kwargs)">([](py::object self, py::args args, py::kwargs kwargs) {
    py::object process = py::reinterpret_borrow<py::object>(fitting_process_type.get())(*args, **kwargs);
    self.attr("workers").attr("append")(process);
    return process;
  });
  return b.build();
}

Lazy fitting_context_type(&make_context_type);

// The sentinels of the workers that have started.
py::list started_sentinels(const py::list& workers) {
  py::list sentinels;
  for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(workers)); ++k) {
    py::object worker = item(workers, py::int_(k));
    if (!getattr_or_none(worker, "_popen").is_none()) sentinels.append(worker.attr("sentinel"));
  }
  return sentinels;
}

bool any_worker_ended(const py::list& workers) {
  py::list sentinels = started_sentinels(workers);
  if (py::len(sentinels) == 0) return false;
  static Cached wait("multiprocessing.connection", "wait");
  return truthy(wait(sentinels, py::arg("timeout") = 0));
}

// A worker that ends while jobs are out fails the call at once. The pool's
// own manager would notice it only when something else woke it (it watches
// just the workers it knew then), so the others are stopped here, which the
// manager does notice; it then marks the pool broken and the pool's exit
// returns without waiting for their jobs.
[[noreturn]] void stop_after_worker_ended(const py::list& workers) {
  for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(workers)); ++k) {
    py::object worker = item(workers, py::int_(k));
    if (!getattr_or_none(worker, "_popen").is_none()) worker.attr("terminate")();
  }
  raise(import_from("concurrent.futures.process", "BrokenProcessPool"),
        "A fitting worker process ended while the clusters were being fitted.");
}

// Results taken as their jobs finish (completion order), while checking that
// no worker has ended.
template <typename Take>
void collect(const py::list& jobs, const py::list& workers, Take take) {
  py::object queue = import_from("queue", "SimpleQueue")();
  py::object empty = import_from("queue", "Empty");
  py::object put = queue.attr("put");
  const auto count = static_cast<py::ssize_t>(py::len(jobs));
  for (py::ssize_t k = 0; k < count; ++k) item(jobs, py::int_(k)).attr("add_done_callback")(put);
  for (py::ssize_t taken = 0; taken < count;) {
    py::object done;
    try {
      done = queue.attr("get")(py::arg("timeout") = kWorkerCheckSeconds);
    } catch (py::error_already_set& error) {
      if (!error.matches(empty)) throw;
      if (any_worker_ended(workers)) stop_after_worker_ended(workers);
      continue;
    }
    ++taken;
    take(done.attr("result")());
  }
}

// The file or module a starting worker runs as its main module, if any.
std::string main_module_of_workers() {
  py::dict data = import("multiprocessing.spawn").attr("get_preparation_data")("fitting");
  if (contains(data, "init_main_from_path")) return str(data["init_main_from_path"]);
  if (contains(data, "init_main_from_name")) {
    const std::string name = str(data["init_main_from_name"]);
    // A package's __main__ is not run again (multiprocessing skips it).
    if (name != "__main__" && !name.ends_with(".__main__")) return name;
  }
  return {};
}

// The broken pool's error again, saying what ended a worker.
[[noreturn]] void worker_lost(py::error_already_set& error, const py::list& workers) {
  py::object started_failing = py::none(), other = py::none();
  for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(workers)); ++k) {
    py::object worker = item(workers, py::int_(k));
    if (getattr_or_none(worker, "_popen").is_none()) continue;
    worker.attr("join")(kExitStatusSeconds);
    py::object code = worker.attr("exitcode");
    if (code.is_none()) continue;
    // 1: an error escaped while the worker started (a job's error would have
    // come back as its result); terminated workers read -SIGTERM.
    if (equal(code, py::int_(1)))
      started_failing = code;
    else if (other.is_none() && !equal(code, py::int_(0)) && !equal(code, py::int_(-15)))
      other = code;
  }
  std::string message;
  if (!started_failing.is_none()) {
    message = "A fitting worker process failed while it started (its own error is printed above).";
    const std::string main = main_module_of_workers();
    if (!main.empty())
      message += " Every worker runs the main module " + quoted(main) + " again as it starts, so " + kGuardAdvice;
  } else if (!other.is_none() && other < py::int_(0)) {
    message = "A fitting worker process was killed by signal " + str(-other) + " while the clusters were being fitted.";
  } else if (!other.is_none()) {
    message = "A fitting worker process exited with code " + str(other) + " while the clusters were being fitted.";
  } else {
    message = "A fitting worker process ended while the clusters were being fitted.";
  }
  raise_from(error, import_from("concurrent.futures.process", "BrokenProcessPool"), message);
}

}  // namespace

void refuse_while_worker_starts() {
  py::object current = import("multiprocessing").attr("current_process")();
  if (truthy(getattr_or(current, "_inheriting", py::bool_(false))))
    runtime_error(
        "This process is a worker that runs the program's main module as it starts, and the main module builds a "
        "ray-cast or RANSAC obstacle at its top level: " +
        std::string(kGuardAdvice));
}

py::list fit_groups(const py::list& groups, const py::dict& cfg_dict, py::ssize_t workers) {
  refuse_while_worker_starts();
  // Settings that cannot be read fail here, before any worker starts.
  fit_settings(cfg_dict);
  py::object fit = import_from(module_name(), "_fit_segments_for_group");
  py::object context = py::reinterpret_borrow<py::object>(fitting_context_type.get())();
  py::list started = context.attr("workers");
  py::object pool = import("concurrent.futures")
                        .attr("ProcessPoolExecutor")(py::arg("max_workers") = workers, py::arg("mp_context") = context);
  py::list all_segments;
  try {
    // A scoped resource: leaving waits for every submitted job, on success and
    // on failure alike.
    with(pool, [&] {
      py::list jobs;
      for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(groups)); ++k)
        jobs.append(pool.attr("submit")(fit, item(groups, py::int_(k)), cfg_dict));
      collect(jobs, started, [&](py::object segments) {
        for (py::handle segment : segments) all_segments.append(segment);
      });
    });
  } catch (py::error_already_set& error) {
    if (!error.matches(import_from("concurrent.futures.process", "BrokenProcessPool"))) throw;
    worker_lost(error, started);
  }
  return all_segments;
}

}  // namespace orvo::rimpost
