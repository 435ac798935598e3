// One primitive each for talking to Python through its C API: names and
// platform objects cached for the life of the process, fast calls, truth,
// equality, unpacking, and the guards that run clean-up code the way a
// Python `try`/`with` statement would.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace orvo {
namespace py = pybind11;

// A new reference returned by the C API, or the pending Python error thrown.
inline py::object steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline void check(int status) {
  if (status < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Cached for the life of the process
// ---------------------------------------------------------------------------
//
// Both are constant-initialised (no Python runs in a static initialiser, so a
// function-local static cannot deadlock on the GIL), fill themselves on first
// use with the GIL held, and are never released (safe at interpreter
// shutdown). When filling releases the GIL (an import) and another thread
// fills first, the first value wins and the second is dropped.

// An interned str: `static Name n_data("data");` then get(obj, n_data).
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* get() const {
    if (obj_ == nullptr) obj_ = steal(PyUnicode_InternFromString(text_)).release().ptr();
    return obj_;
  }
  operator py::handle() const { return get(); }
  const char* text() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

// `from module import attr`, looked up once: `static Cached torch_cat("torch", "cat");`.
// Use only for objects that do not change under us (torch, numpy, the
// platform's classes); modules that must load before the platform boots
// still look it up lazily, on first use.
class Cached {
 public:
  constexpr Cached(const char* module, const char* attr) : module_(module), attr_(attr) {}
  py::handle get() const { return obj_ != nullptr ? py::handle(obj_) : fill(); }
  operator py::handle() const { return get(); }
  template <typename... Args>
  py::object operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  py::handle fill() const;  // the first use: the import

  const char* module_;
  const char* attr_;
  mutable PyObject* obj_ = nullptr;
};

// Any other object made once: `static Lazy minus_one([] { return py::object(py::int_(-1)); });`.
// The maker (a function without captures) runs on first use, never inside
// a static initialiser.
class Lazy {
 public:
  using Make = py::object (*)();
  constexpr explicit Lazy(Make make) : make_(make) {}
  py::handle get() const {
    if (obj_ == nullptr) {
      py::object value = make_();
      if (obj_ == nullptr) obj_ = value.release().ptr();
    }
    return obj_;
  }
  operator py::handle() const { return get(); }
  PyObject* ptr() const { return get().ptr(); }

 private:
  Make make_;
  mutable PyObject* obj_ = nullptr;
};

// A fixed table of names as a tuple of interned strs, each text after `prefix`, for name
// tables read on hot paths: `static Lazy getters([] { return interned_names(kProps, "get_"); });`
// then PyTuple_GET_ITEM(getters.ptr(), i).
py::object interned_names(std::span<const char* const> texts, const char* prefix = "");

// Interned keyword names for the fast calls: `static KwNames kw_dim{"dim"};`.
template <std::size_t N>
class KwNames {
 public:
  template <typename... T>
  constexpr explicit KwNames(T... names) : names_{names...} {
    static_assert(sizeof...(T) == N);
  }
  PyObject* get() {
    if (obj_ == nullptr) {
      py::tuple t(N);
      for (std::size_t i = 0; i < N; ++i) {
        PyObject* s = steal(PyUnicode_InternFromString(names_[i])).release().ptr();
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), s);
      }
      obj_ = t.release().ptr();
    }
    return obj_;
  }

 private:
  std::array<const char*, N> names_;
  PyObject* obj_ = nullptr;
};
template <typename... T>
KwNames(T...) -> KwNames<sizeof...(T)>;

// ---------------------------------------------------------------------------
// Attributes and items
// ---------------------------------------------------------------------------

inline py::object get(py::handle obj, Name& name) { return steal(PyObject_GetAttr(obj.ptr(), name.get())); }
inline void set(py::handle obj, Name& name, py::handle value) {
  check(PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()));
}
// The attribute, or a null object when absent (only AttributeError counts).
py::object get_if_present(py::handle obj, PyObject* name);
inline py::object get_if_present(py::handle obj, Name& name) { return get_if_present(obj, name.get()); }
py::object get_if_present(py::handle obj, const char* name);
// getattr(obj, name, fallback) and hasattr(obj, name): only AttributeError
// means absent. Each takes the name as a `Name` (hot paths) or as text.
template <typename N>
py::object getattr_or(py::handle obj, N&& name, py::handle fallback) {
  py::object value = get_if_present(obj, std::forward<N>(name));
  return value ? value : py::reinterpret_borrow<py::object>(fallback);
}
template <typename N>
py::object getattr_or_none(py::handle obj, N&& name) {
  return getattr_or(obj, std::forward<N>(name), py::none());
}
template <typename N>
bool hasattr(py::handle obj, N&& name) {
  return static_cast<bool>(get_if_present(obj, std::forward<N>(name)));
}
// obj[key]; a plain dict is read directly (a missing key still raises KeyError).
inline py::object item(py::handle obj, py::handle key) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline void set_item(py::handle obj, py::handle key, py::handle value) {
  check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

// `key in container`, as the operator reads it (__contains__, else iteration).
inline bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  check(r);
  return r == 1;
}
bool contains(py::handle container, const char* key);

