// Lagqueue: the platform's delay buffer over a Laggingring, so a call pushes
// only the rows it names and each row's delay counts that row's own pushes.
#include <string>

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"

namespace orvo::lagqueue {
namespace {

void init(const ClassRef& cls, py::handle ring_cls, py::handle self, py::object history_length, py::object batch_size,
          py::object device) {
  cls.super(self).attr("__init__")(history_length, batch_size, device);
  // One slot more than the longest lag: the newest entry occupies a slot too.
  py::object slots = py::object(self.attr("_history_length")) + py::int_(1);
  self.attr("_circular_buffer") = ring_cls(slots, batch_size, device);
}

// Rows named by `batch_ids`, checked against the ring's rows and device: None for every row (None and
// the full slice), else an index tensor; or (`index`) always an index tensor.
py::object checked_rows(py::handle self, py::handle batch_ids, bool index = false) {
  py::object ring = self.attr("_circular_buffer");
  py::object device = ring.attr("_device");
  py::object count = ring.attr("_batch_size");
  return index ? env_index(batch_ids, device, count, "batch_ids")
               : checked_env_ids(batch_ids, device, count, "batch_ids");
}

py::object compute(const ClassRef& cls, py::handle self, py::object data, py::object batch_ids) {
  if (batch_ids.is_none()) return cls.super(self).attr("compute")(data);
  // One index tensor serves the push and the read.
  py::object idx = checked_rows(self, batch_ids, true);
  long n = count_of(idx);
  long n_data = py::tuple(data.attr("shape"))[0].cast<long>();
  if (n != n_data) {
    value_error("Batch IDs length " + std::to_string(n) + " does not match data shape " + std::to_string(n_data) + ".");
  }
  py::object ring = self.attr("_circular_buffer");
  ring.attr("append")(data, idx);
  py::object lags = py::object(self.attr("_time_lags"))[idx];
  // The ring's lagged read gathers into a new tensor, which is the copy handed out.
  return ring.attr("__getitem__")(lags, idx);
}

py::object make_class() {
  py::object base = import_from("isaaclab.utils.buffers", "DelayBuffer");
  py::object ring_cls = import_from("orvo_engine_isaacsim.sensors.grainyeye.buffers.laggingring", "Laggingring");
  ClassBuilder b(module_name(), "Lagqueue", {base});
  ClassRef cls = b.ref();
  b.doc(
      "Per-row delay line: each call pushes the named rows and returns, per row, the value pushed that row's\n"
      "time lag of its own pushes earlier.");
  b.method<"__init__(self, history_length, batch_size, device)">(
      [cls, ring_cls](py::object self, py::object history_length, py::object batch_size, py::object device) {
        init(cls, ring_cls, self, std::move(history_length), std::move(batch_size), std::move(device));
      });
  b.method<"compute(self, data, batch_ids=None)">(
      [cls](py::object self, py::object data, py::object batch_ids) {
        return compute(cls, self, std::move(data), std::move(batch_ids));
      },
      "Push `data` to the named rows and return each row's delayed value, in the order of `batch_ids`.");
  b.method<"set_time_lag(self, time_lag, batch_ids=None)">(
      [cls](py::object self, py::object time_lag, py::object batch_ids) {
        cls.super(self).attr("set_time_lag")(time_lag, checked_rows(self, batch_ids));
      },
      "Set the time lag of the named rows (all when absent).");
  return b.build();
}

}  // namespace
}  // namespace orvo::lagqueue

ORVO_MODULE(lagqueue, m) {
  using namespace orvo;
  m.attr("Lagqueue") = lagqueue::make_class();
  set_all(m, {"Lagqueue"});
}
