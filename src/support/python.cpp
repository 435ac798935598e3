// The Python primitives of python.hpp that are not inline.
#include "orvo/python.hpp"

#include <string>

namespace orvo {

py::object get_if_present(py::handle obj, PyObject* name) {
  // Absence is told without making (and formatting) an AttributeError where
  // the type allows it: hot paths ask for optional attributes every call.
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(obj.ptr(), name, &value);
#else
  int found = _PyObject_LookupAttr(obj.ptr(), name, &value);
#endif
  // -1 is an error other than AttributeError, such as a ValueError raised by a property, and is
  // passed on. 0 means absent and gives a null object, which callers must test for; 1 leaves a new
  // reference in value.
  if (found < 0) throw py::error_already_set();
  return found ? py::reinterpret_steal<py::object>(value) : py::object();
}

// Builds a new str for each call; repeated lookups are cheaper through the overload that takes a
// ready name.
py::object get_if_present(py::handle obj, const char* name) {
  py::object text = steal(PyUnicode_FromString(name));
  return get_if_present(obj, text.ptr());
}

bool contains(py::handle container, const char* key) { return contains(container, steal(PyUnicode_FromString(key))); }

namespace detail {

// The builtins module's namespace, as it is when read: the module never changes; its entries may.
static PyObject* builtins_namespace() {
  // PyModule_GetDict lends its result, so a reference is taken to keep the dict beyond the
  // temporary module handle.
  static Lazy names([] {
    return py::reinterpret_borrow<py::object>(PyModule_GetDict(steal(PyImport_ImportModule("builtins")).ptr()));
  });
  return names.ptr();
}

py::object builtin_named(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(builtins_namespace(), name);  // borrowed
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  // A null result has two meanings: a failed lookup, whose error is kept, or a missing name, which
  // gets the interpreter's NameError wording.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw py::error_already_set();
}

}  // namespace detail

// Same lookup as builtin_named, but a missing name is an answer here, not an error.
bool has_builtin(const char* name) {
  PyObject* value = PyDict_GetItemWithError(detail::builtins_namespace(), steal(PyUnicode_FromString(name)).ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value != nullptr;
}

// Looks only among the modules already imported and never imports numpy itself. A null object
// means it is not loaded.
py::object numpy_if_loaded(const char* name) {
  static Name n_numpy("numpy");
  PyObject* numpy = PyImport_GetModule(n_numpy.get());
  if (numpy == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  return steal(numpy).attr(name);
}

py::object builtin(const char* name) { return detail::builtin_named(steal(PyUnicode_FromString(name)).ptr()); }
py::object builtin(Name& name) { return detail::builtin_named(name.get()); }

// args holds the positional values first, then the keyword values in the order of kwnames. For
// f(1, 2, x=3) it has 3 entries and kwnames is ("x",), so the count passed is 3 - 1 = 2.
py::object call_vector(py::handle fn, std::span<PyObject* const> args, py::handle kwnames) {
  std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  // The sizes are unsigned: without this test, 1 - 2 would wrap to a huge positional count.
  if (nkw > args.size()) {
    PyErr_SetString(PyExc_SystemError, "more keyword names than arguments");
    throw py::error_already_set();
  }
  return steal(PyObject_Vectorcall(fn.ptr(), args.data(), args.size() - nkw, kwnames.ptr()));
}

// args[0] is the object and counts as positional: o.m(1, k=2) has the entries o, 1, 2 and passes 3
// - 1 = 2. Emptiness is tested first so that size() - 1 cannot wrap.
py::object call_method_vector(Name& name, std::span<PyObject* const> args, py::handle kwnames) {
  std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  if (args.empty() || nkw > args.size() - 1) {
    PyErr_SetString(PyExc_SystemError, "a method call needs its object and no more keyword names than arguments");
    throw py::error_already_set();
  }
  return steal(PyObject_VectorcallMethod(name.get(), args.data(), args.size() - nkw, kwnames.ptr()));
}

// Unpacks as `a, b = value` does, but writes each item as it comes: on failure the leading entries
// of out may already be replaced.
void unpack_into(py::handle value, std::span<py::object> out) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    // Only a type that cannot be iterated at all gets the unpacking message; a TypeError raised
    // inside an __iter__ keeps its own.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::size_t got = 0;
  for (; got < out.size(); ++got) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // Unpacking (1, 2) into three places stops at got = 2 and reports "expected 3, got 2".
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", out.size(), got);
      throw py::error_already_set();
    }
    out[got] = py::reinterpret_steal<py::object>(item);
  }
  // One item more is drawn to notice a surplus, so even an endless iterator is stopped after
  // out.size() + 1 items.
  PyObject* extra = PyIter_Next(it);
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", out.size());
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::object interned_names(std::span<const char* const> texts, const char* prefix) {
  py::tuple names(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    py::object name = steal(PyUnicode_InternFromString((std::string(prefix) + texts[i]).c_str()));
    // Takes over the reference without releasing what the slot held, which is right only because
    // the tuple is new and its slots are empty.
    PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), name.release().ptr());
  }
  return std::move(names);
}