// dict(mapping): a new plain dict, never the caller's own object, with the
// interpreter's error for what cannot become one.
inline py::dict dict_of(py::handle mapping) {
  PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

// A name of the builtins module, read when called, as Python code reads a
// builtin (a rebinding is seen): builtin("zip")(a, b). NameError
// ("name 'x' is not defined") when there is none.
py::object builtin(const char* name);
py::object builtin(Name& name);
// Whether the builtins module has `name` now: hasattr(builtins, name).
bool has_builtin(const char* name);
// numpy.<name> (a type to test values against) once NumPy is loaded, else a
// null object: until then no value can be of its types, and nothing is
// imported to find out.
py::object numpy_if_loaded(const char* name);
namespace detail {
py::object builtin_named(PyObject* name);
}  // namespace detail

// ---------------------------------------------------------------------------
// Fast calls (vectorcall, no argument tuple)
// ---------------------------------------------------------------------------

// fn(*args)
template <typename... A>
py::object call(py::handle fn, const A&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// fn(*positional, **dict(zip(kw, keywords))): the last kw.size() arguments are
// passed by the names in `kw` (checked when compiled).
template <std::size_t K, typename... A>
py::object call_kw(py::handle fn, KwNames<K>& kw, const A&... args) {
  static_assert(K <= sizeof...(A), "more keyword names than arguments");
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, (sizeof...(A) - K) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get()));
}
// obj.name(*args) without making a bound method.
template <typename... A>
py::object call_method(py::handle obj, Name& name, const A&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(
      PyObject_VectorcallMethod(name.get(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <std::size_t K, typename... A>
py::object call_method_kw(py::handle obj, Name& name, KwNames<K>& kw, const A&... args) {
  static_assert(K <= sizeof...(A), "more keyword names than arguments");
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(
      PyObject_VectorcallMethod(name.get(), argv, (1 + sizeof...(A) - K) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get()));
}
// fn(*args) for an argument list built at run time; the last len(kwnames)
// items are keywords. Raises SystemError when kwnames is longer than args.
py::object call_vector(py::handle fn, std::span<PyObject* const> args, py::handle kwnames = py::handle());
// obj.name(*args) for an argument list built at run time, without making a
// bound method: args[0] is obj; the last len(kwnames) items are keywords.
py::object call_method_vector(Name& name, std::span<PyObject* const> args, py::handle kwnames = py::handle());

// ---------------------------------------------------------------------------
// Truth, equality, unpacking
// ---------------------------------------------------------------------------

// bool(value)
inline bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  check(r);
  return r == 1;
}
// a == b, as `in` and container comparison read it: an object is equal to
// itself without being asked (a NaN included)
inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  check(r);
  return r == 1;
}
// a == b exactly as `if a == b:` reads it: the left operand's __eq__ is always
// asked, so a NaN is unequal even to itself
inline bool value_equal(py::handle a, py::handle b) {
  return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// [values...] as a Python list: list_of<double>({0.5, 1.0}).
template <typename T>
py::list list_of(std::initializer_list<T> values) {
  py::list out;
  for (const T& v : values) out.append(v);
  return out;
}

// float(value) as a C double (a float, or anything with __float__ or
// __index__), with Python's TypeError for anything else.
inline double as_double(py::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// `a, b, ... = value` for exactly `count` items, with the interpreter's own
// errors ("cannot unpack non-iterable int object", "not enough values to
// unpack (expected 2, got 1)", "too many values to unpack (expected 2)").
void unpack_into(py::handle value, std::span<py::object> out);
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::array<py::object, N> out;
  unpack_into(value, out);
  return out;
}

// slice(None): the `[:]` of an index, made once and kept for the process.
py::handle full_slice();
// ids == slice(None) for a slice; false for anything else (an index list or
// tensor is never asked to compare itself with a slice).
inline bool is_full_slice(py::handle ids) { return PySlice_Check(ids.ptr()) && equal(ids, full_slice()); }

// ---------------------------------------------------------------------------
// The interpreter lock, and a thread the interpreter ends
// ---------------------------------------------------------------------------
//
// Once the interpreter finalizes (the program's end), a thread that takes its
// lock again (a daemon thread, or one it never made) is ended right there:
// under glibc by a forced unwinding of the thread's stack (ThreadEnd), without
// the lock. That unwinding never enters the package: the first frame of a
// module that it reaches parks the thread for good (support/exit.cpp), so
// nothing of the package is unwound, freed or run on it. Any other forced
// unwinding (a thread's cancellation) must pass the guards below: a
// `catch (...)` that ends it aborts the program, so each lets a ThreadEnd
// pass first (`catch (ThreadEnd&) { throw; }`).
#if defined(__GLIBCXX__)
using ThreadEnd = abi::__forced_unwind;
#else
struct ThreadEnd {};  // no forced unwinding: never thrown
#endif

// fn() with the interpreter lock released, taken again however fn ends (its
// C++ exceptions pass through). fn must not touch any Python object, not even
// a reference count: read the arrays' pointers and sizes before. The lock is
// taken again outside any destructor. A thread that the interpreter ends as
// it takes the lock again (it finalizes meanwhile) is parked right there.
template <typename F>
decltype(auto) without_gil(F&& fn) {
  using Result = decltype(std::forward<F>(fn)());
  PyThreadState* state = PyEval_SaveThread();
  auto run = [&]() -> Result {
    try {
      return std::forward<F>(fn)();
    } catch (ThreadEnd&) {
      throw;
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
  };
  if constexpr (std::is_void_v<Result>) {
    run();
    PyEval_RestoreThread(state);
  } else {
    Result result = run();
    PyEval_RestoreThread(state);
    return result;
  }
}

// ---------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------

// try: body() / except BaseException as e: on_error(e); raise
// An exception raised by on_error carries the body's as __context__, as
// Python chains it; a C++ exception of the body is first turned into its
// Python form. on_error may take the error or nothing. Returns what body returns.
[[noreturn]] void raise_with_context(py::error_already_set& cleanup_error, py::error_already_set& original);
// Inside a catch block: the exception being handled in its Python form.
py::error_already_set current_error();
// While it lives, `error` is the exception being handled (sys.exception()),
// as inside an `except` block: whatever is raised meanwhile chains to it, so
// errors of nested clean-ups keep their whole chain.
class Handling {
 public:
  explicit Handling(py::error_already_set& error);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* outer_;
};
template <typename Body, typename OnError>
auto cleanup(Body&& body, OnError&& on_error) -> decltype(body()) {
  std::optional<py::error_already_set> failed;
  try {
    return body();
  } catch (ThreadEnd&) {
    throw;  // no clean-up: Python runs no more on this thread
  } catch (...) {
    failed.emplace(current_error());
  }
  // on_error runs once the catch block has ended: while a C++ exception is
  // being handled, a forced unwinding cannot pass any catch clause that would
  // take it (the program aborts).
  py::error_already_set& original = *failed;
  {
    Handling handling(original);
    try {
      if constexpr (std::is_invocable_v<OnError, py::error_already_set&>)
        on_error(original);
      else
        on_error();
    } catch (ThreadEnd&) {
      throw;
    } catch (...) {
      py::error_already_set second = current_error();
      raise_with_context(second, original);
    }
  }
  throw original;
}

// with manager: body()
// __exit__ gets the body's exception (type, value, traceback) and may
// suppress it by returning true; an exception of __exit__ itself carries the
// body's as __context__. Returns false when an exception was suppressed.
class ContextGuard {
 public:
  explicit ContextGuard(py::handle manager);
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  py::handle entered() const { return entered_; }  // what __enter__ returned
  // __exit__(None, None, None); call once, on the way out without error.
  void close();
  // __exit__(type, value, tb) for the exception; true when suppressed.
  bool close(py::error_already_set& error);

 private:
  py::object exit_;
  py::object entered_;
};
template <typename Body>
bool with(py::handle manager, Body&& body) {
  ContextGuard guard(manager);
  std::optional<py::error_already_set> failed;
  try {
    body();
  } catch (ThreadEnd&) {
    throw;  // __exit__ is not called: Python runs no more on this thread
  } catch (...) {
    failed.emplace(current_error());
  }
  if (!failed) {
    guard.close();
    return true;
  }
  // __exit__ runs once the catch block has ended, as cleanup's on_error does.
  py::error_already_set& error = *failed;
  if (guard.close(error)) return false;
  throw error;
}

}  // namespace orvo
