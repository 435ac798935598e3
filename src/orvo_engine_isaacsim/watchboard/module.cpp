// Module orvo_engine_isaacsim.watchboard.
#include "watchboard.hpp"

ORVO_MODULE(watchboard, m) {
  using namespace orvo;
  using namespace orvo::watchboard;
  // Loaded after the simulator booted: a missing platform name fails the import, not the first use.
  // (the configuration record, made below, takes the platform's configclass and MISSING)
  for (const Cached* platform : {&manager_base, &manager_term_base, &manager_term_base_cfg, &scene_entity_cfg})
    platform->get();
  // The reference readers; their names are looked up when used.
  import(kWatchbasis);

  m.attr("MonitorTerm") = monitor_term.get();
  m.attr("MonitorTermCfg") = monitor_term_cfg.get();
  m.attr("Watchboard") = make_watchboard();
  def_build_monitor_cfg(m);

  set_all(m, {"MonitorTerm", "MonitorTermCfg", "Watchboard", "build_monitor_cfg"});
}
