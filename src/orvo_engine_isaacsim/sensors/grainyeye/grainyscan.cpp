// Grainyscan: the platform's ray-caster camera with the noisy-camera
// behaviour. Each redefined hook runs the camera's own hook first, then the
// noise pipeline, then the histories, handing every step the same ids, as
// the shared check returns them.
#include "orvo/support.hpp"

namespace orvo::grainyscan {
namespace {

Name n_initialize("_initialize_impl"), n_update("_update_buffers_impl"), n_reset("reset"),
    n_build_noise("build_noise_pipeline"), n_build_history("build_history_buffers"),
    n_apply_noise("apply_noise_pipeline_to_all_data_types"), n_update_history("update_history_buffers"),
    n_reset_noise("reset_noise_pipeline"), n_reset_history("reset_history_buffers"), n_check_ids("_check_env_ids");

py::object make_camera() {
  py::object mixin = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyeye", "GrainyeyeMixin");
  py::object camera = import_from("isaaclab.sensors", "RayCasterCamera");
  ClassBuilder b(module_name(), "Grainyscan", {mixin, camera});
  ClassRef cls = b.ref();
  b.doc(
      "Ray-caster camera that also publishes '<output>_noised' through its configuration's noise pipeline\n"
      "and '<output>_history' for its configured histories.");
  // Declared only: the configuration module imports this one, not the other way round.
  b.annotate("cfg", py::str("GrainyscanCfg"));
  b.method<"_initialize_impl(self)">([cls](py::object self) {
    call_method(cls.super(self), n_initialize);
    call_method(self, n_build_noise);
    call_method(self, n_build_history);
  });
  b.method<"reset(self, env_ids=None)">(
      [cls](py::object self, py::object env_ids) {
        // Refused before the camera's own reset changes a row.
        py::object ids = call_method(self, n_check_ids, env_ids);
        call_method(cls.super(self), n_reset, ids);
        call_method(self, n_reset_noise, ids);
        call_method(self, n_reset_history, ids);
      },
      "Reset the camera, its noise models and its histories for `env_ids` (all when None).");
  b.method<"_update_buffers_impl(self, env_ids)">([cls](py::object self, py::object env_ids) {
    static Name n_all("_ALL_INDICES");
    py::object ids = call_method(self, n_check_ids, env_ids);
    if (ids.is_none()) ids = get(self, n_all);
    call_method(cls.super(self), n_update, ids);
    call_method(self, n_apply_noise, ids);
    call_method(self, n_update_history, ids);
  });
  return b.build();
}

}  // namespace
}  // namespace orvo::grainyscan

ORVO_MODULE(grainyscan, m) {
  using namespace orvo;
  m.attr("Grainyscan") = grainyscan::make_camera();
  set_all(m, {"Grainyscan"});
}
