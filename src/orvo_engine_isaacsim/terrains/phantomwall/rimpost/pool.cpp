// The process pool of the per-cluster fitting. Its workers are forked from a
// fork server of this module's own: a process that runs no thread (forking
// this process could hand a worker a lock that one of its many threads held at
// that moment) and has loaded this module once, so a worker starts without
// importing the libraries again. Being the module's own, the server leaves the
// interpreter's shared fork server and its preload list to the program's other
// pools. Like every fork server it stays, with the interpreter's resource
// tracker, until the program ends, and no longer: the server ends once no
// process holds its pipe (the program and the workers hold it), and every
// worker ends with the call that started it (its lifeline, below), so however
// the program ends, the server, the workers and the resource tracker (which
// ends once neither the program nor a worker holds its pipe) are gone moments
// later. A process forked from the program forgets the server and the
// program's multiprocessing temp folder and starts its own when it first fits.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "hooks.hpp"
#include "orvo/interrupt.hpp"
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

// What the pool takes from multiprocessing beyond its documented interface:
// the fork server class and its methods, the process and context classes of
// the fork server start method, a started process's `_popen`, the preparation
// data of a starting worker, the duplicates of descriptors that a starting
// worker receives (`reduction.DupFd`), the temp folder a process keeps in its
// `_config`, and the standard launch, whose code is run with two of its
// module's names replaced (`forkserver` by the module's own server and its
// `read_signed`, `spawn` by a preparation that leaves a main module without a
// file alone and hands the worker its call's lifeline).
// Written against CPython 3.11 and checked on 3.11.7; the launch's code reads
// the same in 3.12.1 and 3.13.0. Checked when the pool is first used: a part
// that differs is one RuntimeError naming the interpreter.
constexpr std::array kServerMethods = {"ensure_running", "connect_to_new_process", "get_inherited_fds",
                                       "set_forkserver_preload"};
// What the launch may read from the two names it is given.
const std::set<std::string> kLaunchReads[] = {{"connect_to_new_process", "read_signed"}, {"get_preparation_data"}};
constexpr const char* kLaunchNames[] = {"forkserver", "spawn"};

[[noreturn]] void multiprocessing_differs(const std::string& what) {
  py::object platform = import("platform");
  runtime_error(
      "The fitting pool relies on private parts of the standard library's multiprocessing as CPython 3.11 has them, "
      "and this interpreter (" +
      str(platform.attr("python_implementation")()) + " " + str(platform.attr("python_version")()) +
      ") differs: " + what + ".");
}

py::object part_of(py::handle owner, const std::string& owner_name, const char* name) {
  py::object value = get_if_present(owner, name);
  if (!value) multiprocessing_differs(owner_name + " has no attribute " + quoted(std::string_view(name)));
  return value;
}

