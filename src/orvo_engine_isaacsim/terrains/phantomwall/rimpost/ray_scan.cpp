// The scan of RayRimpost.generate: every camera's rays start on one
// horizontal grid over the mesh and run parallel, tilted by the camera's
// rotation; one batched ray cast gives the hits, distances and normals, from
// which the depth and normal images are formed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ray.hpp"

namespace orvo::rimpost::ray {

namespace {

// The distances as depth values, in one pass over the flat camera-major list:
// holes filled as NumPy's interp does over the flat index (the first valid
// value before the first hit, the last after the last hit, the straight line
// between two hits, also across the boundary between two cameras), in double
// precision when a hole was filled and in the cast's own type otherwise; then
// capped at `cap`. Returns None when no value is finite.
template <typename T>
py::object fill_and_cap(const py::array& flat_obj, double cap) {
  auto flat = as_array<T>(flat_obj, "The ray distances");
  const py::ssize_t n = flat.size();
  const T* in = flat.data();
  const py::ssize_t finite = without_gil([&] {
    py::ssize_t count = 0;
    for (py::ssize_t i = 0; i < n; ++i) count += std::isfinite(in[i]);
    return count;
  });
  if (finite == 0) return py::none();
  if (finite == n) {
    py::array_t<T> out(n);
    T* o = out.mutable_data();
    const T top = static_cast<T>(cap);
    without_gil([&] {
      for (py::ssize_t i = 0; i < n; ++i) o[i] = in[i] > top ? top : in[i];
    });
    return std::move(out);
  }
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  without_gil([&] {
    py::ssize_t prev = -1;  // last valid index seen
    for (py::ssize_t i = 0; i < n; ++i) {
      if (!std::isfinite(in[i])) continue;
      const double y = static_cast<double>(in[i]);
      if (prev < 0) {
        std::fill(o, o + i, y);
      } else if (i - prev > 1) {
        const double y0 = static_cast<double>(in[prev]);
        const double slope = (y - y0) / static_cast<double>(i - prev);
        for (py::ssize_t k = prev + 1; k < i; ++k) o[k] = slope * static_cast<double>(k - prev) + y0;
      }
      o[i] = y;
      prev = i;
    }
    std::fill(o + prev + 1, o + n, static_cast<double>(in[prev]));
    for (py::ssize_t i = 0; i < n; ++i) o[i] = o[i] > cap ? cap : o[i];
  });
  return std::move(out);
}

}  // namespace

namespace {
// The spacing of the ray grid: a finite length above 0.
double ray_resolution(py::handle pattern_cfg) {
  return positive_setting(pattern_cfg.attr("resolution"), "ray_pattern.resolution");
}
}  // namespace

void check_scan_settings(py::handle cfg) {
  py::object pattern_cfg = cfg.attr("ray_pattern");
  ray_resolution(pattern_cfg);
  // A ray without a direction hits nothing.
  py::object direction = pattern_cfg.attr("direction");
  const char* kDirection = "three finite numbers, not all 0";
  const std::vector<double> d = finite_numbers(direction, 3, "ray_pattern.direction", kDirection, direction);
  if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) value_error(must_be("ray_pattern.direction", kDirection, direction));
  py::object offset = cfg.attr("ray_offset_pos");
  finite_numbers(offset, 3, "ray_offset_pos", "three finite numbers", offset);
  // Each axis is scaled to unit length: an axis of length 0 turns its camera into NaN.
  const char* kAxes = "at least one row of three finite numbers, no row all 0";
  const auto axes = finite_rows(cfg.attr("ray_rotate_axes"), 3, "ray_rotate_axes", kAxes);
  bool zero_axis = axes.empty();
  for (const auto& axis : axes) zero_axis = zero_axis || (axis[0] == 0.0 && axis[1] == 0.0 && axis[2] == 0.0);
  if (zero_axis) value_error(must_be("ray_rotate_axes", kAxes, cfg.attr("ray_rotate_axes")));
  py::object angles = cfg.attr("ray_rotate_angle");
  finite_numbers(angles, static_cast<py::ssize_t>(axes.size()), "ray_rotate_angle",
                 "one finite angle in radians per row of ray_rotate_axes", angles);
  // A cap at 0 or below makes every depth image constant: no depth edge.
  positive_setting(cfg.attr("max_ray_depth"), "max_ray_depth");
}

namespace {
// A count of rays as text: its digits while a double holds it exactly, else
// as Python writes the double.
std::string count_text(double n) {
  if (n <= 9007199254740992.0) return std::to_string(static_cast<std::int64_t>(n));
  return str(py::float_(n));
}
}  // namespace