// The slice of x[:], made once and shared. The handle is borrowed, so callers must not release it.
py::handle full_slice() {
  static Lazy slice([] { return steal(PySlice_New(nullptr, nullptr, nullptr)); });
  return slice.get();
}

// Call it only inside a catch block: `throw;` with no exception in flight ends the process. A C++
// exception is first translated into a Python error, which the new error_already_set then picks
// up.
py::error_already_set current_error() {
  try {
    throw;
  } catch (ThreadEnd&) {
    throw;
  } catch (py::error_already_set& e) {
    return std::move(e);
  } catch (...) {
    py::detail::try_translate_exceptions();
    return py::error_already_set();
  }
}

// Makes error the one sys.exc_info() shows, so errors raised during its life get it as their
// __context__. The previous one is kept as an owned reference, null if there was none.
Handling::Handling(py::error_already_set& error) : outer_(PyErr_GetHandledException()) {
  PyErr_SetHandledException(error.value().ptr());
}

Handling::~Handling() {
  PyErr_SetHandledException(outer_);
  Py_XDECREF(outer_);
}

void raise_with_context(py::error_already_set& cleanup_error, py::error_already_set& original) {
  PyObject* value = cleanup_error.value().ptr();
  PyObject* context = original.value().ptr();
  // An exception must not become its own context, which happens when cleanup raises the original
  // again.
  if (value != nullptr && context != nullptr && value != context) {
    // Raised while the original was being handled, the error is chained to it already (through the
    // errors between them, if any); only one that never saw it is chained here.
    bool chained = false;
    PyObject* link = PyException_GetContext(value);
    while (link != nullptr && !chained) {
      chained = link == context;
      // The next link is fetched before this one is dropped, since each step holds its own
      // reference.
      PyObject* next = chained ? nullptr : PyException_GetContext(link);
      Py_DECREF(link);
      link = next;
    }
    if (!chained) {
      Py_INCREF(context);
      PyException_SetContext(value, context);  // steals
    }
  }
  throw std::move(cleanup_error);
}

ContextGuard::ContextGuard(py::handle manager) {
  static Name n_enter("__enter__"), n_exit("__exit__");
  // Looked up on the type, as the `with` statement does.
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
  py::object enter = get(type, n_enter);
  // Both methods are looked up before __enter__ runs, so a manager without __exit__ is refused
  // before it is entered.
  exit_ = get(type, n_exit);
  exit_ = steal(PyMethod_New(exit_.ptr(), manager.ptr()));
  entered_ = call(enter, manager);
}

void ContextGuard::close() {
  // Moving exit_ out first leaves it null, so a second close, of either form, does nothing, even
  // when __exit__ raised.
  py::object exit = std::move(exit_);
  if (exit) call(exit, py::none(), py::none(), py::none());
}

// True means __exit__ asked for the error to be suppressed; on false the caller still has it to
// raise. An error raised by __exit__ itself replaces it, chained to it by raise_with_context,
// which always throws.
bool ContextGuard::close(py::error_already_set& error) {
  py::object exit = std::move(exit_);
  if (!exit) return false;
  Handling handling(error);
  try {
    py::object trace = error.trace() ? error.trace() : py::object(py::none());
    return truthy(call(exit, error.type(), error.value(), trace));
  } catch (py::error_already_set& second) {
    raise_with_context(second, error);
  }
}

}  // namespace orvo
