// Module orvo_engine_isaacsim.watchboard.
#include "watchboard.hpp"

ORVO_MODULE(watchboard, m) {
  using namespace orvo;
  using namespace orvo::watchboard;
  Classes& c = classes();
  // Loaded after the simulator booted: the platform is imported here, once.
  c.manager_base = import_from("isaaclab.managers", "ManagerBase").release().ptr();
  c.manager_term_base = import_from("isaaclab.managers", "ManagerTermBase").release().ptr();
  c.manager_term_base_cfg = import_from("isaaclab.managers", "ManagerTermBaseCfg").release().ptr();
  c.scene_entity_cfg = import_from("isaaclab.managers", "SceneEntityCfg").release().ptr();
  c.configclass = import_from("isaaclab.utils", "configclass").release().ptr();
  c.missing = import_from("isaaclab.utils", "MISSING").release().ptr();
  // The reference readers; their names are looked up when used.
  import(kWatchbasis);

  py::object monitor_term = make_monitor_term();
  c.monitor_term = py::object(monitor_term).release().ptr();
  py::object monitor_term_cfg = make_monitor_term_cfg();
  c.monitor_term_cfg = py::object(monitor_term_cfg).release().ptr();
  m.attr("MonitorTerm") = monitor_term;
  m.attr("MonitorTermCfg") = monitor_term_cfg;
  m.attr("Watchboard") = make_watchboard();
  def_build_monitor_cfg(m);

  set_all(m, {"MonitorTerm", "MonitorTermCfg", "Watchboard", "build_monitor_cfg"});
}
