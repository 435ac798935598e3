// Internals shared by the support sources: the run-time form of a declared
// callable and the NativeFunction type that carries it.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "orvo/declare.hpp"

namespace orvo::decl {

struct ParamSpec {
  PyObject* name = nullptr;  // interned, owned
  Kind kind = Kind::positional_or_keyword;
  PyObject* default_value = nullptr;  // owned; null when required
  std::string annotation;             // Python expression, empty when none
};

// A declared callable, ready to bind arguments.
struct Spec {
  std::string qualname;  // for the interpreter-worded errors
  std::vector<ParamSpec> params;
  std::size_t positional = 0;       // positional-only + positional-or-keyword
  std::size_t positional_only = 0;  // the first ones
  std::size_t defaults = 0;         // how many positional ones have one
  std::ptrdiff_t var_positional = -1, var_keyword = -1;
  std::string result;         // return annotation, empty when none
  PyObject* scope = nullptr;  // dict of extra names, owned (null when none)
  std::unique_ptr<Body> body;
  bool runs_at_exit = false;  // not refused at the program's exit (runs_at_exit)

  Spec() = default;
  Spec(const Spec&) = delete;
  Spec& operator=(const Spec&) = delete;
  ~Spec();
  int traverse(visitproc visit, void* arg) const;

  // Calls the body with the arguments of a vectorcall; null with an error set
  // on failure, like any C-API call.
  PyObject* call(PyObject* const* args, std::size_t nargs, PyObject* kwnames) const;
  // inspect.Signature and the __annotations__ dict (annotations evaluated now).
  py::object signature() const;
  py::dict annotations() const;
};

// A NativeFunction calling the declared body directly; takes `spec`.
py::object native_function(std::unique_ptr<Spec> spec, const std::string& module, const std::string& name,
                           const std::string& qualname, std::string_view doc);

// The program's exit (support/exit.cpp). Whether a call on this thread is
// refused: the package's exit has begun and this is not the exiting thread.
bool refused_at_exit();
// Counts a declared call in progress on this thread for as long as it lives.
class CallInProgress {
 public:
  CallInProgress();
  ~CallInProgress();
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

 private:
  long& depth_;  // this thread's count
};

// Evaluates a default or annotation expression over builtins, `scope` and
// modules imported on demand.
py::object evaluate(std::string_view expression, PyObject* scope);

}  // namespace orvo::decl
