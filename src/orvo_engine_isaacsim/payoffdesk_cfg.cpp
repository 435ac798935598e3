// Reward group configuration classes: MultiRewardCfg carries a task's reward
// groups as instance attributes (one per group, in assignment order);
// DummyRewardCfg is the empty placeholder the environment hands the platform
// while it builds its own managers. Neither declares a field: every instance
// attribute of a MultiRewardCfg is read as a group.
#include "orvo/support.hpp"

namespace orvo::payoffdesk_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.payoffdesk_cfg";

py::object make_config_class(py::handle configclass, const char* name, const char* doc) {
  ClassBuilder b(kModule, name, {});
  b.doc(doc);
  return py::reinterpret_borrow<py::object>(configclass)(b.build());
}

}  // namespace
}  // namespace orvo::payoffdesk_cfg

ORVO_MODULE(payoffdesk_cfg, m) {
  using namespace orvo;
  py::object configclass = import_from("isaaclab.utils", "configclass");
  m.attr("MultiRewardCfg") = payoffdesk_cfg::make_config_class(
      configclass, "MultiRewardCfg",
      "Reward groups of a task, one instance attribute per group, for the multi-group reward manager.");
  m.attr("DummyRewardCfg") = payoffdesk_cfg::make_config_class(
      configclass, "DummyRewardCfg", "Empty reward configuration: the platform's reward manager gets no terms.");
  set_all(m, {"MultiRewardCfg", "DummyRewardCfg"});
}
