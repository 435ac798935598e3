// Module orvo_engine_isaacsim.payoffdesk.
#include "payoffdesk.hpp"

ORVO_MODULE(payoffdesk, m) {
  using namespace orvo;
  using namespace orvo::payoffdesk;
  Classes& c = classes();
  // Loaded after the simulator booted: the platform is imported here, once.
  c.reward_manager = import_from("isaaclab.managers", "RewardManager").release().ptr();
  c.reward_term_cfg = import_from("isaaclab.managers", "RewardTermCfg").release().ptr();
  c.manager_term_base = import_from("isaaclab.managers", "ManagerTermBase").release().ptr();

  ClassBuilder b(kModule, "MultiPayoffdesk", {py::reinterpret_borrow<py::object>(c.reward_manager)});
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
