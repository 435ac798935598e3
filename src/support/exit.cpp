// The program's exit as every extension module of the package sees it: one
// count of the calls in progress for the whole process, one bounded wait for
// them, and a thread that the interpreter ends while it is inside a module's
// C++ parked where it stands.
//
// Once the interpreter finalizes, a thread that takes its lock again (a daemon
// thread, or one the interpreter never made) is ended right there: under
// glibc, pthread_exit unwinds its stack, C++ frames included, without the
// lock. Unwinding a module's frames would let their Python objects go while
// the interpreter finalizes, and would run the module's clean-ups and catch
// clauses, which may take the lock again. So the unwinding stops at the first
// frame of the package that it reaches: every module's frames unwind through
// its personality routine, which the build wraps (`--wrap` of the C++
// personality), and the wrapper parks the thread there. A parked thread holds
// no lock (the interpreter let its own go before ending the thread), frees
// nothing and runs nothing until the process ends. Interpreters from 3.14 on
// hang such a thread themselves before anything is unwound.
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "native.hpp"
#include "orvo/support.hpp"

namespace orvo {
namespace {

// Shared by every module: made by the first one to load, kept in the
// interpreter's dictionary for extensions and never freed (threads that are
// parked, and the exit, read it to the end).
struct Shared {
  // Declared calls in progress, on every thread. Changed with the interpreter
  // lock held, as a declared call runs, so a plain read and write will do;
  // only a parked thread changes it without the lock, once the exit's wait
  // (its one reader) is over.
  std::atomic<long> calls{0};
  std::atomic<bool> exiting{false};
  std::atomic<unsigned long> exiting_thread{0};
  pthread_key_t depth{};  // this thread's count of its calls in progress (a long), made at its first call
};

// The capsule's name carries the layout: modules of another build keep their own.
constexpr const char* kShared = "orvo_engine_isaacsim.calls_in_progress.1";
// How long the exit waits for the calls in progress on other threads.
constexpr auto kExitWait = std::chrono::seconds(5);

// This module's pointer to the one Shared, set as the module loads.
Shared* shared = nullptr;

long depth_of_this_thread() {
  const auto* depth = static_cast<const long*>(pthread_getspecific(shared->depth));
  return depth == nullptr ? 0 : *depth;
}

// This thread's count, made at its first call and freed as the thread ends (from
// the C library's heap: modules have C++ runtimes of their own).
long& depth_cell() {
  auto* depth = static_cast<long*>(pthread_getspecific(shared->depth));
  if (depth == nullptr) {
    depth = static_cast<long*>(std::calloc(1, sizeof(long)));
    if (depth == nullptr || pthread_setspecific(shared->depth, depth) != 0) {
      std::free(depth);
      throw std::bad_alloc();
    }
  }
  return *depth;
}

void add_calls(long n) {
  shared->calls.store(shared->calls.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// In a child forked from the process, the forking thread is the only one: the
// calls in progress are its own.
void after_fork_in_child() {
  if (shared != nullptr) shared->calls.store(depth_of_this_thread());
}

void wait_for_calls_at_exit();

void share_calls(py::handle first_module) {
  auto* made = new Shared();
  if (int error = pthread_key_create(&made->depth, &std::free); error != 0) {
    delete made;
    runtime_error("No thread-specific key is left for the count of calls in progress (error " + std::to_string(error) +
                  ").");
  }
  py::object capsule = steal(PyCapsule_New(made, kShared, nullptr));
  check(PyDict_SetItemString(PyInterpreterState_GetDict(PyInterpreterState_Get()), kShared, capsule.ptr()));
  shared = made;
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
  py::object wait = function<"wait_for_calls_at_exit()">(
      str(first_module.attr("__name__")), &wait_for_calls_at_exit,
      "Refuses calls on other threads and waits, a few seconds at most, for those in progress.");
  import("atexit").attr("register")(wait);
}

// The calls in progress on threads other than this one.
long calls_elsewhere() { return shared->calls.load() - depth_of_this_thread(); }

// The package's exit function, registered once for the process as its first
// extension module loads (atexit runs it after the exit functions registered
// later): the threads still inside a module's call when the interpreter goes on
// to finalize would be parked there for good, so the exit gives them a few
// seconds to return first, and keeps new calls from starting meanwhile.
void wait_for_calls_at_exit() {
  exit_begins();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (calls_elsewhere() > 0 && std::chrono::steady_clock::now() < deadline)
    without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

bool interpreter_finalizes() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Parks this thread until the process ends. Its calls no longer hold the exit.
[[noreturn]] void park() noexcept {
  if (shared != nullptr) shared->calls.fetch_sub(depth_of_this_thread());
  for (;;) ::pause();
}

}  // namespace

void exit_begins() {
  if (shared == nullptr || shared->exiting.load()) return;
  shared->exiting_thread.store(PyThread_get_thread_ident());
  shared->exiting.store(true);
}

namespace decl {

void wait_at_exit(py::module_& m) {
  if (shared != nullptr) return;
  PyObject* extensions = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (extensions == nullptr) runtime_error("The interpreter keeps no dictionary for extension modules.");
  PyObject* found = PyDict_GetItemString(extensions, kShared);  // borrowed
  if (found == nullptr) {
    share_calls(m);
    return;
  }
  shared = static_cast<Shared*>(PyCapsule_GetPointer(found, kShared));
  if (shared == nullptr) throw py::error_already_set();
}

bool refused_at_exit() {
  return shared != nullptr && shared->exiting.load(std::memory_order_relaxed) &&
         PyThread_get_thread_ident() != shared->exiting_thread.load(std::memory_order_relaxed);
}

// Every module's init joins the count before it defines anything: shared is set.
CallInProgress::CallInProgress() : depth_(depth_cell()) {
  ++depth_;
  add_calls(1);
}

CallInProgress::~CallInProgress() {
  add_calls(-1);
  --depth_;
}

}  // namespace decl
}  // namespace orvo

// Every frame of the module unwinds through this routine (the build links the
// module with --wrap=__gxx_personality_v0). A forced unwinding while the
// interpreter finalizes is the interpreter ending this thread (no other
// thread runs then): the thread is parked before the frame is touched.
// Anything else (an exception, a thread's cancellation) unwinds as usual.
extern "C" {
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
                                                _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) != 0 && orvo::interpreter_finalizes()) orvo::park();
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
}
