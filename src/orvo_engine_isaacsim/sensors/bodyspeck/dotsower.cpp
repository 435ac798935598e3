// Module orvo_engine_isaacsim.sensors.bodyspeck.dotsower: the grid point
// generator. It needs the tensor library alone; its configuration type is
// named in annotations only.
#include <cmath>

#include "orvo/support.hpp"
#include "orvo/tensor_checks.hpp"
#include "orvo/torch.hpp"

namespace orvo::dotsower {
namespace {

// A bound of the box as a Python float: a finite number (bools excluded), else refused naming its field.
py::object bound(py::handle value, const char* field) {
  const std::string what = std::string("A grid's ") + field;
  if (PyBool_Check(value.ptr())) type_error(what + " must be a number, got " + quoted(value) + ".");
  double v = 0.0;
  try {
    v = as_double(value);
  } catch (py::error_already_set& cause) {
    if (!cause.matches(PyExc_TypeError)) throw;
    raise_from(cause, PyExc_TypeError, what + " must be a number, got " + quoted(value) + ".");
  }
  if (!std::isfinite(v)) value_error(what + " must be a finite number, got " + quoted(value) + ".");
  return py::float_(v);
}

// A count of points along an axis as a Python int: an integer of 0 or more (bools excluded), else refused
// naming its field.
py::object count(py::handle value, const char* field) {
  const std::string what = std::string("A grid's ") + field;
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    type_error(what + " must be an integer, got " + quoted(value) + ".");
  py::object n = steal(PyNumber_Index(value.ptr()));
  if (size_of(n) < 0) value_error(what + " must be 0 or more, got " + quoted(n) + ".");
  return n;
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

// A regular grid over the configured box, z fastest, then y, then x.
py::object grid3d_dotsower(py::object cfg) {
  // Each field read once: the values checked are the values used.
  py::object x_min = bound(cfg.attr("x_min"), "x_min"), x_max = bound(cfg.attr("x_max"), "x_max");
  py::object x_num = count(cfg.attr("x_num"), "x_num");
  py::object y_min = bound(cfg.attr("y_min"), "y_min"), y_max = bound(cfg.attr("y_max"), "y_max");
  py::object y_num = count(cfg.attr("y_num"), "y_num");
  py::object z_min = bound(cfg.attr("z_min"), "z_min"), z_max = bound(cfg.attr("z_max"), "z_max");
  py::object z_num = count(cfg.attr("z_num"), "z_num");
  check_size(x_num, y_num, z_num);
  py::object x = torch_linspace(x_min, x_max, x_num);
  py::object y = torch_linspace(y_min, y_max, y_num);
  py::object z = torch_linspace(z_min, z_max, z_num);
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
