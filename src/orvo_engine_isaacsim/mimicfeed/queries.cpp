// The read side: the aimed frame and the time left until it, the reference
// frames brought up to date for stale environments, and the plain views of
// the runtime.
#include "mimicfeed.hpp"

namespace orvo::mimicfeed {
namespace {

// Answers reads of the aimed frame, the time left to it and the reference frames, recomputing only
// when the clock has moved past a tolerance. The staleness tests take the clock from `_data`
// directly, while reading `data` runs the refresh that is due, so the order of reads inside a
// getter matters. Results are kept on the sensor or in the runtime, and the optional cache mapping
// spares repeated staleness tests until an update, reset or restore empties it.
Name n_data("_data"), n_timestamp("timestamp"), n_abs("abs"), n_gt("gt"), n_any("any");

// |a - b| > tolerance, per environment
py::object apart(py::handle a, py::handle b) {
  // The subtraction makes a new tensor, so neither clock is changed and read_reference_frame can
  // OR into the result in place. The comparison is strict: a gap of exactly the tolerance still
  // counts as equal.
  py::object diff = a - b;
  return call_method(call_method(diff, n_abs), n_gt, py::float_(kTimeTolerance));
}

// Reads both clocks without running a refresh, so the result depends on whether a due refresh has
// already happened.
py::object time_passed_from_update(py::handle self) {
  static Name n_clock("_timestamp"), n_last("_timestamp_last_update");
  return get(self, n_clock) - get(self, n_last);
}

// One environment whose clock moved is enough to recompute the index for all of them. The stamp
// starts at -1, so the first read after initialisation computes. It is stored as a clone because
// the buffer's clock is advanced in place: an uncloned stamp would move along with it and never
// differ again.
py::object aiming_frame_idx(const Feed& feed, py::handle self) {
  static Name n_public_data("data"), n_idx("_aiming_frame_idx"), n_stamp("_aiming_frame_timestamp"),
      n_time_passed("time_passed_from_update"), n_time_to("time_to_target_frame"), n_num_frames("num_frames"),
      n_unsqueeze("unsqueeze"), n_logical_and("logical_and_"), n_sum("sum"), n_masked_fill("masked_fill_"), n_ge("ge"),
      n_clone("clone");
  static KwNames kw_dim{"dim"};
  // The current buffer read directly: this test refreshes nothing.
  if (truthy(call_method(apart(get(self, n_stamp), get(get(self, n_data), n_timestamp)), n_any))) {
    py::object elapsed = get(self, n_time_passed);
    // Reading `data` runs the refresh that is due; `elapsed` was taken before it.
    py::object time_to = get(get(self, n_public_data), n_time_to);
    // Counting the passed frames gives the index of the next one. With frame times 0.1, 0.2, 0.3
    // and 0.15 elapsed, one frame has passed and the index is 1; with 0.35 elapsed the count is 3,
    // which equals the number of frames and becomes -1. Times of zero or below are not counted, so
    // the -1 entries written by a reset give index 0.
    py::object passed = call_method(call_method(call_method(elapsed, n_unsqueeze, py::int_(-1)), n_gt, time_to),
                                    n_logical_and, call_method(time_to, n_gt, py::float_(0.0)));
    py::object count = call_method_kw(passed, n_sum, kw_dim, py::int_(-1));
    // Every frame passed: aiming at none.
    call_method(count, n_masked_fill, call_method(count, n_ge, get(feed.view, n_num_frames)), py::int_(-1));
    set(self, n_idx, count);
    set(self, n_stamp, call_method(get(get(self, n_data), n_timestamp), n_clone));
  }
  // The stored tensor itself, not a copy: a caller that writes to it changes the cached index.
  return get(self, n_idx);
}

// A reference time near zero counts as never computed even when the clock is also zero. With both
// at 0 the gap test passes, yet the environment is stale and is refreshed on each uncached read.
// With the clock at 0.04 and the reference at 0.02, the gap alone makes it stale.
py::object read_reference_frame(py::handle self) {
  static Name n_runtime("_runtime"), n_reference_timestamp("_reference_timestamp"),
      n_reference_buffers("reference_buffers"), n_refresh_reference("refresh_reference"), n_lt("lt"),
      n_logical_or("logical_or_"), n_nonzero("nonzero"), n_flatten("flatten");
  py::object runtime = get(self, n_runtime);
  py::object reference_time = get(runtime, n_reference_timestamp);
  // Stale: computed for another time, or never computed at all.
  py::object stale = call_method(apart(reference_time, get(get(self, n_data), n_timestamp)), n_logical_or,
                                 call_method(reference_time, n_lt, py::float_(kTimeTolerance)));
  if (truthy(call_method(stale, n_any))) {
    // `nonzero` gives one row per stale environment; flattening turns that into the
    // one-dimensional index handed to the runtime.
    call_method(runtime, n_refresh_reference, call_method(call_method(stale, n_nonzero), n_flatten));
  }
  return get(runtime, n_reference_buffers);
}

// Once an entry is cached, the staleness test is skipped until the mapping is emptied. Without a
// mapping, each access runs the test again.
py::object reference_frame(py::handle self) {
  static Name n_frames("_observation_reference_frames"), n_read("_read_reference_frame"), n_current("current");
  py::object cache = get(self, n_frames);
  if (cache.is_none()) return call_method(self, n_read);
  py::handle key = n_current;
  if (!contains(cache, key)) set_item(cache, key, call_method(self, n_read));
  return item(cache, key);
}

}  // namespace

void add_queries(ClassBuilder& b, const FeedPtr& feed) {
  // The lambdas hold the shared Feed by value, which keeps the engine view alive as long as the
  // class uses it.
  b.property<"aiming_frame_idx(self)">(
      [feed](py::object self) { return aiming_frame_idx(*feed, self); },
      "Per environment the index of the frame it aims at (-1 once every frame has passed); recomputed only "
      "after the sensor time moved.");
  b.property<"ALL_INDICES(self)">(
      [](py::object self) {
        static KwNames kw_device{"device"};
        static Name n_num_envs("_num_envs"), n_device("device");
        return call_kw(torch_arange, kw_device, get(self, n_num_envs), get(self, n_device));
      },
      "A new tensor of every environment index.");
  b.property<"reference_frame(self)">(
      &reference_frame,
      "The runtime's reference frames for the present time, cached per step while a cache mapping is "
      "installed.");
  b.method<"_read_reference_frame(self)">(
      &read_reference_frame, "The runtime's reference frames after the stale environments were brought up to date.");
  // Taken from the engine view rather than the runtime, so it needs no initialised sensor.
  b.property<"num_frames(self)">([feed](py::object) { return feed->view.attr("num_frames"); },
                                 "The number of frames of the reference window.");
  b.property<"time_passed_from_update(self)">(
      &time_passed_from_update, "Per environment the time since its buffers were last refreshed (a new tensor).");
  b.property<"time_to_aiming_frame(self)">(
      [feed](py::object self) {
        static Name n_idx("aiming_frame_idx"), n_interval("frame_interval_s");
        // The aimed index first: reading it may refresh the buffers.
        py::object idx = get(self, n_idx);
        // Frame k is taken as due k + 1 intervals after the refresh. At index 1 with an interval
        // of 0.1 the frame is due at 0.2, so 0.15 elapsed leaves 0.05. Index -1 makes the due time
        // 0, and the result is then minus the elapsed time. The addition creates a new tensor,
        // leaving the stored index unchanged.
        py::object next = idx + py::int_(1);
        py::object due = next * get(feed->view, n_interval);
        return due - time_passed_from_update(self);
      },
      "Per environment the time left until the aimed frame is due (a new tensor).");
  b.property<"init_reference_state(self)">([](py::object self) { return self.attr("_runtime").attr("init_buffers"); },
                                           "The runtime's initial-state buffers.");
  b.property<"joint_names(self)">(
      [](py::object self) -> py::object {
        py::object joints = self.attr("_runtime").attr("ref").attr("joints");
        // A tuple is returned as it is; another iterable is copied into a new tuple on each
        // access.
        if (PyTuple_Check(joints.ptr())) return joints;
        return py::tuple(joints);
      },
      "The reference's declared joint names, as a tuple.");
}

}  // namespace orvo::mimicfeed
