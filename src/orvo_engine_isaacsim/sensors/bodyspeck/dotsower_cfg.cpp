// Module orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg: point generator
// configurations. A configuration holds its generator as a value in `func`,
// called with the configuration itself.
#include "orvo/support.hpp"

namespace orvo::dotsower_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg";

}  // namespace
}  // namespace orvo::dotsower_cfg

ORVO_MODULE(dotsower_cfg, m) {
  using namespace orvo;
  using namespace orvo::dotsower_cfg;
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object missing = import_from("isaaclab.utils", "MISSING");
  py::object grid3d = import_from("orvo_engine_isaacsim.sensors.bodyspeck.dotsower", "grid3d_dotsower");
  py::object callable = import_from("typing", "Callable");
  py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));

  ClassBuilder base(kModule, "DotsowerCfg", {});
  base.doc("Configuration of a point generator: `func` takes the configuration and returns (P, 3) body-local points.");
  base.annotate("func", callable).attr("func", missing);
  py::object dotsower = configclass(base.build());

  ClassBuilder grid(kModule, "Grid3dDotsowerCfg", {dotsower});
  grid.doc("A regular grid of x_num * y_num * z_num points over an axis-aligned box in the body frame.");
  grid.annotate("func", callable).attr("func", grid3d);
  for (const char* axis : {"x", "y", "z"}) {
    std::string a(axis);
    grid.annotate((a + "_min").c_str(), float_type).attr((a + "_min").c_str(), py::float_(-1.0));
    grid.annotate((a + "_max").c_str(), float_type).attr((a + "_max").c_str(), py::float_(1.0));
    grid.annotate((a + "_num").c_str(), int_type).attr((a + "_num").c_str(), py::int_(10));
  }
  m.attr("DotsowerCfg") = dotsower;
  m.attr("Grid3dDotsowerCfg") = configclass(grid.build());
  set_all(m, {"DotsowerCfg", "Grid3dDotsowerCfg"});
}
