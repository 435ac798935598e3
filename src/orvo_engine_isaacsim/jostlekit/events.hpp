// The backend's own event functions of the jostlekit module.
//
// The event builders find these functions by name in the module namespace
// when they run, so defining one here is all it takes to make it reachable.
#pragma once

#include "orvo/support.hpp"

namespace orvo::jostlekit {

// Defines the module's own event functions on `m`.
void def_event_functions(py::module_& m);

// Joint events (events_joints.cpp): randomize_default_joint_pos, randomize_encoder_bias.
void def_joint_events(py::module_& m);
// Body and sensor events (events_bodies.cpp): randomize_body_com, randomize_ray_offsets.
void def_body_events(py::module_& m);

}  // namespace orvo::jostlekit
