// Module orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck: the Bodyspeck
// sensor class. Its configuration class is named in annotations only, so
// loading this module never loads the configuration module.
#include "bodyspeck.hpp"

namespace orvo::bodyspeck {

namespace {

// Runs the base constructor first, then gives the three obstacle attributes their empty values, so
// `refresh_penetration_offset` finds a dict to measure even when nothing was registered.
// `initialize` sets the same three again, so obstacles registered before an initialisation have to
// be registered once more after it.
void construct(const ClassRef& cls, py::object self, py::object cfg) {
  cls.super(self).attr("__init__")(cfg);
  self.attr("_phantomwalls") = py::dict();
  self.attr("phantomwalls_registered") = false;
  self.attr("registered_cylinder_count") = 0;
}

// `cls` is taken before `build()` so that the lambdas can capture it: the methods that go on to
// the base class need it for `cls.super(self)`. The others are bound as plain functions.
py::object make_bodyspeck(py::object sensor_base) {
  ClassBuilder b(module_name(), "Bodyspeck", {sensor_base});
  ClassRef cls = b.ref();
  b.doc(
      "Volume-points sensor: a body-local point pattern on every matched rigid body, the points' world positions "
      "and velocities, and per point the deepest penetration offset into the registered virtual obstacles.");
  b.method<"__init__(self, cfg: 'BodyspeckCfg')">([cls](py::object self, py::object cfg) { construct(cls, self, cfg); },
                                                  "Construct the base sensor and start with no registered obstacle.");
  b.property<"has_debug_vis_implementation(self) -> bool">([](py::object) { return true; },
                                                           "The sensor draws its points when debug drawing is on.");
  b.property<"data(self) -> BodyspeckData">(
      [](py::object self) {
        // Must run before `_data` is read: the base class calls `_update_buffers_impl` for the
        // outdated environments, which writes into the tensors of the existing record.
        self.attr("_update_outdated_buffers")();
        return self.attr("_data");
      },
      "The record, refreshed for the outdated environments; the same object until the next initialisation.",
      {{"BodyspeckData", bodyspeck_data}});
  // Set by `initialize`, not by `construct`.
  b.property<"num_bodies(self) -> int">([](py::object self) { return self.attr("_num_bodies"); },
                                        "Bodies per environment.");
  b.property<"body_names(self) -> list[str]">(&body_names, "Names of the bodies, in the view's order.");
  b.property<"body_physx_view(self)">([](py::object self) { return self.attr("_body_physx_view"); },
                                      "The rigid-body view over the matched bodies; None after a stop.");
  b.method<"register_phantomwalls(self, phantomwalls: 'dict[str, Any]') -> None">(
      &register_phantomwalls, "Measure the points against these virtual obstacles from now on (replaces any earlier).");
  b.method<"reset(self, env_ids: 'Sequence[int] | None' = None)">(
      [cls](py::object self, py::object env_ids) { cls.super(self).attr("reset")(checked_ids(self, env_ids)); },
      "Reset the base sensor's clocks; obstacles, pattern and record stay.");
  // The indices count along `body_names`, so they also select the body axis, the second one, of
  // the record's tensors.
  b.method<
      "find_bodies(self, name_keys: 'str | Sequence[str]', preserve_order: bool = False) -> "
      "'tuple[list[int], list[str]]'">(&find_bodies, "Indices and names of the bodies matching the patterns.");
  // The generator is checked before the base's own initialisation runs. The view must then hold
  // environments times matched bodies: 4 environments with 2 bodies each need a count of exactly
  // 8.
  b.method<"_initialize_impl(self)">([cls](py::object self) { initialize(cls, self); },
                                     "Find the bodies, make the view, the pattern and the record.");
  // The order matters, because the penetration is measured at the `points_pos_w` that the first
  // step has just written.
  b.method<"_update_buffers_impl(self, env_ids: 'Sequence[int]')">(&update_buffers,
                                                                   "Refresh the points, then the penetration.");
  // A point moves with v + w x r. For v = (1, 0, 0), w = (0, 0, 2) and a point at r = (0.5, 0, 0)
  // from the pose origin, the velocity is (1, 1, 0).
  b.method<"_refresh_bodyspeck(self, env_ids: 'Sequence[int] | None' = None)">(
      &refresh_bodyspeck, "Body poses and velocities, point positions and velocities of `env_ids` (None: all).");
  // Starts from zero and takes an obstacle's offset only where it is strictly deeper: depths 0.02,
  // 0.05 and 0.05 keep the second obstacle's offset.
  b.method<"_refresh_penetration_offset(self, env_ids: 'Sequence[int]')">(
      &refresh_penetration_offset, "Deepest penetration offset per point over the registered obstacles.");
  b.method<"_set_debug_vis_impl(self, debug_vis: bool)">(&set_debug_vis, "Show or hide the point markers.");
  b.method<"_debug_vis_callback(self, event)">(&debug_vis_callback,
                                               "Draw every point, red where it penetrates an obstacle.");
  b.method<"_invalidate_initialize_callback(self, event)">(
      [cls](py::object self, py::object event) { invalidate(cls, self, event); },
      "The simulation stopped: drop the markers and the physics views.");
  return b.build();
}

}  // namespace
}  // namespace orvo::bodyspeck

ORVO_MODULE(bodyspeck, m) {
  using namespace orvo;
  using namespace orvo::bodyspeck;
  py::object sensor_base = import_from("isaaclab.sensors.sensor_base", "SensorBase");
  // Resolved while the module loads, so a module that cannot be imported fails here and not in the
  // middle of a simulation step.
  for (Cached* used : {&visualization_markers, &sim_utils, &math_utils, &string_utils, &simulation_manager})
    used->get();
  import("omni.physics.tensors.impl.api");  // the view's type, named in the documentation only
  for (Cached* used : {&torch_zeros_like, &torch_where, &torch_norm, &torch_cat, &torch_ones, &torch_bool,
                       &torch_linalg_cross, &compile_regex, &bodyspeck_data})
    used->get();
  m.attr("Bodyspeck") = make_bodyspeck(sensor_base);
  set_all(m, {"Bodyspeck"});
}
