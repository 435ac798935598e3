// The volume-points sensor: a body-local point pattern fixed to every matched
// rigid body of every environment, the points' world positions and
// velocities, and per point the deepest penetration into the registered
// virtual obstacles.
#pragma once

#include "orvo/support.hpp"

namespace orvo::bodyspeck {

inline constexpr const char* kModule = "orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck";

// Platform objects taken when the module loads (after the simulator booted),
// kept for the life of the process.
struct Platform {
  PyObject* torch = nullptr;
  PyObject* sim_utils = nullptr;
  PyObject* math_utils = nullptr;
  PyObject* string_utils = nullptr;
  PyObject* simulation_manager = nullptr;
  PyObject* visualization_markers = nullptr;
  PyObject* re = nullptr;
  PyObject* bodyspeck_data = nullptr;
};
Platform& platform();
inline py::object obj(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// Initialisation and body discovery.
void initialize(const ClassRef& cls, py::object self);
py::object find_bodies(py::object self, py::object name_keys, py::object preserve_order);
py::list body_names(py::object self);

// Point update, registration and penetration.
void register_phantomwalls(py::object self, py::object phantomwalls);
void update_buffers(py::object self, py::object env_ids);
void refresh_bodyspeck(py::object self, py::object env_ids);
void refresh_penetration_offset(py::object self, py::object env_ids);

// Debug drawing and the end of a run.
void set_debug_vis(py::object self, py::object debug_vis);
void debug_vis_callback(py::object self, py::object event);
void invalidate(const ClassRef& cls, py::object self, py::object event);

}  // namespace orvo::bodyspeck
