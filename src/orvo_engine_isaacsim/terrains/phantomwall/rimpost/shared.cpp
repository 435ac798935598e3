// What the three edge-cylinder obstacles share: the device, the reading of
// their settings and of the mesh's faces, the published edge tensor, the
// cylinder grid over the edge rows, and the penetration query.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {
Cached np_ones("numpy", "ones");
Cached np_concatenate("numpy", "concatenate");

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

// An int object, clamped to 64 bits.
std::int64_t clamped(py::handle integer) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? kMost : kLeast;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

template <typename I>
void check_face_indices(const Array<I>& faces, py::ssize_t num_vertices) {
  // Indices past what 32 bits hold cannot reach the libraries intact either.
  const auto limit = static_cast<std::uint64_t>(std::min<py::ssize_t>(num_vertices, py::ssize_t{1} << 31));
  const I* f = faces.data();
  const py::ssize_t count = faces.size();
  const py::ssize_t k = without_gil([&] {
    py::ssize_t first_bad = 0;
    while (first_bad < count && f[first_bad] >= 0 && static_cast<std::uint64_t>(f[first_bad]) < limit) ++first_bad;
    return first_bad;
  });
  if (k == count) return;
  index_error("Face " + std::to_string(k / 3) + " of the mesh refers to vertex " + std::to_string(f[k]) +
              ", but the mesh has " + std::to_string(faces.shape(0)) + " faces and " + std::to_string(num_vertices) +
              " vertices.");
}
}  // namespace

py::object resolve_device(py::handle device) {
  if (orvo::isinstance(device, torch_device.get())) return py::reinterpret_borrow<py::object>(device);
  return torch_device(device);
}

double finite_setting(py::handle value, const char* name) {
  const double d = real_setting(value, name);
  if (!std::isfinite(d)) value_error(must_be(name, "a finite number", value));
  return d;
}

double positive_setting(py::handle value, const char* name) {
  const double d = real_setting(value, name);
  if (!(d > 0.0) || std::isinf(d)) value_error(must_be(name, "a positive finite number", value));
  return d;
}

double angle_setting(py::handle value, const char* name) {
  const double radians = real_setting(value, name) * std::numbers::pi / 180.0;
  // A NaN fails the comparison.
  if (!(radians >= 0.0) || std::isinf(radians))
    value_error(must_be(name, "an angle of 0 degrees or more whose value in radians is finite", value));
  return radians;
}

std::int64_t whole_setting(py::handle value, const char* name) {
  py::object integer = integer_setting(value);
  if (!integer) type_error(must_be(name, "an integer", value));
  return clamped(integer);
}

std::int64_t least_count(py::handle value, const char* name) {
  if (py::object integer = integer_setting(value)) return clamped(integer);
  const double d = real_setting(value, name);
  if (!std::isfinite(d)) value_error(must_be(name, "a finite number", value));
  if (!(d < 9223372036854775807.0)) return kMost;  // 2^63 and beyond
  if (!(d > -9223372036854775808.0)) return kLeast;
  // Rounded up without the math library: truncate toward zero, then step up
  // when that fell below.
  const auto t = static_cast<std::int64_t>(d);
  return static_cast<double>(t) < d ? t + 1 : t;
}

namespace {
// The length of a sequence of settings (a list, a tuple, an array, a tensor):
// text, a 0-d tensor or array and anything else without one is refused.
Py_ssize_t sequence_size(py::handle sequence, const char* name, const std::string& what, py::handle whole) {
  PyObject* s = sequence.ptr();
  if (!PySequence_Check(s) || PyUnicode_Check(s) || PyBytes_Check(s)) type_error(must_be(name, what, whole));
  const Py_ssize_t n = PySequence_Size(s);
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    type_error(must_be(name, what, whole));
  }
  return n;
}

py::object entry(py::handle sequence, Py_ssize_t k) {
  PyObject* e = PySequence_GetItem(sequence.ptr(), k);
  if (e == nullptr) throw py::error_already_set();
  return steal(e);
}
}  // namespace

std::vector<double> finite_numbers(py::handle sequence, py::ssize_t count, const char* name, const std::string& what,
                                   py::handle whole) {
  const Py_ssize_t n = sequence_size(sequence, name, what, whole);
  if (count >= 0 && n != count) value_error(must_be(name, what, whole));
  std::vector<double> numbers;
  for (Py_ssize_t k = 0; k < n; ++k) {
    const std::optional<double> d = real_number(entry(sequence, k));
    if (!d) type_error(must_be(name, what, whole));
    if (!std::isfinite(*d)) value_error(must_be(name, what, whole));
    numbers.push_back(*d);
  }
  return numbers;
}

