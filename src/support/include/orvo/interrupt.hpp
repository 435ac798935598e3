// An interrupt held back while a short step that must not be cut in two runs.
#pragma once

#include <optional>

#include "orvo/support.hpp"

namespace orvo {

// While it lives, a SIGINT runs no handler; release() puts the handler of the
// moment back (Python's, which raises KeyboardInterrupt, unless the program
// set its own) and, when a SIGINT came meanwhile, runs it then, once: the
// interrupt is raised where the step is whole. Python runs signal handlers on
// the main thread alone, so only the main thread holds (another thread is
// never interrupted), and only a handler that is a Python callable is held
// (SIG_IGN and SIG_DFL act without Python). Leaving the scope without
// release() (an exception) puts the handler back too and leaves a SIGINT that
// came pending: the handler runs at the interpreter's next check. Holds nest:
// an inner one hands a SIGINT on to the outer, which holds it in turn. Other
// signals are not held: their handlers run at every check, the hold's start
// and end included; one that raises as the hold ends still lets the handler
// be put back, and its error is release()'s (the destructor, which cannot
// raise, reports it as unraisable).
//
//   HeldInterrupt held;
//   write_all(state);  // a SIGINT here waits
//   held.release();    // and is raised here
class HeldInterrupt {
 public:
  HeldInterrupt();
  ~HeldInterrupt();
  HeldInterrupt(const HeldInterrupt&) = delete;
  HeldInterrupt& operator=(const HeldInterrupt&) = delete;
  void release();

 private:
  // Puts the handler back; true when a SIGINT came while it was held. The
  // first error another signal's handler raised meanwhile goes to `error`.
  bool put_back(std::optional<py::error_already_set>& error);

  py::object handler_;  // the held handler; null when nothing is held
  py::dict received_;   // what the stand-in handler recorded: signal number -> frame
};

}  // namespace orvo