py::ssize_t image_side(py::handle pattern_cfg, double side) {
  py::object value = pattern_cfg.attr("resolution");
  const double resolution = positive_setting(value, "ray_pattern.resolution");
  if (!std::isfinite(side))
    value_error("The ray grid of size " + quoted(pattern_cfg.attr("size")) + " at resolution " + quoted(value) +
                " has no usable pixel count.");
  // int() of a positive double, as the pattern takes it.
  const double n = std::floor((side + 1e-9) / resolution) + 1.0;
  if (!(n * n <= kMostRays))
    value_error(must_be("ray_pattern.resolution",
                        "a spacing that lays at most " + count_text(kMostRays) + " rays over the scanned square of " +
                            quoted(py::float_(side)) + " m (this one lays " + count_text(n) + " x " + count_text(n) +
                            ")",
                        value));
  return static_cast<py::ssize_t>(n);
}

namespace {

// The mesh's vertices and faces, checked before anything reads them (the
// bounds and the Warp mesh do), and its bounding box.
struct MeshArrays {
  Array<float> points;
  py::object indices;
  std::array<double, 6> box;  // min x, y, z, then max x, y, z
};

MeshArrays read_mesh(py::handle mesh) {
  auto points = as_array<float>(mesh.attr("vertices"), "mesh.vertices");
  if (points.ndim() != 2 || points.shape(1) != 3) value_error("mesh vertices must be an array of shape (V, 3).");
  py::object indices = checked_faces(mesh.attr("faces"), points.shape(0));
  auto bounds = as_array<double>(mesh.attr("bounds"), "mesh.bounds");
  if (bounds.ndim() != 2 || bounds.shape(0) != 2 || bounds.shape(1) != 3)
    value_error("The mesh bounds must be an array of shape (2, 3).");
  MeshArrays out{std::move(points), std::move(indices), {}};
  std::copy(bounds.data(), bounds.data() + 6, out.box.begin());
  return out;
}

// The pattern's grid sized from the smaller horizontal extent of the mesh,
// less the vertical offset (the tilted rays drift sideways by about that
// much): a square, whose side is returned.
double size_grid(py::handle pattern_cfg, const std::array<double, 6>& box, double offset_z) {
  const double extent = std::min(box[3] - box[0], box[4] - box[1]);
  const double grid = extent - offset_z;
  if (!(grid >= 0.0))
    value_error("The mesh's smaller horizontal extent (" + quoted(py::float_(extent)) +
                " m) is less than the vertical ray offset (" + quoted(py::float_(offset_z)) + " m).");
  pattern_cfg.attr("size") = list_of<double>({grid, grid});
  return grid;
}

// One rotation per camera, from its unit axis and its angle; sets the camera count.
py::object camera_rotations(py::handle cfg, const py::object& device, Scan& out) {
  py::object axes =
      torch_tensor(cfg.attr("ray_rotate_axes"), py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
  py::object axes_shape = axes.attr("shape");
  if (py::len(axes_shape) != 2 || reported_count(item(axes_shape, py::int_(1)), "ray_rotate_axes") != 3 ||
      reported_count(item(axes_shape, py::int_(0)), "ray_rotate_axes") < 1)
    value_error(must_be("ray_rotate_axes", "at least one row of three numbers", cfg.attr("ray_rotate_axes")));
  axes = axes / axes.attr("norm")(py::arg("dim") = 1, py::arg("keepdim") = true);
  out.cameras = reported_count(item(axes_shape, py::int_(0)), "ray_rotate_axes");
  py::object angles =
      torch_tensor(cfg.attr("ray_rotate_angle"), py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
  return import("isaaclab.utils.math").attr("quat_from_angle_axis")(angles, axes);
}

// The pattern's rays (starts and directions), one per pixel of the image.
std::pair<py::object, py::object> pattern_rays(const py::object& device, const Scan& out) {
  auto [ray_starts, ray_directions] = unpack<2>(out.pattern_cfg.attr("func")(out.pattern_cfg, device));
  const py::ssize_t rays =
      reported_count(item(ray_directions.attr("shape"), py::int_(0)), "The ray pattern's ray count");
  if (rays != out.nx * out.ny)
    value_error("The ray pattern gave " + std::to_string(rays) + " rays for an image of " + std::to_string(out.nx) +
                " x " + std::to_string(out.ny) + " pixels.");
  return {ray_starts, ray_directions};
}

// The grid's starts, offset, stood over the centre of the mesh and lifted to
// start above its top.
py::object placed_starts(py::handle ray_starts, py::handle offset_pos, const std::array<double, 6>& box,
                         double offset_z, py::handle pattern_cfg, const py::object& device) {
  py::object starts = ray_starts + offset_pos;
  const double centre_x = 0.5 * (box[0] + box[3]), centre_y = 0.5 * (box[1] + box[4]), top = box[5];
  const double lowest_start = as_double(starts.attr("select")(1, 2).attr("min")().attr("item")());
  const double clearance = offset_z > 0.0 ? offset_z : ray_resolution(pattern_cfg);
  const double lift = top >= lowest_start ? top + clearance - lowest_start : 0.0;
  if (centre_x != 0.0 || centre_y != 0.0 || lift != 0.0) {
    py::list shift = list_of<double>({centre_x, centre_y, lift});
    starts = starts + torch_tensor(shift, py::arg("dtype") = starts.attr("dtype"), py::arg("device") = device);
  }
  return starts;
}

// Camera-major directions: each camera's rotation applied to the pattern's
// directions in one batched application. A grid pattern gives every ray the
// same direction: then each camera's one direction is rotated and shared by
// its rays (the same values, without C x R quaternion rows).
py::object camera_directions(py::handle ray_directions, py::handle quats, py::ssize_t cameras, py::ssize_t rays) {
  py::object math = import("isaaclab.utils.math");
  py::object first = ray_directions.attr("narrow")(0, 0, 1);
  if (truthy(torch_equal(ray_directions, first.attr("expand")(rays, 3)))) {
    py::object rotated = math.attr("quat_apply")(quats, first.attr("expand")(cameras, 3));
    return rotated.attr("unsqueeze")(1).attr("expand")(cameras, rays, 3);
  }
  py::object quats_rep = quats.attr("repeat_interleave")(rays, py::arg("dim") = 0);
  py::object dirs_rep = ray_directions.attr("repeat")(cameras, 1);
  return math.attr("quat_apply")(quats_rep, dirs_rep).attr("view")(cameras, rays, 3);
}

// The depth and normal images from the cast: the distance along each ray,
// holes filled over the flat index and capped. Leaves `out.hit` false when no
// ray hit.
void form_images(py::handle ray_depth, py::handle ray_normal, py::handle cfg, Scan& out) {
  py::object flat = ray_depth.attr("reshape")(-1);
  py::array host = np_asarray(flat.attr("detach")().attr("cpu")());  // no copy on the host
  const double cap = positive_setting(cfg.attr("max_ray_depth"), "max_ray_depth");
  py::object depth = dispatch_floating(host, [&]<typename T>() { return fill_and_cap<T>(host, cap); });
  if (depth.is_none()) return;  // nothing hit: no images
  out.hit = true;
  flat = torch_from_numpy(depth).attr("to")(flat.attr("device"));
  out.depth_image = flat.attr("view")(-1, out.nx, out.ny, 1);
  out.normal_image = ray_normal.attr("reshape")(out.cameras, out.nx, out.ny, 3);
}

}  // namespace

Scan scan(py::handle cfg, py::handle mesh, const py::object& device) {
  Scan out;
  out.pattern_cfg = cfg.attr("ray_pattern");
  py::object offset_list = cfg.attr("ray_offset_pos");
  const double offset_z = finite_numbers(offset_list, 3, "ray_offset_pos", "three finite numbers", offset_list)[2];

  MeshArrays arrays = read_mesh(mesh);
  // The image's size, checked before anything of the scan is made.
  out.nx = out.ny = image_side(out.pattern_cfg, size_grid(out.pattern_cfg, arrays.box, offset_z));
  // The Warp mesh lives on the obstacle's own device.
  py::object wp_mesh = import_from("isaaclab.utils.warp", "convert_to_warp_mesh")(arrays.points, arrays.indices,
                                                                                  py::arg("device") = device);

  py::object quats = camera_rotations(cfg, device, out);
  py::object offset_pos = torch_tensor(offset_list, py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
  auto [ray_starts, ray_directions] = pattern_rays(device, out);
  const py::ssize_t rays = out.nx * out.ny;

  // Starts shared by every camera, directions turned by each camera.
  py::object starts = placed_starts(ray_starts, offset_pos, arrays.box, offset_z, out.pattern_cfg, device);
  py::object ray_starts_w = starts.attr("unsqueeze")(0).attr("expand")(out.cameras, rays, 3);
  py::object ray_directions_w = camera_directions(ray_directions, quats, out.cameras, rays);

  py::object cast = import_from("isaaclab.utils.warp", "raycast_mesh")(
      ray_starts_w, ray_directions_w, py::arg("mesh") = wp_mesh, py::arg("max_dist") = 1e6,
      py::arg("return_distance") = true, py::arg("return_normal") = true);
  auto [ray_hits_w, ray_depth, ray_normal, unused] = unpack<4>(cast);
  out.ray_hits_w = ray_hits_w;
  form_images(ray_depth, ray_normal, cfg, out);
  return out;
}

}  // namespace orvo::rimpost::ray
