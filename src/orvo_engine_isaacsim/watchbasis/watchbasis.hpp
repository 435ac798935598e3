// Internals shared by the monitor reference readers.
//
// The measures run every step inside every tracking monitor, so the hot paths
// talk to torch through the C API: interned attribute names, vectorcalls and
// torch callables held for the life of the process.
#pragma once

#include "orvo/support.hpp"

namespace orvo::watchbasis {

constexpr const char* kModule = "orvo_engine_isaacsim.watchbasis";

// An attribute or method name, interned once and never released (safe at
// interpreter shutdown, like CachedAttr).
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* get() {
    if (obj_ == nullptr) {
      obj_ = PyUnicode_InternFromString(text_);
      if (obj_ == nullptr) throw py::error_already_set();
    }
    return obj_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* obj_ = nullptr;
};

inline py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

inline py::object get(py::handle obj, Name& name) { return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.get())); }

// The attribute, or a null object when it is absent (only an AttributeError
// counts as absent; every other failure passes through).
inline py::object get_if_present(py::handle obj, Name& name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.get());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// getattr(obj, name, None) that absorbs only AttributeError.
inline py::object get_or_none(py::handle obj, Name& name) {
  py::object value = get_if_present(obj, name);
  return value ? value : py::none();
}

// obj.name(*args) without creating a bound method.
template <typename... A>
py::object vmethod(py::handle obj, Name& name, const A&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal_or_throw(
      PyObject_VectorcallMethod(name.get(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline py::object item(py::handle obj, py::handle key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline py::object sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Process-lifetime constants.
py::handle full_slice();  // slice(None): nothing picked by index
py::handle int_value(long v);

// True when `ids` is the full slice (the default of every ids field).
bool is_full_slice(py::handle ids);

// ---------------------------------------------------------------------------
// Reader preparation and channel masks
// ---------------------------------------------------------------------------

// The mask contract on an already fetched `reference.data`; `mask` is the
// mask's name (a str).
bool has_mask(py::handle reference, py::handle data, py::handle mask);
void prepare_reference_readers(py::handle scene_entity_cfg, py::handle env, py::handle term_cfg);

// ---------------------------------------------------------------------------
// Joint and link correspondence
// ---------------------------------------------------------------------------

// The permutation that puts reference joint values into the robot's order, or
// None when no re-ordering is needed. Built once per robot selector on `device`.
py::object native_joint_order(py::handle asset, py::handle reference, py::handle asset_cfg, py::handle values);
py::object joint_values_in_native_order(py::handle asset, py::handle reference, py::handle values,
                                        py::handle asset_cfg);
py::object joint_selection(py::handle asset, py::handle reference, py::handle reference_cfg);
py::object link_names(py::handle reference);

// ---------------------------------------------------------------------------
// Selector
// ---------------------------------------------------------------------------

py::object make_entity_cfg_class(py::handle module_ns, py::handle scene_entity_cfg);

// ---------------------------------------------------------------------------
// Registration of the timing gate and the measures
// ---------------------------------------------------------------------------

void define_measures(py::module_& m, py::handle scene_entity_cfg);
void define_readers(py::module_& m);

// Module-level function with an explicit signature whose defaults may be any
// objects (a text signature can carry only literals).
struct Param {
  const char* name;
  py::object default_value;  // null: required
};
py::object define_function(py::module_& m, const char* name, py::cpp_function fn, const std::vector<Param>& params,
                           std::string_view doc);

}  // namespace orvo::watchbasis
