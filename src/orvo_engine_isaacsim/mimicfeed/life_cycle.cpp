// Initialisation, the data property, the update cycle with its once-per-step
// gate, and the reset that restarts environments with neutral frame buffers.
#include <string>

#include "mimicfeed.hpp"

namespace orvo::mimicfeed {
namespace {

Name n_gate("_lookahead_needs_check");

void initialize(const Feed& feed, py::handle self) {
  static KwNames kw_dtype_device{"dtype", "device"};
  feed.cls.super(self).attr("_initialize_impl")();
  self.attr("_observation_reference_frames") = py::none();
  set(self, n_gate, py::bool_(true));
  // Looked up on the module at each initialisation, as a module global is.
  py::object runtime_cls = globals["MotionReferenceRuntime"];
  py::object num_envs = self.attr("_num_envs");
  py::object device = self.attr("device");
  py::object runtime = runtime_cls.attr("create")(feed.view, feed.model_path, num_envs, device);
  self.attr("_runtime") = runtime;
  // The current buffer's clock is the sensor clock itself: the base class
  // advances and resets it in place, so no copy is ever needed.
  py::object timestamp = self.attr("_timestamp");
  runtime.attr("buffers").attr("timestamp") = timestamp;
  runtime.attr("last_update") = call(torch_zeros_like, timestamp);
  runtime.attr("_reference_timestamp") = call(torch_zeros_like, timestamp);
  runtime.attr("init_buffers").attr("timestamp") = call(torch_zeros_like, timestamp);
  runtime.attr("reference_buffers").attr("timestamp") = call(torch_zeros_like, timestamp);
  self.attr("_data") = runtime.attr("buffers");
  self.attr("_aiming_frame_idx") = call_kw(torch_zeros, kw_dtype_device, num_envs, torch_int64.get(), device);
  self.attr("_aiming_frame_timestamp") = call(torch_full_like, timestamp, py::float_(-1.0));
  self.attr("reset")();
}

py::object data(py::handle self) {
  static Name n_outdated("_update_outdated_buffers"), n_data("_data");
  call_method(self, n_outdated);
  return get(self, n_data);
}

void update(const Feed& feed, py::handle self, py::handle dt, py::handle force_recompute) {
  static Name n_update("update");
  clear_reference_cache(self);
  set(self, n_gate, py::bool_(true));
  call_method(feed.cls.super(self), n_update, dt, force_recompute);
}

void update_outdated_buffers(const Feed& feed, py::handle self) {
  static Name n_outdated("_update_outdated_buffers");
  if (!truthy(get(self, n_gate))) return;
  call_method(feed.cls.super(self), n_outdated);
  // Only after a completed pass: a failed one is tried again at the next read.
  set(self, n_gate, py::bool_(false));
}

// What the reset writes into one field of a frame record.
enum class Clearing { kKeep, kMinusOne, kZero };

Clearing clearing_of(py::handle name) {
  if (text_is(name, "timestamp") || text_is(name, "start_s") || text_is(name, "motion_id")) return Clearing::kKeep;
  if (text_is(name, "time_to_target_frame")) return Clearing::kMinusOne;
  return Clearing::kZero;
}

void clear_rows(py::handle record, py::handle ids) {
  static Cached fields("dataclasses", "fields");
  static Name n_name("name");
  py::object w_component = py::make_tuple(ids, py::ellipsis(), 0);
  for (py::handle field : call(fields, record)) {
    py::object name = get(field, n_name);
    py::object value = getattr(record, name);
    if (!is_tensor(value)) continue;
    Clearing clearing = clearing_of(name);
    if (clearing == Clearing::kKeep) continue;
    set_item(value, ids, py::float_(clearing == Clearing::kMinusOne ? -1.0 : 0.0));
    // The identity rotation, w first.
    if (str(name).find("quat") != std::string::npos) set_item(value, w_component, py::float_(1.0));
  }
}

void reset(const Feed& feed, py::handle self, py::handle env_ids) {
  if (!orvo::hasattr(self, "_runtime")) return;  // not initialised yet
  py::object ids = index_tensor(self, env_ids);  // refused before anything is cleared
  clear_reference_cache(self);
  set(self, n_gate, py::bool_(true));
  feed.cls.super(self).attr("reset")(ids);
  py::object runtime = self.attr("_runtime");
  // The reset environments keep their reference time: judged against the
  // restarted clock, it makes their reference frames stale.
  py::object kept = item(runtime.attr("_reference_timestamp"), ids).attr("clone")();
  runtime.attr("reset_sampling")(ids);
  runtime.attr("refresh_initial")(ids);
  py::object buffers = runtime.attr("buffers");
  py::object reference_buffers = runtime.attr("reference_buffers");
  clear_rows(buffers, ids);
  clear_rows(reference_buffers, ids);
  set_item(runtime.attr("_reference_timestamp"), ids, kept);
}

}  // namespace

void add_life_cycle(ClassBuilder& b, const FeedPtr& feed, py::handle sequence) {
  b.method<"_initialize_impl(self) -> None">(
      [feed](py::object self) { initialize(*feed, self); },
      "Create the motion-reference runtime, tie its current-frame clock to the sensor clock and reset every "
      "environment.");
  b.property<"data(self)">(&data,
                           "The runtime's current frame buffers, after the outdated environments were refreshed.");
  b.method<"update(self, dt: float, force_recompute: bool = False) -> None">(
      [feed](py::object self, py::object dt, py::object force_recompute) { update(*feed, self, dt, force_recompute); },
      "Advance the sensor clock: empty the per-step reference-frame cache and arm the refresh of outdated "
      "environments.");
  b.method<"_update_outdated_buffers(self) -> None">(
      [feed](py::object self) { update_outdated_buffers(*feed, self); },
      "Refresh the outdated environments, at most once between two updates or resets.");
  b.method<"reset(self, env_ids: Sequence[int] | torch.Tensor | None = None) -> None">(
      [feed](py::object self, py::object env_ids) { reset(*feed, self, env_ids); },
      "Restart the given environments (all for none): new sampling and initial state, neutral current and "
      "reference frames, reference times kept.",
      {{"Sequence", sequence}});
}

void add_buffer_refresh(ClassBuilder& b) {
  b.method<"_update_buffers_impl(self, env_ids) -> None">(
      [](py::object self, py::object env_ids) {
        static Name n_runtime("_runtime"), n_timestamp("_timestamp"), n_buffers("buffers"), n_buffer_time("timestamp"),
            n_refresh("refresh"), n_last_update("last_update");
        py::object ids = index_tensor(self, env_ids);
        py::object runtime = get(self, n_runtime);
        py::object clock = get(self, n_timestamp);
        // The current buffer's clock is the sensor clock unless someone rebound it: only then is there
        // anything to copy.
        py::object buffer_time = get(get(runtime, n_buffers), n_buffer_time);
        if (buffer_time.ptr() != clock.ptr()) set_item(buffer_time, ids, item(clock, ids));
        call_method(runtime, n_refresh, ids);
        set_item(get(runtime, n_last_update), ids, item(clock, ids));
      },
      "Have the runtime recompute the current frames of `env_ids`.");
}

}  // namespace orvo::mimicfeed
