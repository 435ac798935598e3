// Module orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg: point generator
// configurations. A configuration holds its generator as a value in `func`,
// called with the configuration itself.
#include "orvo/records.hpp"

ORVO_MODULE(dotsower_cfg, m) {
  using namespace orvo;
  py::object grid3d = import_from("orvo_engine_isaacsim.sensors.bodyspeck.dotsower", "grid3d_dotsower");
  py::object callable = import_from("typing", "Callable");

  RecordBuilder base(m, "DotsowerCfg");
  base.doc("Configuration of a point generator: `func` takes the configuration and returns (P, 3) body-local points.");
  // Left missing on purpose for derived configurations to fill; a sensor given this base as it
  // stands is refused at initialisation.
  base.field("func", callable, missing());
  py::object dotsower = base.build();

  RecordBuilder grid(m, "Grid3dDotsowerCfg", {dotsower});
  grid.doc("A regular grid of x_num * y_num * z_num points over an axis-aligned box in the body frame.");
  // Overrides the base's missing `func`, so this configuration works without further settings.
  grid.field("func", callable, grid3d);
  // By default each axis runs from -1 to 1 in 10 points, both ends included, a step of 2/9 or
  // about 0.222. That makes 1000 points per body.
  for (const std::string axis : {"x", "y", "z"}) {
    grid.field((axis + "_min").c_str(), builtin("float"), py::float_(-1.0));
    grid.field((axis + "_max").c_str(), builtin("float"), py::float_(1.0));
    grid.field((axis + "_num").c_str(), builtin("int"), py::int_(10));
  }
  grid.build();
}
