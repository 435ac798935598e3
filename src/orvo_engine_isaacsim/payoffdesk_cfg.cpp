// Reward group configuration classes: MultiRewardCfg carries a task's reward
// groups as instance attributes (one per group, in assignment order);
// DummyRewardCfg is the empty placeholder the environment hands the platform
// while it builds its own managers. Neither declares a field: every instance
// attribute of a MultiRewardCfg is read as a group.
#include "orvo/records.hpp"

ORVO_MODULE(payoffdesk_cfg, m) {
  using namespace orvo;
  RecordBuilder multi(m, "MultiRewardCfg");
  multi.doc("Reward groups of a task, one instance attribute per group, for the multi-group reward manager.");
  multi.build();
  RecordBuilder dummy(m, "DummyRewardCfg");
  dummy.doc("Empty reward configuration: the platform's reward manager gets no terms.");
  dummy.build();  // __all__ == ["MultiRewardCfg", "DummyRewardCfg"]
}