py::object check_multiprocessing() {
  const std::string fs = "multiprocessing.forkserver";
  py::object server_type = part_of(import(fs.c_str()), fs, "ForkServer");
  for (const char* name : kServerMethods) part_of(server_type, fs + ".ForkServer", name);
  part_of(server_type(), "A " + fs + ".ForkServer", "_forkserver_alive_fd");
  const std::string cx = "multiprocessing.context";
  py::object context = import(cx.c_str());
  part_of(part_of(context, cx, "ForkServerProcess"), cx + ".ForkServerProcess", "_Popen");
  part_of(context, cx, "ForkServerContext");
  part_of(import(fs.c_str()), fs, "read_signed");
  part_of(import("multiprocessing.spawn"), "multiprocessing.spawn", "get_preparation_data");
  part_of(import("multiprocessing.reduction"), "multiprocessing.reduction", "DupFd");
  py::object config =
      part_of(import("multiprocessing").attr("current_process")(), "multiprocessing.current_process()", "_config");
  if (!orvo::isinstance(config, builtin("dict")))
    multiprocessing_differs("multiprocessing.current_process()._config is no dict");
  const std::string bp = "multiprocessing.process.BaseProcess";
  py::object start =
      part_of(part_of(import("multiprocessing.process"), "multiprocessing.process", "BaseProcess"), bp, "start");
  py::object start_code = get_if_present(start, "__code__");
  if (!start_code || !contains(start_code.attr("co_names"), "_popen"))
    multiprocessing_differs(bp + ".start keeps no _popen");

  const std::string pf = "multiprocessing.popen_forkserver";
  py::object popen_forkserver = import(pf.c_str());
  const std::string launch_name = pf + ".Popen._launch";
  py::object launch = part_of(part_of(popen_forkserver, pf, "Popen"), pf + ".Popen", "_launch");
  if (!orvo::isinstance(launch, import_from("types", "FunctionType")) || !launch.attr("__closure__").is_none())
    multiprocessing_differs(launch_name + " is not a Python function");
  // The names the launch reads from its module, and what it reads from the
  // two it is given in their place.
  py::dict module_names = dict_of(popen_forkserver.attr("__dict__"));
  std::set<std::string> read;
  std::string last;
  for (py::handle instruction : import("dis").attr("get_instructions")(launch)) {
    const std::string op = str(instruction.attr("opname"));
    if (op == "LOAD_GLOBAL") {
      last = str(instruction.attr("argval"));
      if (!contains(module_names, last.c_str()) && !has_builtin(last.c_str()))
        multiprocessing_differs(launch_name + " reads " + last + ", which " + pf + " does not have");
      read.insert(last);
      continue;
    }
    for (int k = 0; k < 2; ++k)
      if ((op == "LOAD_ATTR" || op == "LOAD_METHOD") && last == kLaunchNames[k] &&
          !kLaunchReads[k].contains(str(instruction.attr("argval"))))
        multiprocessing_differs(launch_name + " reads " + last + "." + str(instruction.attr("argval")));
    last.clear();
  }
  for (const char* name : kLaunchNames)
    if (!read.contains(name)) multiprocessing_differs(launch_name + " does not read " + name);
  return py::none();
}

Lazy multiprocessing_checked(&check_multiprocessing);

// A call's lifeline: a pipe whose write end the calling process alone holds,
// from the start of the call until every job the call submitted has ended, an
// interrupt cut the call short, or the call has returned. Every worker of the
// call watches the read end from the moment it reads its preparation data
// (watch_fitting_lifeline) and ends at once when the pipe reports its end: the
// call needs it no more, however the call ended or its process was ended, and
// even a worker that the calling process never learnt of (an interrupt while
// it started) runs no job. The workers do not wait for the pool's own stop (a
// message each reads from the job queue), which may never come at the
// interpreter's exit: a pool whose manager starts while the exit begins has
// its job queue closed by multiprocessing's exit before the manager sends the
// stops, and a worker that starts while the manager stops its pool is never
// sent one. Then the manager waits for the worker, and the call (or the exit)
// for the manager.
class Lifeline {
 public:
  Lifeline() {
    auto [read, write] = unpack<2>(import("os").attr("pipe")());
    read_ = read.cast<int>();
    write_ = write.cast<int>();
    all().insert(this);
  }
  ~Lifeline() {
    cut();
    close(read_);
    all().erase(this);
  }
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  int read_end() const { return read_; }
  void cut() { close(write_); }
  // In a child forked from this process: both ends closed, so that the
  // lifeline still ends with the parent's call.
  void forget() {
    cut();
    close(read_);
  }
  // The lifelines of the calls in progress in this process. Used with the
  // interpreter lock held.
  static std::set<Lifeline*>& all() {
    static std::set<Lifeline*> lifelines;
    return lifelines;
  }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int read_ = -1, write_ = -1;
};

// A fitting call's jobs: the lifeline is cut once every job submitted has
// ended (its result, its error, or cancelled) and no other will be, so that
// the workers end as soon as the call needs them no more.
struct Call {
  Lifeline lifeline;
  py::ssize_t out = 0;     // jobs submitted that have not ended
  bool submitting = true;  // more jobs may still be submitted

