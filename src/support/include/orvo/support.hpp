// Shared C++ layer of every extension module of the package.
//
// The platform we extend exists only as Python classes, so most of what the
// modules define are Python classes made at run time (ClassBuilder), Python
// functions whose signature the platform can inspect (sig docstrings and
// NativeFunction), and calls back into Python through the import system.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "orvo/declare.hpp"
#include "orvo/python.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module set-up
// ---------------------------------------------------------------------------

// Like PYBIND11_MODULE, but an exception raised while the module loads reaches
// the importer unchanged (pybind11 would replace it by a generic ImportError
// "initialization failed"): a missing platform name fails with the host's own
// "cannot import name ..." error.
#define ORVO_MODULE(name, variable)                                                                        \
  static_assert(::orvo::detail::is_module_leaf(#name), "ORVO_MODULE names another module than the build"); \
  static void orvo_init_##name(::pybind11::module_&);                                                      \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                                   \
    try {                                                                                                  \
      ::pybind11::detail::ensure_internals();                                                              \
      static PyModuleDef def;                                                                              \
      auto m = ::pybind11::module_::create_extension_module(#name, nullptr, &def);                         \
      ::orvo::decl::wait_at_exit(m);                                                                       \
      orvo_init_##name(m);                                                                                 \
      return m.ptr(); /* the importer takes the creation reference */                                      \
    } catch (::pybind11::error_already_set & e) {                                                          \
      e.restore();                                                                                         \
    } catch (const std::exception& e) {                                                                    \
      PyErr_SetString(PyExc_ImportError, e.what());                                                        \
    }                                                                                                      \
    return nullptr;                                                                                        \
  }                                                                                                        \
  void orvo_init_##name(::pybind11::module_& variable)

// The module's public names, in order, as its `__all__`. Each must already be
// an attribute of the module: a misspelt name fails the import.
void set_all(py::module_& m, std::initializer_list<const char*> names);

#ifdef ORVO_MODULE_NAME
// The dotted name of the module being compiled ("orvo_engine_isaacsim.sensors.grainyeye.grainyscan"),
// given by the build for every file of the module.
constexpr const char* module_name() { return ORVO_MODULE_NAME; }
#endif

namespace detail {
// ORVO_MODULE(name, m) names the module the build compiles: the last part of its dotted name.
consteval bool is_module_leaf(std::string_view leaf) {
#ifdef ORVO_MODULE_NAME
  const std::string_view full = ORVO_MODULE_NAME;
  if (full == leaf) return true;
  return full.size() > leaf.size() && full.substr(full.size() - leaf.size()) == leaf &&
         full[full.size() - leaf.size() - 1] == '.';
#else
  return leaf.size() > 0;
#endif
}
}  // namespace detail

// The module's globals, read when an operation runs as Python code reads its
// own: the module's namespace first, then builtins, and NameError
// ("name 'x' is not defined") when neither has the name. A rebinding (or a
// test's replacement) is seen at the next read. Either made from the module
// and captured by the functions that read it (`Globals ns(m);` ... `[ns]`), or
// a namespace-scope `Globals globals;` (constant-initialised) that the
// module's init binds with `globals.bind(m)`. Keeps the module's namespace for
// the life of the process, so a copy is never released at shutdown. The
// modules are single-phase and initialised once per process: a re-import after
// `del sys.modules[...]` makes a new module object from a copy of the first
// one's attributes without running the init again, so its functions (the same
// objects) read the first module's namespace, not the new one's.
class Globals {
 public:
  constexpr Globals() = default;
  explicit Globals(const py::module_& m) { bind(m); }
  void bind(const py::module_& m);
  py::object operator[](const char* name) const;
  py::object operator[](Name& name) const;

 private:
  py::object lookup(PyObject* name) const;
  PyObject* ns_ = nullptr;
};

// ---------------------------------------------------------------------------
// NativeFunction: a callable with a __dict__
// ---------------------------------------------------------------------------
//
// A builtin function cannot carry attributes, a copied signature or an
// abstract-method flag, and a pybind11 function does not pickle. This type
// wraps any callable and adds: a __dict__, settable __name__, __qualname__,
// __module__, __doc__, __signature__ (lazily derived from the wrapped
// callable) and __isabstractmethod__, method binding through __get__, and
// pickling by reference (module + qualified name).
//
// Wraps `impl`; `qualname` defaults to `name`.
py::object native_function(py::object impl, const std::string& module, const std::string& name,
                           const std::string& qualname = {});

// ---------------------------------------------------------------------------
// ClassBuilder: a real Python class made through the base's metaclass
// ---------------------------------------------------------------------------
//
//   ClassBuilder b(module_name, "Watchboard", {ManagerBase});
//   auto cls_ref = b.ref();                     // filled by build(), for super()
//   b.method<"update(self, *, dt)">([](py::object self, py::object dt) {...});
//   b.property<"num_terms(self) -> int">(getter);
//   b.attr("X", value);
//   py::object cls = b.build();
//
// Methods are NativeFunctions with __qualname__ "<Class>.<name>", so they bind
// like Python functions, pickle by reference, and read well in tracebacks.
// `__init__` is safe to define (it never goes through pybind11's constructor
// machinery).
// A reference to the class being built, usable from its own methods. It holds
// the class weakly (methods live in the class, so a strong reference would be a
// cycle the collector cannot see) and is never released (safe at shutdown).
class ClassRef {
 public:
  // The class (None once it is gone).
  py::object get() const;
  // builtins.super(cls, self)
  py::object super(py::handle self) const;

 private:
  friend class ClassBuilder;
  // The weak reference goes with the last copy (the class's own methods hold
  // copies, so it goes with the class); after shutdown it is left alone.
  struct Slot {
    PyObject* weak = nullptr;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// What the framework's snapshots cannot tell from an attribute itself (its
// state tree reads a class's `snapshot_roles`):
// - log: a list that grows as the object works; restored at any length;
// - lazy: state the object makes at its first use, a placeholder (None or a
//   number) until then; a snapshot restores it as not made or as exactly what
//   the object would make, which the class checks in `validate_lazy_state`;
// - cache: values derived from the state when needed; no state.
enum class SnapshotRole { log, lazy, cache };

class ClassBuilder {
 public:
  ClassBuilder(std::string module, std::string qualname, std::vector<py::object> bases,
               py::object metaclass = py::none());

  ClassRef ref() const { return ref_; }
  const std::string& qualname() const { return qualname_; }

  // Declared members (see declare.hpp); the declared name is the member's name:
  //   b.method<"update(self, *, dt: float) -> dict">(&update, "Doc.");
  //   b.property<"num_terms(self) -> int">(&num_terms, "Doc.");
  //   b.property<"value(self)", "value(self, value)">(&get_value, &set_value, "Doc.");
  template <decl::Text T, typename F>
  ClassBuilder& method(F&& f, std::string_view doc = {}, Scope scope = {}) {
    constexpr const decl::Header& h = decl::header<T>;
    ns_[py::str(std::string(h.name))] = member<T>(std::forward<F>(f), doc, scope);
    return *this;
  }
  template <decl::Text T, typename F>
  ClassBuilder& staticmethod(F&& f, std::string_view doc = {}, Scope scope = {}) {
    constexpr const decl::Header& h = decl::header<T>;
    ns_[py::str(std::string(h.name))] = builtin("staticmethod")(member<T>(std::forward<F>(f), doc, scope));
    return *this;
  }
  template <decl::Text T, typename F>
  ClassBuilder& classmethod(F&& f, std::string_view doc = {}, Scope scope = {}) {
    constexpr const decl::Header& h = decl::header<T>;
    ns_[py::str(std::string(h.name))] = builtin("classmethod")(member<T>(std::forward<F>(f), doc, scope));
    return *this;
  }
  template <decl::Text G, typename F>
  ClassBuilder& property(F&& getter, std::string_view doc = {}, Scope scope = {}) {
    constexpr const decl::Header& h = decl::header<G>;
    ns_[py::str(std::string(h.name))] = make_property(member<G>(std::forward<F>(getter), {}, scope), py::none(), doc);
    return *this;
  }
  template <decl::Text G, decl::Text S, typename F, typename FS>
  ClassBuilder& property(F&& getter, FS&& setter, std::string_view doc = {}, Scope scope = {}) {
    constexpr const decl::Header& h = decl::header<G>;
    static_assert(decl::header<S>.name == h.name, "getter and setter of one property share its name");
    ns_[py::str(std::string(h.name))] = make_property(member<G>(std::forward<F>(getter), {}, scope),
                                                      member<S>(std::forward<FS>(setter), {}, scope), doc);
    return *this;
  }

  // Marks an already added method abstract (for ABC-based bases).
  ClassBuilder& abstract(const char* name);

  // Plain class attribute (also used for annotations, docstrings, constants).
  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }
  ClassBuilder& annotate(const char* field, py::object type);
  // The class's `snapshot_roles`: attribute name -> role. A subclass's roles
  // add to its bases'; every instance must have each name as an attribute.
  ClassBuilder& snapshot_roles(std::initializer_list<std::pair<const char*, SnapshotRole>> roles);
  ClassBuilder& doc(std::string_view text) {
    ns_["__doc__"] = py::str(std::string(text));
    return *this;
  }
  py::dict& ns() { return ns_; }

  // type(base)(name, bases, ns), with __module__/__qualname__ set; fills ref().
  py::object build();

 private:
  static py::object make_property(py::object getter, py::object setter, std::string_view doc);
  template <decl::Text T, typename F>
  py::object member(F&& f, std::string_view doc, Scope scope) {
    constexpr const decl::Header& h = decl::header<T>;
    return decl::make(h, decl::body_for<h>(std::forward<F>(f)), module_, qualname_ + "." + std::string(h.name), doc,
                      scope);
  }
  std::string module_, qualname_;
  py::tuple bases_;
  py::object metaclass_;
  py::dict ns_;
  py::dict annotations_;
  ClassRef ref_;
};

// A made class presented as `original`: its __name__ and __qualname__ are
// original's (a wrapper class that stands in for the class it wraps). Returns `made`.
py::object present_as(py::object made, py::handle original);

// ---------------------------------------------------------------------------
// Imports
// ---------------------------------------------------------------------------

// `import name` through the import system on every call (fakes placed in
// sys.modules by tests are honoured).
py::object import(const char* name);
// `from module import name`: the host's ImportError when `name` is missing.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------------------
// Errors and text
// ---------------------------------------------------------------------------

[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] inline void value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void key_error(const std::string& m) { raise(PyExc_KeyError, m); }
[[noreturn]] inline void type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void attribute_error(const std::string& m) { raise(PyExc_AttributeError, m); }
[[noreturn]] inline void index_error(const std::string& m) { raise(PyExc_IndexError, m); }
[[noreturn]] inline void runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void not_implemented(const std::string& m) { raise(PyExc_NotImplementedError, m); }
// Raises the platform's exception class `module.name` with `message`.
[[noreturn]] void raise_platform(const char* module, const char* name, const std::string& message);
// `raise exc_type(message) from cause`: the new error carries `cause` as its
// __cause__ (and __context__, as in an `except` block). The platform's form
// takes the class by name, like raise_platform.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle exc_type, const std::string& message);
[[noreturn]] void raise_platform(const char* module, const char* name, const std::string& message,
                                 py::error_already_set& cause);

// The quoted form of a value: Python's repr().
std::string quoted(py::handle obj);
std::string quoted(std::string_view text);
// str(obj) as UTF-8; a lone surrogate (no UTF-8 form) comes out as its escape.
// For both, an integer with more digits than the interpreter writes in decimal
// (sys.get_int_max_str_digits()) comes out as "an integer of N digits" ("a
// negative integer of N digits"), not as the interpreter's error.
std::string str(py::handle obj);
// A str object's text as UTF-8, lone surrogates as their escapes.
std::string utf8(py::handle text);

// builtins.print(*args, **kwargs): goes to the current sys.stdout.
template <typename... Args>
void print(Args&&... args) {
  builtin("print")(std::forward<Args>(args)...);
}

// Python's `isinstance(obj, cls)` where cls is any Python object.
bool isinstance(py::handle obj, py::handle cls);

// `torch.Tensor`, imported on first use and kept; `isinstance(obj, torch.Tensor)`.
py::handle tensor_type();
bool is_tensor(py::handle obj);

// `obj` is a str equal to the ASCII text `ascii`.
inline bool text_is(py::handle obj, const char* ascii) {
  return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), ascii) == 0;
}

}  // namespace orvo
