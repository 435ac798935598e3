// Edge-cylinder obstacles: cylinders laid along the sharp edges of a terrain
// mesh, found from face angles (Rimpost and its fitting variants), from the
// mesh's feature edges (FeatureRimpost) or from ray-cast images (RayRimpost).
// One translation unit per concern; this header is what they share.
#pragma once

#include "orvo/support.hpp"

namespace orvo::rimpost {

constexpr const char* kModule = "orvo_engine_isaacsim.terrains.phantomwall.rimpost";

// Library handles the translation units share.
inline Cached torch_tensor("torch", "tensor");
inline Cached torch_float32("torch", "float32");
inline Cached torch_zeros_like("torch", "zeros_like");
inline Cached np_asarray("numpy", "asarray");
inline Cached np_float32("numpy", "float32");
inline Cached np_int32("numpy", "int32");

// What one generate run builds. Every generate builds into this first and
// commits it at the end, so a failed run leaves the obstacle as it was.
struct Build {
  py::object device;
  py::object edges_pyt;
  py::object cylinders;
};

// A device object is kept as given; anything else goes through torch.device.
py::object resolve_device(py::handle device);
// Publishes a host edge array: its float32 tensor copy on `device`, and the
// cylinder grid over its rows with the configuration's radius (None when the
// array holds no element).
Build publish(py::handle edges, py::handle cfg, py::object device);
// Sets device, edges_pyt and cylinders, in this order.
void commit(py::handle self, const Build& build);
// The penetration query shared by every edge-cylinder obstacle.
py::object penetration_offset(py::handle self, py::handle points);

// Face-angle obstacle (generate) and the identity edge hook.
void generate_from_face_angles(py::handle self, py::handle mesh, py::handle device);
// Ray-cast obstacle.
void generate_from_ray_scan(py::handle self, py::handle mesh, py::handle device);
// Feature-edge obstacle.
void generate_from_feature_edges(py::handle self, py::handle mesh, py::handle device);

// Debug markers; `with_points` adds the edge-point set of the ray-cast obstacle.
void visualize(py::handle self, bool with_points);
void disable_visualizer(py::handle self, bool with_points);

}  // namespace orvo::rimpost