  bool done() const { return !submitting && out == 0; }
  void job_ended() {
    --out;
    if (done()) lifeline.cut();
  }
  void submitted_all() {
    submitting = false;
    if (done()) lifeline.cut();
  }
};

// At the program's exit, every call still in progress runs on a thread that
// the interpreter is about to end (its other threads have been joined): its
// lifeline is cut, so that nothing waits for its workers (multiprocessing's
// own exit, which runs after this one, waits for every worker still running).
// It is an exit function of the package's, so it begins the package's exit:
// no call starts on another thread from then on.
void cut_every_lifeline() {
  exit_begins();
  for (Lifeline* lifeline : Lifeline::all()) lifeline->cut();
}

py::object register_exit() {
  // Registered after multiprocessing's own exit (atexit runs the last one
  // registered first), which importing multiprocessing.util registers.
  import("multiprocessing.util");
  py::object cut = function<"cut_fitting_lifelines()">(module_name(), &cut_every_lifeline,
                                                       "Ends the workers of the fitting calls in progress.");
  import("atexit").attr("register")(cut);
  return cut;
}

Lazy exit_registered(&register_exit);

// What the launch of a worker on this thread knows: its call's lifeline (-1
// for none) and the interrupt held while the launch must not be cut in two.
struct Launch {
  int lifeline;
  HeldInterrupt* held;
};
thread_local Launch* current_launch = nullptr;

// The lifeline's read end in a starting worker's preparation data. Pickled,
// it becomes a duplicate of the descriptor for the worker and a call of
// _watch_fitting_lifeline, which the worker makes as it reads the data,
// before it prepares anything (runs the main module again, unpickles the
// pool's queues).
py::object make_lifeline_type() {
  ClassBuilder b(module_name(), "_FittingLifeline", {});
  b.doc("The read end of a fitting call's lifeline, handed to a starting worker.");
  b.method<"__init__(self, fd)">([](py::object self, py::object fd) { self.attr("fd") = fd; });
  b.method<"__reduce__(self)">([](py::object self) {
    py::object duplicate = import_from("multiprocessing.reduction", "DupFd")(self.attr("fd"));
    return py::make_tuple(import_from(module_name(), "_watch_fitting_lifeline"), py::make_tuple(duplicate));
  });
  return b.build();
}

Lazy fitting_lifeline_type(&make_lifeline_type);

