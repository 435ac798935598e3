#include "orvo/interrupt.hpp"

#include <csignal>

namespace orvo {

HeldInterrupt::HeldInterrupt() {
  py::object signal = import("signal");
  py::object sigint = signal.attr("SIGINT");
  py::object handler = signal.attr("getsignal")(sigint);
  if (!PyCallable_Check(handler.ptr())) return;
  // The stand-in handler records the signal: handler(signum, frame) sets
  // received_[signum] = frame.
  try {
    signal.attr("signal")(sigint, received_.attr("__setitem__"));
  } catch (py::error_already_set& error) {
    // Not the main thread of the main interpreter: no handler runs here.
    if (error.matches(PyExc_ValueError)) return;
    throw;
  }
  handler_ = std::move(handler);
}

bool HeldInterrupt::put_back(std::optional<py::error_already_set>& error) {
  if (!handler_) return false;
  py::object signal = import("signal");
  py::object sigint = signal.attr("SIGINT"), set = signal.attr("signal");
  // signal.signal first runs the handlers of the signals that came meanwhile, and sets nothing when one of
  // them raises: it is asked again (each run uses up its signal) until the handler is back, so that the
  // stand-in never outlives the hold. The first error is kept for the caller.
  for (int attempt = 0; attempt < NSIG && handler_; ++attempt) {
    try {
      set(sigint, handler_);
      handler_ = py::object();
    } catch (py::error_already_set& raised) {
      if (!error) error.emplace(std::move(raised));
    }
  }
  const bool came = py::len(received_) > 0;
  received_.clear();
  return came;
}

void HeldInterrupt::release() {
  std::optional<py::error_already_set> error;
  const bool came = put_back(error);
  if (came) PyErr_SetInterruptEx(SIGINT);
  // Another signal's handler raised as the hold ended: its error goes first, a held SIGINT stays pending.
  if (error) throw std::move(*error);
  if (came) check(PyErr_CheckSignals());
}

HeldInterrupt::~HeldInterrupt() {
  if (!handler_) return;
  std::optional<py::error_already_set> error;
  bool came = false;
  try {
    came = put_back(error);
  } catch (py::error_already_set&) {
    // Nothing to do on the way out: the handler stays as it was.
  }
  // A destructor cannot raise: another signal's error is reported, not lost silently. Reported first, so
  // that a held SIGINT reaches the handler at the caller's next check, not inside the report.
  if (error) error->discard_as_unraisable("the end of a held interrupt");
  if (came) PyErr_SetInterruptEx(SIGINT);
}

}  // namespace orvo
