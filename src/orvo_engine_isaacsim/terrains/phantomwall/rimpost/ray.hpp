// RayRimpost.generate in three stages, one translation unit each: the scan
// (tilted orthographic cameras, one batched ray cast, depth and normal
// images), the edge images and edge hits (two thread pools), and the
// clustering, segment fitting and cylinder build.
#pragma once

#include <pybind11/numpy.h>

#include "hooks.hpp"
#include "rimpost.hpp"

namespace orvo::rimpost::ray {

// What the scan hands the later stages. `hit` is false when no ray of any
// camera hit the mesh; the images are then left unset.
struct Scan {
  py::object pattern_cfg;
  py::ssize_t cameras = 0, nx = 0, ny = 0;
  py::object depth_image;   // C x N_x x N_y x 1
  py::object normal_image;  // C x N_x x N_y x 3
  py::object ray_hits_w;    // C x R x 3
  bool hit = false;
};

Scan scan(py::handle cfg, py::handle mesh, const py::object& device);

// Every setting that generate reads, refused as the stage that reads it
// refuses it, before the mesh is looked at: a configuration is judged alike
// on every terrain, and not only once a stage finds something to work on.
void check_settings(py::handle cfg);
// The scan's settings: the ray pattern's resolution and direction, the ray
// offset, the cameras' axes and angles and the depth cap.
void check_scan_settings(py::handle cfg);
// The two Canny thresholds of `field` (depth_canny_thresholds or
// normal_canny_thresholds): finite numbers of 0 or more.
std::pair<double, double> canny_thresholds(py::handle cfg, const char* field);

// The most rays a scan casts per camera. Every count up to it is exact in a
// double and in an index. It bounds the count, not the memory: the pattern's
// starts and directions and the cast's hits and normals hold three float32
// numbers per ray, 12 GB each at this count (the cast's per camera).
inline constexpr double kMostRays = 1e9;

// The pixels along each side of the square image that the grid pattern forms
// over a scanned square of `side` metres, as the pattern counts them:
// N = int((side + 1e-9) / resolution) + 1. Counted in doubles before the
// pattern makes anything: a resolution for which N x N passes kMostRays is
// refused naming ray_pattern.resolution; a side that is not finite (a mesh
// whose box is not) has no pixel count at all.
py::ssize_t image_side(py::handle pattern_cfg, double side);

// Edge points of every camera, in camera order (C host arrays K_c x 3).
py::list edge_points(const Scan& scan, py::handle cfg);

// The edge images of camera i (the module's process_camera_edges).
py::tuple process_camera_edges(py::object i, py::object depth_image, py::object normal_image, py::object cfg);

// Joins, cuts by height, clusters and fits the edge points (C >= 1 host
// arrays of the hit points' element type), then publishes points_list,
// edges_pyt and cylinders together.
void build(py::handle self, py::list points_list, const py::object& device);

}  // namespace orvo::rimpost::ray
