// The read side: the aimed frame and the time left until it, the reference
// frames brought up to date for stale environments, and the plain views of
// the runtime.
#include "mimicfeed.hpp"

namespace orvo::mimicfeed {
namespace {

using namespace std::string_view_literals;

// any(|a - b| > tolerance), as a C++ bool.
bool differs(py::handle a, py::handle b) {
  static PyObject* n_abs = interned("abs");
  static PyObject* n_gt = interned("gt");
  static PyObject* n_any = interned("any");
  py::object diff = py::reinterpret_borrow<py::object>(a) - py::reinterpret_borrow<py::object>(b);
  return static_cast<bool>(py::bool_(diff.attr(n_abs)().attr(n_gt)(kTimeTolerance).attr(n_any)()));
}

py::object time_passed_from_update(py::handle self) {
  static PyObject* n_timestamp = interned("_timestamp");
  static PyObject* n_last = interned("_timestamp_last_update");
  return self.attr(n_timestamp) - self.attr(n_last);
}

py::object aiming_frame_idx(const Feed& feed, py::handle self) {
  static PyObject* n_data = interned("_data");
  static PyObject* n_public_data = interned("data");
  static PyObject* n_timestamp = interned("timestamp");
  static PyObject* n_idx = interned("_aiming_frame_idx");
  static PyObject* n_stamp = interned("_aiming_frame_timestamp");
  static PyObject* n_time_passed = interned("time_passed_from_update");
  static PyObject* n_time_to = interned("time_to_target_frame");
  static PyObject* n_num_frames = interned("num_frames");
  // The current buffer read directly: this test refreshes nothing.
  if (differs(self.attr(n_stamp), self.attr(n_data).attr(n_timestamp))) {
    py::object elapsed = self.attr(n_time_passed);
    // Reading `data` runs the refresh that is due; `elapsed` was taken before it.
    py::object time_to = self.attr(n_public_data).attr(n_time_to);
    py::object passed = elapsed.attr("unsqueeze")(-1).attr("gt")(time_to).attr("logical_and_")(
        time_to.attr("gt")(0.0));
    py::object count = passed.attr("sum")(py::arg("dim") = -1);
    // Every frame passed: aiming at none.
    count.attr("masked_fill_")(count.attr("ge")(feed.view.attr(n_num_frames)), -1);
    self.attr(n_idx) = count;
    self.attr(n_stamp) = self.attr(n_data).attr(n_timestamp).attr("clone")();
  }
  return self.attr(n_idx);
}

py::object read_reference_frame(py::handle self) {
  static PyObject* n_runtime = interned("_runtime");
  static PyObject* n_reference_timestamp = interned("_reference_timestamp");
  static PyObject* n_data = interned("_data");
  static PyObject* n_timestamp = interned("timestamp");
  static PyObject* n_reference_buffers = interned("reference_buffers");
  py::object runtime = self.attr(n_runtime);
  py::object reference_time = runtime.attr(n_reference_timestamp);
  py::object now = self.attr(n_data).attr(n_timestamp);
  // Stale: computed for another time, or never computed at all.
  py::object stale = (reference_time - now).attr("abs")().attr("gt")(kTimeTolerance).attr("logical_or_")(
      reference_time.attr("lt")(kTimeTolerance));
  if (py::bool_(stale.attr("any")())) {
    runtime.attr("refresh_reference")(stale.attr("nonzero")().attr("flatten")());
  }
  return runtime.attr(n_reference_buffers);
}

py::object reference_frame(py::handle self) {
  static PyObject* n_frames = interned("_observation_reference_frames");
  static PyObject* n_read = interned("_read_reference_frame");
  static PyObject* n_current = interned("current");
  py::object cache = self.attr(n_frames);
  if (cache.is_none()) return self.attr(n_read)();
  py::handle key(n_current);
  int has = PySequence_Contains(cache.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) set_item(cache, key, self.attr(n_read)());
  return cache[key];
}

}  // namespace

void add_queries(ClassBuilder& b, const FeedPtr& feed) {
  b.property("aiming_frame_idx", [feed](py::object self) { return aiming_frame_idx(*feed, self); },
             "Per environment the index of the frame it aims at (-1 once every frame has passed); recomputed "
             "only after the sensor time moved."sv);
  b.property(
      "ALL_INDICES",
      [](py::object self) {
        static CachedAttr arange("torch", "arange");
        return arange(self.attr("_num_envs"), py::arg("device") = self.attr("device"));
      },
      "A new tensor of every environment index."sv);
  b.property("reference_frame", [](py::object self) { return reference_frame(self); },
             "The runtime's reference frames for the present time, cached per step while a cache mapping is "
             "installed."sv);
  b.method(
      "_read_reference_frame", [](py::object self) { return read_reference_frame(self); },
      "_read_reference_frame(self)",
      "The runtime's reference frames after the stale environments were brought up to date.", py::arg("self"));
  b.property("num_frames", [feed](py::object) { return feed->view.attr("num_frames"); },
             "The number of frames of the reference window."sv);
  b.property("time_passed_from_update", [](py::object self) { return time_passed_from_update(self); },
             "Per environment the time since its buffers were last refreshed (a new tensor)."sv);
  b.property(
      "time_to_aiming_frame",
      [feed](py::object self) {
        // The aimed index first: reading it may refresh the buffers.
        py::object idx = self.attr("aiming_frame_idx");
        py::object due = (idx + py::int_(1)) * feed->view.attr("frame_interval_s");
        return due - self.attr("time_passed_from_update");
      },
      "Per environment the time left until the aimed frame is due (a new tensor)."sv);
  b.property("init_reference_state", [](py::object self) { return self.attr("_runtime").attr("init_buffers"); },
             "The runtime's initial-state buffers."sv);
  b.property(
      "joint_names",
      [](py::object self) -> py::object {
        py::object joints = self.attr("_runtime").attr("ref").attr("joints");
        if (PyTuple_Check(joints.ptr())) return joints;
        return py::tuple(joints);
      },
      "The reference's declared joint names, as a tuple."sv);
}

}  // namespace orvo::mimicfeed
