// Module orvo_engine_isaacsim.payoffdesk.
#include "payoffdesk.hpp"

ORVO_MODULE(payoffdesk, m) {
  using namespace orvo;
  using namespace orvo::payoffdesk;
  // Loaded after the simulator booted: a missing platform class fails the import, not the first use.
  py::object base = py::reinterpret_borrow<py::object>(reward_manager.get());
  reward_term_cfg.get();
  manager_term_base.get();

  ClassBuilder b(module_name(), "MultiPayoffdesk", {base});
  b.doc(
      "Reward manager that computes every reward group as a reward channel of its own, combined by \"sum\" "
      "or \"prod\", with per-term episode sums.");
  add_construction(b);
  add_lookup(b);
  add_episode(b);
  add_compute(b);
  add_prepare(b);
  m.attr("MultiPayoffdesk") = b.build();
  set_all(m, {"MultiPayoffdesk"});
}
