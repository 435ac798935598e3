// The edge stage of RayRimpost.generate: per camera, Canny edges of the depth
// image and of the grey normal image (first thread pool), then the hit points
// of the pixels that exactly one of the two marks (second thread pool). The
// per-pixel work is native and runs without the interpreter lock; OpenCV
// releases it on its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvo/closure.hpp"
#include "ray.hpp"

namespace orvo::rimpost::ray {

namespace {

Cached np_ascontiguousarray("numpy", "ascontiguousarray");
Cached np_stack("numpy", "stack");
Cached cv_normalize("cv2", "normalize");
Cached cv_canny("cv2", "Canny");
Cached cv_cvt_color("cv2", "cvtColor");
Cached cv_inpaint("cv2", "inpaint");
Cached cv_norm_minmax("cv2", "NORM_MINMAX");
Cached cv_bgr2gray("cv2", "COLOR_BGR2GRAY");
Cached cv_inpaint_telea("cv2", "INPAINT_TELEA");

using U8 = Array<uint8_t>;

// A value already scaled to 0..255, as an 8-bit pixel: clipped, truncated
// toward zero; a value that is not a number reads as 255 (a normal pixel then
// counts as unusable and is inpainted like a missed ray).
template <typename T>
inline uint8_t to_u8(T v) {
  if (std::isnan(v)) return 255;
  if (v <= T(0)) return 0;
  if (v >= T(255)) return 255;
  return static_cast<uint8_t>(v);
}

// A camera's slice of an image stack, contiguous in host memory.
py::array host_slice(py::handle stack, py::object key) {
  py::object slice = item(stack, key);
  if (is_tensor(slice)) slice = slice.attr("detach")().attr("cpu")().attr("numpy")();
  return np_ascontiguousarray(slice);
}

template <typename T>
py::array depth_to_u8(const py::array& normalized) {
  auto in = as_array<T>(normalized, "The normalised depth image");
  U8 out(std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
  const T* src = in.data();
  uint8_t* dst = out.mutable_data();
  const py::ssize_t n = in.size();
  without_gil([&] {
    for (py::ssize_t k = 0; k < n; ++k) dst[k] = to_u8(src[k]);
  });
  return out;
}

// (n + 1) * 0.5 * 255 in the normals' own type, written in reversed channel
// order (RGB to BGR); the mask marks pixels whose three channels are all at
// least 250, that is pixels without a usable normal.
template <typename T>
bool normals_to_bgr(const py::array& normals, U8& bgr, U8& mask) {
  auto in = as_array<T>(normals, "normal_image");
  const py::ssize_t rows = in.shape(0), cols = in.shape(1);
  bgr = U8(std::vector<py::ssize_t>{rows, cols, 3});
  mask = U8(std::vector<py::ssize_t>{rows, cols});
  const T* src = in.data();
  uint8_t* out = bgr.mutable_data();
  uint8_t* m = mask.mutable_data();
  return without_gil([&] {
    bool marked = false;
    for (py::ssize_t p = 0; p < rows * cols; ++p) {
      bool unusable = true;
      for (int k = 0; k < 3; ++k) {
        const uint8_t v = to_u8((src[3 * p + k] + T(1)) * T(0.5) * T(255));
        out[3 * p + 2 - k] = v;
        unusable = unusable && v >= 250;
      }
      m[p] = unusable ? 255 : 0;
      marked = marked || unusable;
    }
    return marked;
  });
}

// Hit points of the pixels that exactly one edge image marks and whose ray hit.
template <typename T>
py::array gather_edge_points(const py::array& hits_obj, const U8& depth_edges, const U8& normal_edges, py::ssize_t c) {
  auto hits = as_array<T>(hits_obj, "The ray hit points");
  const py::ssize_t pixels = hits.shape(1);
  const T* h = hits.data() + c * pixels * 3;
  const uint8_t* d = depth_edges.data() + c * pixels;
  const uint8_t* n = normal_edges.data() + c * pixels;
  auto keep = [&](py::ssize_t p) {
    return ((d[p] > 0) != (n[p] > 0)) && std::isfinite(h[3 * p]) && std::isfinite(h[3 * p + 1]) &&
           std::isfinite(h[3 * p + 2]);
  };
  const py::ssize_t count = without_gil([&] {
    py::ssize_t kept = 0;
    for (py::ssize_t p = 0; p < pixels; ++p) kept += keep(p);
    return kept;
  });
  py::array_t<T> out(std::vector<py::ssize_t>{count, 3});
  T* o = out.mutable_data();
  without_gil([&] {
    for (py::ssize_t p = 0; p < pixels; ++p)
      if (keep(p)) o = std::copy(h + 3 * p, h + 3 * p + 3, o);
  });
  return out;
}

// Runs `job(c)` for every camera in a thread pool of `workers` threads,
// submitted in camera order; each result is handed to `take(c, result)` as
// its job finishes. Leaving the pool waits for every submitted job.
template <typename Submit, typename Take>
void per_camera(py::ssize_t workers, py::ssize_t cameras, Submit submit, Take take) {
  py::module_ futures = py::reinterpret_borrow<py::module_>(import("concurrent.futures"));
  py::object pool = futures.attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
  with(pool, [&] {
    py::dict camera_of;
    for (py::ssize_t c = 0; c < cameras; ++c) camera_of[submit(pool, c)] = py::int_(c);
    for (py::handle done : futures.attr("as_completed")(camera_of.attr("keys")()))
      take(item(camera_of, done).cast<py::ssize_t>(), done.attr("result")());
  });
}

// A camera index given to `function`: anything operator.index() takes (the
// declared "i: int"), and an IndexError when it is too large for an index.
py::ssize_t camera_index(py::handle i, const char* function) {
  if (!PyIndex_Check(i.ptr()))
    type_error(std::string(function) + "() argument 'i' must be int, not " + Py_TYPE(i.ptr())->tp_name);
  const py::ssize_t index = PyNumber_AsSsize_t(steal(PyNumber_Index(i.ptr())).ptr(), PyExc_IndexError);
  if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
  return index;
}

// Edge points of camera i: the hits (C x pixels x 3) of the pixels that
// exactly one of its edge images (C x N_x x N_y) marks.
py::array edge_points_of_camera(py::object hits_obj, py::object depth_obj, py::object normal_obj, py::object i_arg) {
  const py::ssize_t i = camera_index(i_arg, "process_camera");
  py::array hits(hits_obj);
  const py::ssize_t cameras = hits.shape(0);
  if (i < -cameras || i >= cameras)
    index_error("index " + std::to_string(i) + " is out of bounds for axis 0 with size " + std::to_string(cameras));
  const py::ssize_t c = i < 0 ? i + cameras : i;
  const U8 depth_edges = as_array<uint8_t>(depth_obj, "The depth edge images");
  const U8 normal_edges = as_array<uint8_t>(normal_obj, "The normal edge images");
  return dispatch_floating(hits,
                           [&]<typename T>() { return gather_edge_points<T>(hits, depth_edges, normal_edges, c); });
}

}  // namespace

std::pair<double, double> canny_thresholds(py::handle cfg, const char* field) {
  // A threshold below 0 reads as 0, and one that is not a number marks no edge.
  const char* kWhat = "two finite numbers of 0 or more";
  py::object value = cfg.attr(field);
  const std::vector<double> t = finite_numbers(value, 2, field, kWhat, value);
  if (t[0] < 0.0 || t[1] < 0.0) value_error(must_be(field, kWhat, value));
  return {t[0], t[1]};
}

py::tuple process_camera_edges(py::object i_arg, py::object depth_image, py::object normal_image, py::object cfg) {
  // Its range is the stacks' business, as indexing them tells.
  const py::int_ i(camera_index(i_arg, "process_camera_edges"));
  const auto [depth_low, depth_high] = canny_thresholds(cfg, "depth_canny_thresholds");
  const auto [normal_low, normal_high] = canny_thresholds(cfg, "normal_canny_thresholds");

  // Depth: min-max to 0..255, truncated to 8 bits, Canny.
  py::array depth_i = host_slice(depth_image, py::make_tuple(i, full_slice(), full_slice(), 0));
  if (depth_i.ndim() != 2) value_error("A camera's depth image must be two-dimensional.");
  py::array depth_norm = cv_normalize(depth_i, py::none(), 0, 255, cv_norm_minmax.get());
  py::array depth_u8 = dispatch_floating(depth_norm, [&]<typename T>() { return depth_to_u8<T>(depth_norm); });
  py::object de = cv_canny(depth_u8, depth_low, depth_high);

  // Normals: 8-bit colour (BGR), unusable pixels inpainted, grey, Canny.
  py::array norm0 = host_slice(normal_image, i);
  if (norm0.ndim() != 3 || norm0.shape(2) != 3)
    value_error("A camera's normal image must have three channels per pixel.");
  U8 bgr, mask;
  const bool marked = dispatch_floating(norm0, [&]<typename T>() { return normals_to_bgr<T>(norm0, bgr, mask); });
  // With nothing marked the inpainting would hand back the image unchanged.
  py::object filled = marked ? cv_inpaint(bgr, mask, 3, cv_inpaint_telea.get()) : py::object(bgr);
  py::object gray = cv_cvt_color(filled, cv_bgr2gray.get());
  py::object ne = cv_canny(gray, normal_low, normal_high);
  return py::make_tuple(de, ne);
}

py::list edge_points(const Scan& scan, py::handle cfg) {
  const py::ssize_t cameras = scan.cameras, processors = processor_count();

  // First pool: the edge images of every camera.
  std::vector<py::object> depth(cameras), normal(cameras);
  py::object edges_fn = import_from(module_name(), "process_camera_edges");
  per_camera(
      std::max<py::ssize_t>(processors - 1, 1), cameras,
      [&](py::handle pool, py::ssize_t c) {
        return pool.attr("submit")(edges_fn, c, scan.depth_image, scan.normal_image, cfg);
      },
      [&](py::ssize_t c, py::object result) {
        auto [de, ne] = unpack<2>(result);
        depth[c] = de;
        normal[c] = ne;
      });
  U8 depth_edges = as_array<uint8_t>(np_stack(py::cast(depth)), "The depth edge images");
  U8 normal_edges = as_array<uint8_t>(np_stack(py::cast(normal)), "The normal edge images");
  const py::ssize_t pixels = scan.nx * scan.ny;
  for (const U8* e : {&depth_edges, &normal_edges})
    if (e->ndim() != 3 || e->shape(0) != cameras || e->shape(1) * e->shape(2) != pixels)
      value_error("process_camera_edges must return images of " + std::to_string(scan.nx) + " x " +
                  std::to_string(scan.ny) + " pixels.");

  // Hit points of all cameras, copied to the host once.
  py::object hit_image = scan.ray_hits_w.attr("reshape")(-1, scan.nx, scan.ny, 3);
  py::array ray_hits_flat = np_ascontiguousarray(
      hit_image.attr("reshape")(cameras, pixels, 3).attr("detach")().attr("cpu")().attr("numpy")());
  if (!holds_float32(ray_hits_flat)) ray_hits_flat = as_array<double>(ray_hits_flat, "The ray hit points");

  // The images and hits ride in the function's bound arguments, where the cycle collector sees them.
  static Lazy core([] {
    return function<"process_camera(hits, depth_edges, normal_edges, /, i: int) -> numpy.ndarray">(
        module_name(), &edge_points_of_camera,
        "Edge points of camera i: the hits of the pixels that exactly one of its edge images marks.", {},
        "RayRimpost.generate.<locals>.process_camera");
  });
  py::object process_camera = bind_front(core, py::make_tuple(ray_hits_flat, depth_edges, normal_edges));

  // Second pool: the edge points of every camera.
  py::list points_list(cameras);
  per_camera(
      std::max<py::ssize_t>(1, std::min(processors - 1, cameras)), cameras,
      [&](py::handle pool, py::ssize_t c) { return pool.attr("submit")(process_camera, c); },
      [&](py::ssize_t c, py::object result) { points_list[c] = result; });
  return points_list;
}

}  // namespace orvo::rimpost::ray
