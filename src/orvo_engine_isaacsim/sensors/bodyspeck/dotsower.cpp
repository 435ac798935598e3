// Module orvo_engine_isaacsim.sensors.bodyspeck.dotsower: the grid point
// generator. It needs the tensor library alone; its configuration type is
// named in annotations only.
#include "orvo/support.hpp"

namespace orvo::dotsower {
namespace {

// A regular grid over the configured box, z fastest, then y, then x.
py::object grid3d_dotsower(py::object cfg) {
  py::object torch = import("torch");
  py::object linspace = torch.attr("linspace");
  py::object x = linspace(cfg.attr("x_min"), cfg.attr("x_max"), cfg.attr("x_num"));
  py::object y = linspace(cfg.attr("y_min"), cfg.attr("y_max"), cfg.attr("y_num"));
  py::object z = linspace(cfg.attr("z_min"), cfg.attr("z_max"), cfg.attr("z_num"));
  py::tuple grids = torch.attr("meshgrid")(x, y, z, py::arg("indexing") = "ij");
  return torch.attr("stack")(grids, py::arg("dim") = -1).attr("reshape")(-1, 3);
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
