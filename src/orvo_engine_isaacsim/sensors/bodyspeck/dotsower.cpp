// Module orvo_engine_isaacsim.sensors.bodyspeck.dotsower: the grid point
// generator. It needs the tensor library alone; its configuration type is
// named in annotations only.
#include <cmath>

#include "orvo/settings.hpp"
#include "orvo/support.hpp"
#include "orvo/tensor_checks.hpp"
#include "orvo/torch.hpp"

namespace orvo::dotsower {
namespace {

// What the default dtype holds: the grid's points are made in it.
struct Range {
  double most;       // its largest finite value
  std::string text;  // "a finite number that torch.float32 holds (at most ... in size)"
};

Range default_range() {
  py::object dtype = torch_get_default_dtype();
  const double most = as_double(torch_finfo(dtype).attr("max"));
  return {most, "a finite number that " + str(dtype) + " holds (at most " + str(py::float_(most)) + " in size)"};
}

// A bound of the box as a Python float: a real number that the default dtype holds, else refused naming its
// field. Torch refuses a bound beyond that range in words that name no field, or ignores it as the end of an
// axis of one point.
py::object bound(py::handle value, const char* field, const Range& range) {
  const std::string what = std::string("A grid's ") + field;
  const double v = real_setting(value, what);
  // A NaN fails the comparison.
  if (!(std::fabs(v) <= range.most)) value_error(must_be(what, range.text, value));
  return py::float_(v);
}

// A count of points along an axis as a Python int: an integer of 1 or more (bools of every kind excluded),
// else refused naming its field. A count of 0 would leave the grid without any point.
py::object count(py::handle value, const char* field) {
  const std::string what = std::string("A grid's ") + field;
  py::object integer = integer_setting(value);
  if (!integer) type_error(must_be(what, "an integer", value));
  if (size_of(integer) < 1) value_error(must_be(what, "a positive integer", value));
  return integer;
}

// Refuses, before anything is allocated, a grid whose points the default device's memory cannot hold,
// naming the counts asked for.
void check_size(py::handle x_num, py::handle y_num, py::handle z_num) {
  double x = size_of(x_num), y = size_of(y_num), z = size_of(z_num);
  py::object itemsize = torch_get_default_dtype().attr("itemsize");
  // The three axes, then the stacked points; the grids between them are views.
  double elements = x + y + z + 3.0 * x * y * z;
  check_fits("A grid of x_num=" + str(x_num) + ", y_num=" + str(y_num) + ", z_num=" + str(z_num) + " points",
             elements * PyLong_AsDouble(itemsize.ptr()), torch_get_default_device());
}

// The points of one axis. Bounds that the dtype holds can still lie farther apart than it holds: the step
// between them would be infinite and the points infinite or NaN.
py::object axis(py::handle lo, py::handle hi, py::handle num, const char* name, const Range& range) {
  py::object points = torch_linspace(lo, hi, num);
  if (!truthy(points.attr("isfinite")().attr("all")()))
    value_error(must_be(std::string("A grid's ") + name + "_max - " + name + "_min", range.text,
                        py::float_(as_double(hi) - as_double(lo))));
  return points;
}

// A regular grid over the configured box, z fastest, then y, then x.
py::object grid3d_dotsower(py::object cfg) {
  const Range range = default_range();
  // Each field read once: the values checked are the values used.
  py::object x_min = bound(cfg.attr("x_min"), "x_min", range), x_max = bound(cfg.attr("x_max"), "x_max", range);
  py::object x_num = count(cfg.attr("x_num"), "x_num");
  py::object y_min = bound(cfg.attr("y_min"), "y_min", range), y_max = bound(cfg.attr("y_max"), "y_max", range);
  py::object y_num = count(cfg.attr("y_num"), "y_num");
  py::object z_min = bound(cfg.attr("z_min"), "z_min", range), z_max = bound(cfg.attr("z_max"), "z_max", range);
  py::object z_num = count(cfg.attr("z_num"), "z_num");
  check_size(x_num, y_num, z_num);
  py::object x = axis(x_min, x_max, x_num, "x", range);
  py::object y = axis(y_min, y_max, y_num, "y", range);
  py::object z = axis(z_min, z_max, z_num, "z", range);
  py::tuple grids = torch_meshgrid(x, y, z, py::arg("indexing") = "ij");
  return torch_stack(grids, py::arg("dim") = -1).attr("reshape")(-1, 3);
}

}  // namespace
}  // namespace orvo::dotsower

ORVO_MODULE(dotsower, m) {
  using namespace orvo;
  def<"grid3d_dotsower(dotsower_cfg: 'Grid3dDotsowerCfg') -> torch.Tensor">(
      m, &dotsower::grid3d_dotsower,
      "Body-local points on a regular grid over the configured box, shape (x_num * y_num * z_num, 3).");
  set_all(m, {"grid3d_dotsower"});
}
