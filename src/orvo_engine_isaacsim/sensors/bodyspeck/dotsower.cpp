// Module orvo_engine_isaacsim.sensors.bodyspeck.dotsower: the grid point
// generator. It needs the tensor library alone; its configuration type is
// named in annotations only.
#include "orvo/support.hpp"
#include "orvo/tensor_checks.hpp"
#include "orvo/torch.hpp"

namespace orvo::dotsower {
namespace {

// Refuses, before anything is allocated, a grid whose points the default device's memory cannot hold,
// naming the counts asked for. Counts that are no sizes (negative, not integers) are left to the tensor
// library, which names them itself.
void check_size(py::handle x_num, py::handle y_num, py::handle z_num) {
  double x = size_of(x_num), y = size_of(y_num), z = size_of(z_num);
  if (x < 0 || y < 0 || z < 0) return;
  py::object itemsize = torch_get_default_dtype().attr("itemsize");
  // The three axes, then the stacked points; the grids between them are views.
  double elements = x + y + z + 3.0 * x * y * z;
  check_fits("A grid of x_num=" + str(x_num) + ", y_num=" + str(y_num) + ", z_num=" + str(z_num) + " points",
             elements * PyLong_AsDouble(itemsize.ptr()), torch_get_default_device());
}

// A regular grid over the configured box, z fastest, then y, then x.
py::object grid3d_dotsower(py::object cfg) {
  // Each field read once: the counts checked are the counts used.
  py::object x_min = cfg.attr("x_min"), x_max = cfg.attr("x_max"), x_num = cfg.attr("x_num");
  py::object y_min = cfg.attr("y_min"), y_max = cfg.attr("y_max"), y_num = cfg.attr("y_num");
  py::object z_min = cfg.attr("z_min"), z_max = cfg.attr("z_max"), z_num = cfg.attr("z_num");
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
