// GrainyeyeCfgMixin: the two settings of the noisy-camera behaviour, to be
// combined with a camera configuration. Both mappings keep insertion order
// (the order of application and of listing) and are fresh for every instance.
#include "orvo/records.hpp"

ORVO_MODULE(grainyeye_cfg, m) {
  using namespace orvo;
  py::object noise_cfg = import_from("isaaclab.utils.noise", "NoiseCfg");
  py::object dict = builtin("dict"), text = builtin("str");
  RecordBuilder b(m, "GrainyeyeCfgMixin");
  b.doc(
      "Noisy-camera settings: `noise_pipeline` (noise name to noise record, applied in insertion order) and\n"
      "`data_histories` (output name to the number of frames its history keeps).");
  b.field("noise_pipeline", dict[py::make_tuple(text, noise_cfg)], py::dict());
  b.field("data_histories", dict[py::make_tuple(text, builtin("int"))], py::dict());
  b.build();  // bound as GrainyeyeCfgMixin, the only name of __all__
}