// True once the lifeline reports its end (nothing is ever written to it), or
// after `timeout_ms` (-1: no time-out) without it.
bool lifeline_ended(int fd, int timeout_ms) {
  pollfd watched{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, timeout_ms);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

// The preparation data a starting worker receives, as the interpreter's own
// pools make it, except that a main module without a file (standard input,
// `-c`, an interactive session) is not run again in the worker: the path the
// worker would run names no file. A worker launched for a call also receives
// the call's lifeline.
py::dict worker_preparation_data(py::object name) {
  py::dict data = import("multiprocessing.spawn").attr("get_preparation_data")(name);
  if (contains(data, "init_main_from_path") && !truthy(import("os.path").attr("isfile")(data["init_main_from_path"])))
    data.attr("pop")("init_main_from_path");
  if (current_launch != nullptr && current_launch->lifeline >= 0)
    data["fitting_lifeline"] =
        py::reinterpret_borrow<py::object>(fitting_lifeline_type.get())(current_launch->lifeline);
  return data;
}

// The launch's `read_signed`: the pid of the new worker, read once the
// launch has handed the server its request and the worker its data. The
// interrupt held until then is let go first, so the wait for the server
// (seconds while it loads the module at its start) stays interruptible; a
// worker left behind by it ends with its call's lifeline.
py::object read_signed(py::object fd) {
  if (current_launch != nullptr && current_launch->held != nullptr) current_launch->held->release();
  return import_from("multiprocessing.forkserver", "read_signed")(fd);
}

// A new server of the module's own, bound into the launch's `forkserver`.
void bind_new_server(py::handle names) {
  py::object server = import_from("multiprocessing.forkserver", "ForkServer")();
  py::list preload;
  preload.append(module_name());
  server.attr("set_forkserver_preload")(preload);
  for (const char* name : kServerMethods) names.attr(name) = server.attr(name);
}

py::object make_launch_forkserver();
Lazy launch_forkserver(&make_launch_forkserver);

// In a child forked from this process: the parent's server is no child of
// this one, so it is forgotten (its liveness check would fail) and its pipe
// closed here, so that it still ends with the parent; so are the lifelines of
// the parent's calls. The parent's multiprocessing temp folder is dropped too
// (the parent removes it as it exits, and the child's server binds its socket
// in the child's temp folder): the child's first fit starts a server of its
// own, which works after the parent has gone.
void forget_server_in_child() {
  for (Lifeline* lifeline : Lifeline::all()) lifeline->forget();
  Lifeline::all().clear();
  py::object config = getattr_or_none(import("multiprocessing").attr("current_process")(), "_config");
  if (orvo::isinstance(config, builtin("dict"))) config.attr("pop")("tempdir", py::none());
  py::handle names = launch_forkserver.get();
  py::object parents = names.attr("ensure_running").attr("__self__");
  bind_new_server(names);
  py::object alive = getattr_or_none(parents, "_forkserver_alive_fd");
  if (alive.is_none()) return;
  try {
    import("os").attr("close")(alive);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
  }
}

// The fork server module's names, with the server's methods those of the
// module's own server, and its read_signed the launch's.
py::object make_launch_forkserver() {
  py::object names =
      import_from("types", "SimpleNamespace")(**dict_of(import("multiprocessing.forkserver").attr("__dict__")));
  bind_new_server(names);
  static Lazy read([] {
    return function<"read_signed(fd)">(module_name(), &read_signed,
                                       "The new worker's pid, read once its launch may be interrupted again.");
  });
  names.attr("read_signed") = read.get();
  static Lazy forget([] {
    return function<"forget_fitting_server()">(module_name(), &forget_server_in_child,
                                               "Forgets the parent's fitting fork server in a forked child.");
  });
  import("os").attr("register_at_fork")(py::arg("after_in_child") = forget.get());
  return names;
}

// The standard launch, run with `forkserver` naming this module's server
// instead of the interpreter's shared one, and `spawn` preparing the worker as
// worker_preparation_data does.
py::object make_standard_launch() {
  py::object popen_forkserver = import("multiprocessing.popen_forkserver");
  py::dict spawn_names = dict_of(import("multiprocessing.spawn").attr("__dict__"));
  static Lazy prepare([] {
    return function<"get_preparation_data(name)">(module_name(), &worker_preparation_data,
                                                  "The preparation data of a starting fitting worker.");
  });
  spawn_names["get_preparation_data"] = prepare.get();
  py::dict globals = dict_of(popen_forkserver.attr("__dict__"));
  globals["forkserver"] = launch_forkserver.get();
  globals["spawn"] = import_from("types", "SimpleNamespace")(**spawn_names);
  py::object standard = popen_forkserver.attr("Popen").attr("_launch");
  return import_from("types", "FunctionType")(standard.attr("__code__"), globals, "_launch",
                                              standard.attr("__defaults__"), standard.attr("__closure__"));
}

Lazy standard_launch(&make_standard_launch);

// Launches a worker. An interrupt is held from the start until the server has
// the request and the worker its data (read_signed lets it go): cut in
// between, the launch would leave a forked worker waiting for data that never
// comes, on a pipe this process would keep open.
void launch_worker(py::object self, py::object process_obj) {
  HeldInterrupt held;
  py::object lifeline = getattr_or_none(process_obj, "_fitting_lifeline");
  Launch launch{lifeline.is_none() ? -1 : lifeline.cast<int>(), &held};
  struct Current {
    Launch* outer = current_launch;
    explicit Current(Launch* launch) { current_launch = launch; }
    ~Current() { current_launch = outer; }
  } current(&launch);
  standard_launch.get()(self, process_obj);
  held.release();
}

py::object make_popen_type() {
  ClassBuilder b(module_name(), "_FittingPopen", {import_from("multiprocessing.popen_forkserver", "Popen")});
  b.doc("Starts a fitting worker from the module's own fork server.");
  b.method<"_launch(self, process_obj)">(&launch_worker, "Launch the worker from the module's own fork server.");
  return b.build();
}

Lazy fitting_popen_type(&make_popen_type);

py::object make_process_type() {
  py::object base = import_from("multiprocessing.context", "ForkServerProcess");
  ClassBuilder b(module_name(), "_FittingProcess", {base});
  b.doc("A fitting worker, started from the module's own fork server.");
  b.attr("_Popen", builtin("staticmethod")(py::reinterpret_borrow<py::object>(fitting_popen_type.get())));
  // The worker receives a plain ForkServerProcess: it needs no class of ours
  // to unpickle itself, nor the number of its lifeline in this process.
  b.method<"__reduce_ex__(self, protocol)">([](py::object self, py::object) {
    py::object plain = import_from("multiprocessing.context", "ForkServerProcess");
    py::dict state = dict_of(self.attr("__dict__"));
    state.attr("pop")("_fitting_lifeline", py::none());
    return py::make_tuple(plain.attr("__new__"), py::make_tuple(plain), state);
  });
  return b.build();
}

Lazy fitting_process_type(&make_process_type);

py::object make_context_type() {
  py::object base = import_from("multiprocessing.context", "ForkServerContext");
  ClassBuilder b(module_name(), "_FittingContext", {base});
  b.doc(
      "The fitting pool's start method: the module's own fork server; keeps the workers it made and hands each "
      "the call's lifeline.");
  b.method<"__init__(self, lifeline)">([](py::object self, py::object lifeline) {
    self.attr("workers") = py::list();
    self.attr("lifeline") = lifeline;
  });
  b.method<"Process(self, *args, **kwargs)">([](py::object self, py::args args, py::kwargs kwargs) {
    py::object process = py::reinterpret_borrow<py::object>(fitting_process_type.get())(*args, **kwargs);
    process.attr("_fitting_lifeline") = self.attr("lifeline");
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
void stop_started(const py::list& workers) {
  for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(workers)); ++k) {
    py::object worker = item(workers, py::int_(k));
    if (!getattr_or_none(worker, "_popen").is_none()) worker.attr("terminate")();
  }
}

// Waits until every started worker has ended (its exit status is ready: the
// fork server has reaped it), for at most kExitStatusSeconds.
void wait_for_ends(const py::list& workers) {
  static Cached wait("multiprocessing.connection", "wait");
  py::object clock = import("time").attr("monotonic");
  const double deadline = as_double(clock()) + kExitStatusSeconds;
  py::list left = started_sentinels(workers);
  while (py::len(left) > 0) {
    const double seconds = deadline - as_double(clock());
    if (seconds <= 0) return;
    py::object ready = wait(left, py::arg("timeout") = seconds);
    py::list still;
    for (py::handle sentinel : left)
      if (!contains(ready, sentinel)) still.append(sentinel);
    left = still;
  }
}

[[noreturn]] void stop_after_worker_ended(const py::list& workers) {
  stop_started(workers);
  raise(import_from("concurrent.futures.process", "BrokenProcessPool"),
        "A fitting worker process ended while the clusters were being fitted.");
}

// Results taken as their jobs finish (completion order), while checking that
// no worker has ended before every job did (then the call's lifeline ends
// them, while the last results may still be on their way).
template <typename Take>
void collect(const py::list& jobs, const py::list& workers, const Call& call, Take take) {
  py::object queue = import_from("queue", "SimpleQueue")();
  py::object empty = import_from("queue", "Empty");
  py::object put = queue.attr("put");
  const auto count = static_cast<py::ssize_t>(py::len(jobs));
  for (py::ssize_t k = 0; k < count; ++k) item(jobs, py::int_(k)).attr("add_done_callback")(put);
  for (py::ssize_t taken = 0; taken < count;) {
    py::object done;
    bool waited = false;
    try {
      done = queue.attr("get")(py::arg("timeout") = kWorkerCheckSeconds);
    } catch (py::error_already_set& error) {
      if (!error.matches(empty)) throw;
      waited = true;
    }
    if (waited) {
      if (!call.done() && any_worker_ended(workers)) stop_after_worker_ended(workers);
      continue;
    }
    ++taken;
    take(done.attr("result")());
  }
}

// The file or module a starting worker runs as its main module, if any.
std::string main_module_of_workers() {
  py::dict data = worker_preparation_data(py::str("fitting"));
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

void watch_fitting_lifeline(py::object duplicate) {
  const int fd = duplicate.attr("detach")().cast<int>();
  if (lifeline_ended(fd, 0)) ::_exit(0);
  std::thread([fd] {
    if (lifeline_ended(fd, -1)) ::_exit(0);
  }).detach();
}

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
  multiprocessing_checked.get();
  exit_registered.get();
  py::object fit = import_from(module_name(), "_fit_segments_for_group");
  // Owned by this call alone: a job that ends after the call has returned (an
  // interrupt did not wait for it) finds it gone.
  auto call = std::make_shared<Call>();
  py::object job_ended = function<"job_ended(job)">(
      module_name(),
      [weak = std::weak_ptr<Call>(call)](py::object) {
        if (auto ending = weak.lock()) ending->job_ended();
      },
      "Counts a fitting job that has ended.");
  // The pool's manager thread calls it, at the program's exit too.
  runs_at_exit(job_ended);
  py::object context = py::reinterpret_borrow<py::object>(fitting_context_type.get())(call->lifeline.read_end());
  py::list started = context.attr("workers");
  py::object pool = import("concurrent.futures")
                        .attr("ProcessPoolExecutor")(py::arg("max_workers") = workers, py::arg("mp_context") = context);
  py::list jobs, all_segments;
  // An interrupt (KeyboardInterrupt, or any error that is no Exception) does
  // not wait for the jobs: the lifeline is cut (a worker still starting ends
  // as it reads its data), the jobs not started are cancelled and the workers
  // stopped, which the pool's manager notices as it does a worker that ended,
  // so leaving the pool returns at once. The interrupt leaves once the started
  // workers are gone.
  bool stopped = false;
  auto on_interrupt = [&](py::error_already_set& error) {
    if (stopped || error.matches(PyExc_Exception)) return;
    stopped = true;
    call->lifeline.cut();
    for (py::handle job : jobs) job.attr("cancel")();
    stop_started(started);
    wait_for_ends(started);
  };
  auto submit_and_collect = [&] {
    cleanup(
        [&] {
          for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(groups)); ++k) {
            py::object job = pool.attr("submit")(fit, item(groups, py::int_(k)), cfg_dict);
            jobs.append(job);
            ++call->out;
            job.attr("add_done_callback")(job_ended);
          }
        },
        [&] { call->submitted_all(); });
    call->submitted_all();
    collect(jobs, started, *call, [&](py::object segments) {
      for (py::handle segment : segments) all_segments.append(segment);
    });
  };
  py::object broken_pool = import_from("concurrent.futures.process", "BrokenProcessPool");
  std::optional<py::error_already_set> lost;
  try {
    // A scoped resource: leaving waits for every submitted job, on success and
    // on a job's error alike (the workers end once the last job has). An
    // interrupt while leaving waits stops the workers too; the pool's manager
    // then ends by itself once it notices them gone.
    cleanup([&] { with(pool, [&] { cleanup(submit_and_collect, on_interrupt); }); }, on_interrupt);
  } catch (py::error_already_set& error) {
    if (!error.matches(broken_pool)) throw;
    lost.emplace(std::move(error));
  }
  // Diagnosed once the catch block has ended (the diagnosis waits for the
  // workers, and a forced unwinding meanwhile could not pass the catch clause).
  if (lost) worker_lost(*lost, started);
  return all_segments;
}

}  // namespace orvo::rimpost
