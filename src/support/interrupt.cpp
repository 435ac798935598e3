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

bool HeldInterrupt::put_back() {
  if (!handler_) return false;
  py::object handler = std::move(handler_);
  py::object signal = import("signal");
  signal.attr("signal")(signal.attr("SIGINT"), handler);
  const bool came = py::len(received_) > 0;
  received_.clear();
  return came;
}

void HeldInterrupt::release() {
  if (!put_back()) return;
  PyErr_SetInterruptEx(SIGINT);
  check(PyErr_CheckSignals());
}

HeldInterrupt::~HeldInterrupt() {
  if (!handler_ || !holds_interpreter_lock()) return;
  try {
    if (put_back()) PyErr_SetInterruptEx(SIGINT);
  } catch (py::error_already_set&) {
    // Nothing to do on the way out: the handler stays as it was.
  }
}

}  // namespace orvo