std::vector<std::vector<double>> finite_rows(py::handle value, py::ssize_t width, const char* name,
                                             const std::string& what) {
  const Py_ssize_t n = sequence_size(value, name, what, value);
  std::vector<std::vector<double>> rows;
  for (Py_ssize_t k = 0; k < n; ++k) rows.push_back(finite_numbers(entry(value, k), width, name, what, value));
  return rows;
}

double cylinder_radius(py::handle cfg) {
  py::object value = cfg.attr("cylinder_radius");
  const double r = real_setting(value, "cylinder_radius");
  using Float = std::numeric_limits<float>;
  // Compared as a double, before the conversion, which a double beyond
  // float's range does not survive; a NaN fails both comparisons.
  if (!(r >= static_cast<double>(Float::denorm_min()) && r <= static_cast<double>(Float::max())))
    value_error(must_be("cylinder_radius",
                        "a positive length that float32 holds, from " + str(py::float_(Float::denorm_min())) + " to " +
                            str(py::float_(Float::max())),
                        value));
  return r;
}

GridSettings grid_settings(py::handle cfg) {
  GridSettings grid{cylinder_radius(cfg), {}};
  py::object value = cfg.attr("num_grid_cells");
  grid.cells = integer_setting(value);
  if (!grid.cells) type_error(must_be("num_grid_cells", "an integer", value));
  int overflow = 0;
  const long long cells = PyLong_AsLongLongAndOverflow(grid.cells.ptr(), &overflow);
  if (cells == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || cells < 1)
    value_error(must_be("num_grid_cells", "an integer from 1 to " + std::to_string(kMost), value));
  return grid;
}

py::ssize_t reported_count(py::handle value, const char* what) {
  py::object integer = integer_setting(value);
  if (!integer) type_error(must_be(what, "an integer", value));
  const Py_ssize_t n = PyNumber_AsSsize_t(integer.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

Array<int32_t> checked_faces(py::handle faces_obj, py::ssize_t num_vertices) {
  py::array faces = as_numpy_array(faces_obj, "mesh.faces", py::dtype::of<int64_t>());
  const char kind = faces.dtype().kind();
  if (kind != 'i' && kind != 'u')
    type_error("mesh.faces must hold integer vertex indices, not " + str(faces.dtype()) + ".");
  if (faces.ndim() != 2 || faces.shape(1) != 3) value_error("mesh faces must be an array of shape (F, 3).");
  if (kind == 'u' && faces.itemsize() == 8)
    check_face_indices(Array<std::uint64_t>(faces), num_vertices);
  else
    check_face_indices(Array<std::int64_t>(faces), num_vertices);
  return Array<int32_t>(faces);
}

Build publish(const py::array& edges, const GridSettings& grid, py::object device) {
  Build build{device, torch_tensor(edges, py::arg("dtype") = torch_float32.get(), py::arg("device") = device),
              py::none()};
  if (edges.size() > 0) {
    // Cylinder rows keep the edge array's element type: the radius column is
    // ones of that type times the radius.
    py::object dtype = edges.attr("dtype");
    py::tuple column_shape = py::make_tuple(edges.shape(0), 1);
    py::object radius = np_ones(column_shape, py::arg("dtype") = dtype) * py::float_(grid.radius);
    py::object rows = np_concatenate(py::make_tuple(edges, radius), py::arg("axis") = 1);
    py::object grid_type = import_from("orvo_engine.geometry.cylinder", "CylinderSpatialGrid");
    build.cylinders =
        grid_type(py::arg("cylinders") = rows, py::arg("num_grid_cells") = grid.cells, py::arg("device") = device);
  }
  return build;
}

void commit(py::handle self, const Build& build) {
  self.attr("device") = build.device;
  self.attr("edges_pyt") = build.edges_pyt;
  self.attr("cylinders") = build.cylinders;
}

py::object penetration_offset(py::handle self, py::handle points) {
  // Hot path: the volume-points sensor asks every registered obstacle at every update.
  static Name n_cylinders("cylinders"), n_query("get_points_penetration_offset");
  py::object grid = get(self, n_cylinders);
  // Without cylinders: zeros on the points' own device and element type, so an
  // obstacle built on another device cannot break the caller's merge.
  if (grid.is_none()) return call(torch_zeros_like, points);
  return call_method(grid, n_query, points);
}

}  // namespace orvo::rimpost
