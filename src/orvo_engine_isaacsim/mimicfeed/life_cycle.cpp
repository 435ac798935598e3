// Initialisation, the data property, the update cycle with its once-per-step
// gate, and the reset that restarts environments with neutral frame buffers.
#include "mimicfeed.hpp"

namespace orvo::mimicfeed {
namespace {

using namespace std::string_view_literals;

void initialize(const Feed& feed, py::handle self) {
  static CachedAttr zeros("torch", "zeros");
  static CachedAttr zeros_like("torch", "zeros_like");
  static CachedAttr full_like("torch", "full_like");
  static CachedAttr int64("torch", "int64");
  feed.cls.super(self).attr("_initialize_impl")();
  self.attr("_observation_reference_frames") = py::none();
  self.attr("_lookahead_needs_check") = true;
  // Looked up on the module at each initialisation, as a module global is.
  py::object runtime_cls = py::module_::import(kModule).attr("MotionReferenceRuntime");
  py::object num_envs = self.attr("_num_envs");
  py::object device = self.attr("device");
  py::object runtime = runtime_cls.attr("create")(feed.view, feed.model_path, num_envs, device);
  self.attr("_runtime") = runtime;
  // The current buffer's clock is the sensor clock itself: the base class
  // advances and resets it in place, so no copy is ever needed.
  py::object timestamp = self.attr("_timestamp");
  runtime.attr("buffers").attr("timestamp") = timestamp;
  runtime.attr("last_update") = zeros_like(timestamp);
  runtime.attr("_reference_timestamp") = zeros_like(timestamp);
  runtime.attr("init_buffers").attr("timestamp") = zeros_like(timestamp);
  runtime.attr("reference_buffers").attr("timestamp") = zeros_like(timestamp);
  self.attr("_data") = runtime.attr("buffers");
  self.attr("_aiming_frame_idx") = zeros(num_envs, py::arg("dtype") = int64.get(), py::arg("device") = device);
  self.attr("_aiming_frame_timestamp") = full_like(timestamp, -1.0);
  self.attr("reset")();
}

py::object data(py::handle self) {
  static PyObject* n_outdated = interned("_update_outdated_buffers");
  static PyObject* n_data = interned("_data");
  self.attr(n_outdated)();
  return self.attr(n_data);
}

void update(const Feed& feed, py::handle self, py::object dt, py::object force_recompute) {
  static PyObject* n_gate = interned("_lookahead_needs_check");
  static PyObject* n_update = interned("update");
  clear_reference_cache(self);
  self.attr(n_gate) = true;
  feed.cls.super(self).attr(n_update)(dt, force_recompute);
}

void update_outdated_buffers(const Feed& feed, py::handle self) {
  static PyObject* n_gate = interned("_lookahead_needs_check");
  static PyObject* n_outdated = interned("_update_outdated_buffers");
  if (!py::bool_(self.attr(n_gate))) return;
  feed.cls.super(self).attr(n_outdated)();
  // Only after a completed pass: a failed one is tried again at the next read.
  self.attr(n_gate) = false;
}

// What the reset writes into one field of a frame record.
enum class Clearing { kKeep, kMinusOne, kZero };

Clearing clearing_of(const std::string& name) {
  if (name == "timestamp" || name == "start_s" || name == "motion_id") return Clearing::kKeep;
  if (name == "time_to_target_frame") return Clearing::kMinusOne;
  return Clearing::kZero;
}

void clear_rows(py::handle record, py::handle ids) {
  static CachedAttr fields("dataclasses", "fields");
  static CachedAttr tensor_type("torch", "Tensor");
  py::object w_component = py::make_tuple(ids, py::ellipsis(), 0);
  for (py::handle field : fields(record)) {
    py::object name = field.attr("name");
    py::object value = record.attr(name);
    if (!orvo::isinstance(value, tensor_type.get())) continue;
    std::string text = name.cast<std::string>();
    Clearing clearing = clearing_of(text);
    if (clearing == Clearing::kKeep) continue;
    set_item(value, ids, clearing == Clearing::kMinusOne ? py::float_(-1.0) : py::float_(0.0));
    // The identity rotation, w first.
    if (text.find("quat") != std::string::npos) set_item(value, w_component, py::float_(1.0));
  }
}

void reset(const Feed& feed, py::handle self, py::object env_ids) {
  if (!orvo::hasattr(self, "_runtime")) return;  // not initialised yet
  clear_reference_cache(self);
  py::object ids = index_tensor(self, env_ids);
  self.attr("_lookahead_needs_check") = true;
  feed.cls.super(self).attr("reset")(ids);
  py::object runtime = self.attr("_runtime");
  // The reset environments keep their reference time: judged against the
  // restarted clock, it makes their reference frames stale.
  py::object kept = runtime.attr("_reference_timestamp")[ids].attr("clone")();
  runtime.attr("reset_sampling")(ids);
  runtime.attr("refresh_initial")(ids);
  py::object buffers = runtime.attr("buffers");
  py::object reference_buffers = runtime.attr("reference_buffers");
  clear_rows(buffers, ids);
  clear_rows(reference_buffers, ids);
  set_item(runtime.attr("_reference_timestamp"), ids, kept);
}

}  // namespace

void add_life_cycle(ClassBuilder& b, const FeedPtr& feed) {
  b.method(
      "_initialize_impl", [feed](py::object self) { initialize(*feed, self); }, "_initialize_impl(self)",
      "Create the motion-reference runtime, tie its current-frame clock to the sensor clock and reset every "
      "environment.",
      py::arg("self"));
  b.property("data", [](py::object self) { return data(self); },
             "The runtime's current frame buffers, after the outdated environments were refreshed."sv);
  b.method(
      "update",
      [feed](py::object self, py::object dt, py::object force_recompute) {
        update(*feed, self, std::move(dt), std::move(force_recompute));
      },
      "update(self, dt, force_recompute=False)",
      "Advance the sensor clock: empty the per-step reference-frame cache and arm the refresh of outdated "
      "environments.",
      py::arg("self"), py::arg("dt"), py::arg("force_recompute") = false);
  b.method(
      "_update_outdated_buffers", [feed](py::object self) { update_outdated_buffers(*feed, self); },
      "_update_outdated_buffers(self)",
      "Refresh the outdated environments, at most once between two updates or resets.", py::arg("self"));
  b.method(
      "reset", [feed](py::object self, py::object env_ids) { reset(*feed, self, std::move(env_ids)); },
      "reset(self, env_ids=None)",
      "Restart the given environments (all for none): new sampling and initial state, neutral current and "
      "reference frames, reference times kept.",
      py::arg("self"), py::arg("env_ids") = py::none());
}

void add_buffer_refresh(ClassBuilder& b, const FeedPtr&) {
  b.method(
      "_update_buffers_impl",
      [](py::object self, py::object env_ids) {
        static CachedAttr as_tensor("torch", "as_tensor");
        static PyObject* n_timestamp = interned("timestamp");
        py::object ids = as_tensor(env_ids, py::arg("device") = self.attr("device"));
        py::object runtime = self.attr("_runtime");
        py::object clock = self.attr("_timestamp");
        // A copy onto itself while the current buffer's clock is the sensor clock.
        set_item(runtime.attr("buffers").attr(n_timestamp), ids, py::object(clock[ids]));
        runtime.attr("refresh")(ids);
        set_item(runtime.attr("last_update"), ids, py::object(clock[ids]));
      },
      "_update_buffers_impl(self, env_ids)", "Have the runtime recompute the current frames of `env_ids`.",
      py::arg("self"), py::arg("env_ids"));
}

}  // namespace orvo::mimicfeed
