// The volume-points sensor: a body-local point pattern fixed to every matched
// rigid body of every environment, the points' world positions and
// velocities, and per point the deepest penetration into the registered
// virtual obstacles.
#pragma once

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::bodyspeck {

// Platform objects the sensor uses, kept for the life of the process (the
// module takes each once when it loads, so a missing one fails the import);
// its torch objects are orvo/torch.hpp's.
inline Cached sim_utils("isaaclab", "sim");
inline Cached math_utils("isaaclab.utils", "math");
inline Cached string_utils("isaaclab.utils", "string");
inline Cached simulation_manager("isaacsim.core.simulation_manager", "SimulationManager");
inline Cached visualization_markers("isaaclab.markers", "VisualizationMarkers");
inline Cached bodyspeck_data("orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data", "BodyspeckData");
inline Cached compile_regex("re", "compile");

// Initialisation and body discovery.
void initialize(const ClassRef& cls, py::object self);
py::object find_bodies(py::object self, py::object name_keys, py::object preserve_order);
py::list body_names(py::object self);

// Environment ids handed in from Python, checked against the sensor's environments: None for every
// environment (None or the full slice), anything else an integer index tensor on the sensor's device.
py::object checked_ids(py::handle self, py::handle env_ids);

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
