// Internals shared by the monitor terms.
//
// Every term is a Python class made at load, derived from the monitor term
// base. Its state lives in the instance __dict__ (the monitor manager's
// snapshot walks it), so the hot paths read and rebind attributes through
// interned names and call torch through vectorcalls, without temporary
// argument tuples or bound methods.
#pragma once

#include <string>
#include <vector>

#include "orvo/support.hpp"

namespace orvo::watchlets {

inline constexpr const char* kModule = "orvo_engine_isaacsim.watchlets";

// An interned attribute, key or method name, created once and never released
// (safe at interpreter shutdown).
class Name {
 public:
  explicit Name(const char* text) : text_(text) {}
  explicit Name(const std::string& text) : owned_(text), text_(nullptr) {}
  PyObject* get() {
    if (obj_ == nullptr) {
      obj_ = PyUnicode_InternFromString(text_ != nullptr ? text_ : owned_.c_str());
      if (obj_ == nullptr) throw py::error_already_set();
    }
    return obj_;
  }
  py::handle handle() { return get(); }

 private:
  std::string owned_;
  const char* text_;
  PyObject* obj_ = nullptr;
};

// Keeps a constant for the life of the process (safe at interpreter shutdown).
inline py::handle forever(py::object value) { return value.release(); }

inline py::object steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

inline py::object get(py::handle obj, Name& name) { return steal(PyObject_GetAttr(obj.ptr(), name.get())); }

inline void set(py::handle obj, Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw py::error_already_set();
}

inline py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

inline void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline bool contains(py::handle mapping, py::handle key) {
  int r = PySequence_Contains(mapping.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// params[key] when the key is present, else `fallback` (never stored).
py::object param_or(py::handle params, Name& key, py::handle fallback);

// obj.name(*args) without creating a bound method.
template <typename... A>
py::object vmethod(py::handle obj, Name& name, const A&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name.get(), argv, 1 + sizeof...(A), nullptr));
}

// A tuple of interned keyword names, kept for the life of the process.
PyObject* kwnames(const std::vector<std::string>& names);

// Process-lifetime constants.
py::handle full_slice();  // slice(None)

// ---------------------------------------------------------------------------
// What the terms take from their neighbours at load
// ---------------------------------------------------------------------------

struct Platform {
  PyObject* monitor_term = nullptr;
  PyObject* scene_entity_cfg = nullptr;
  PyObject* matching_reference_timing = nullptr;
  PyObject* get_base_position_distance = nullptr;
  PyObject* get_base_rotation_distance = nullptr;
  PyObject* get_joint_position_difference = nullptr;
  PyObject* get_joint_velocity_difference = nullptr;
  PyObject* get_link_position_distance = nullptr;
  PyObject* multinomial = nullptr;
  PyObject* basename = nullptr;
};
Platform& platform();
void load_platform();

// Common names.
struct Names {
  Name cfg{"cfg"}, params{"params"}, env{"_env"}, scene{"scene"}, name{"name"}, joint_ids{"joint_ids"};
  Name num_envs{"num_envs"}, device{"device"}, data{"data"};
  Name mean{"mean"}, nanmean{"nanmean"}, amax{"amax"}, max{"max"}, abs{"abs"}, item{"item"}, numel{"numel"};
  Name add_{"add_"}, copy_{"copy_"}, clone{"clone"}, to{"to"}, any{"any"}, sum{"sum"}, tolist{"tolist"};
};
Names& names();

// ---------------------------------------------------------------------------
// Shared pieces of the terms
// ---------------------------------------------------------------------------

// Zeros or ones of `shape` on `device`.
py::object zeros(py::handle shape, py::handle dtype, py::handle device);
py::object ones(py::handle shape, py::handle dtype, py::handle device);
py::handle float32();
py::handle int32();

// tensor.item() as a plain number.
py::object host_number(py::handle tensor);

// The largest element, or NaN for a tensor of no elements (the maximum over
// no values is undefined; NaN keeps an episode log over an empty reset alive).
py::object max_or_nan(py::handle tensor);

// The monitor-term base class taken at load.
py::object monitor_term_base();

// Prints the single-environment warning of a plot term when `env` does not
// run exactly one environment.
void warn_unless_single_env(py::handle env, const std::string& kind);

// The `super()` constructor call every term makes first.
void construct_base(const ClassRef& cls, py::handle self, py::handle cfg, py::handle env);

// Builders of the term classes, in registry order.
py::object make_motion_reference_term();
py::object make_tracking_term(int member);  // the tracking family, see tracking.cpp
py::object make_actuator_term();
py::object make_reward_sum_term();
py::object make_joint_reference_plot_term();
py::object make_base_pos_plot_term();

// Members of the tracking family, in registry order.
enum TrackingMember : int { kPosition = 0, kRotation, kJointPos, kJointVel, kLinkPos };

}  // namespace orvo::watchlets
