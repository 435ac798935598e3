// Monitor reference readers: compare the simulated robot with the frame a
// motion reference aims at. Imported after boot; imports the platform at load.
#include "watchbasis.hpp"

ORVO_MODULE(watchbasis, m) {
  using namespace orvo;
  using namespace orvo::watchbasis;
  m.doc() =
      "Monitor reference readers: the reference-aware selector, reader preparation, the timing gate and the "
      "robot-to-reference distance measures.";
  m.attr("torch") = import("torch");
  py::object scene_entity_cfg = import_from("isaaclab.managers", "SceneEntityCfg");
  m.attr("SceneEntityCfg") = scene_entity_cfg;
  m.attr("resolve_matching_names") = import_from("isaaclab.utils.string", "resolve_matching_names");
  m.attr("math_utils") = import("isaaclab.utils.math");

  Globals ns(m);
  m.attr("WatchbasisEntityCfg") = make_entity_cfg_class(ns, scene_entity_cfg);
  define_readers(m, ns);
  define_correspondence(m);
  define_measures(m, ns, scene_entity_cfg);
  define_step_reads(m);
}
