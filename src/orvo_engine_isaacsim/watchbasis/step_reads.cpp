// Reads of a motion reference shared by the measures of one monitor step.
//
// Every tracking monitor reads the frame its reference aims at: the aimed
// indices (a comparison of clocks and, after the clock moved, a count over
// the window), the index of every environment, and fields at the aimed frame.
// While the monitor manager updates its terms the references' clocks stand
// still, so these reads are made once per reference and shared. The sharing
// lives only as long as one such update: it is opened and closed around it,
// so nothing is carried across steps, resets or restores, and it holds only
// what was read of references (never of a robot, whose state is read afresh
// by every measure). A gathered field is reused only while its source tensor
// is the same object, unwritten since (its version), and so are the aimed
// indices; anything else reads anew.
#include <memory>
#include <vector>

#include "watchbasis.hpp"

namespace orvo::watchbasis {

struct Gathered {
  PyObject* field;  // an interned name, compared by identity
  py::object source, value;
  py::object version;
};

struct ReferenceReads {
  py::object reference;
  py::object aimed, aimed_version;  // aiming_frame_idx as first read in the step
  py::object data;                  // reference.data, once a measure read it
  py::object index;                 // (ALL_INDICES, aiming_frame_idx)
  py::object aiming;                // aiming_frame_idx >= 0
  std::vector<Gathered> gathered;
};

namespace {

Name n_version("_version"), n_rows_of_all("ALL_INDICES"), n_aimed_at("aiming_frame_idx"),
    n_time_to_aimed("time_to_aiming_frame");

struct StepReads {
  int depth = 0;
  std::vector<std::unique_ptr<ReferenceReads>> references;
};

// Never destroyed: emptied at every close, so nothing outlives a step.
StepReads& step_reads() {
  static StepReads* reads = new StepReads;
  return *reads;
}

py::object version_of(py::handle tensor) { return get(tensor, n_version); }

bool unwritten(py::handle tensor, py::handle version) { return equal(version_of(tensor), version); }

// The step's entry of `reference`, made on first use; none outside a step.
ReferenceReads* entry_of(py::handle reference) {
  StepReads& reads = step_reads();
  if (reads.depth == 0) return nullptr;
  for (auto& entry : reads.references)
    if (entry->reference.ptr() == reference.ptr()) return entry.get();
  auto entry = std::make_unique<ReferenceReads>();
  entry->reference = py::reinterpret_borrow<py::object>(reference);
  reads.references.push_back(std::move(entry));
  return reads.references.back().get();
}

// aiming_frame_idx, read once per step unless its tensor was written since.
py::object aimed_of(ReferenceReads& entry) {
  if (!entry.aimed || !unwritten(entry.aimed, entry.aimed_version)) {
    entry.aimed = get(entry.reference, n_aimed_at);
    entry.aimed_version = version_of(entry.aimed);
    entry.index = py::object();
    entry.aiming = py::object();
    entry.gathered.clear();
  }
  return entry.aimed;
}

bool is_non_negative(py::handle threshold) {
  return truthy(steal(PyObject_RichCompare(threshold.ptr(), py::int_(0).ptr(), Py_GE)));
}

}  // namespace

void open_step_reads() { ++step_reads().depth; }

void close_step_reads() {
  StepReads& reads = step_reads();
  if (reads.depth > 0 && --reads.depth == 0) {
    // Moved out first: dropping a reference may run Python code.
    std::vector<std::unique_ptr<ReferenceReads>> dropped;
    dropped.swap(reads.references);
  }
}

py::object admitted_steps(py::handle motion_reference, py::handle threshold) {
  static Name n_logical_and("logical_and");
  ReferenceReads* entry = entry_of(motion_reference);
  auto aimed = [&] { return entry ? aimed_of(*entry) : get(motion_reference, n_aimed_at); };
  auto aiming = [](py::handle idx) { return steal(PyObject_RichCompare(idx.ptr(), py::int_(0).ptr(), Py_GE)); };
  // The gate's read order: the time to the aimed frame (with a threshold of
  // 0 or more only), then the aimed frame.
  if (is_non_negative(threshold)) {
    py::object time = get(motion_reference, n_time_to_aimed);
    py::object due = steal(PyObject_RichCompare(time.ptr(), threshold.ptr(), Py_LE));
    return call_method(due, n_logical_and, aiming(aimed()));
  }
  if (entry == nullptr) return aiming(aimed());
  py::object idx = aimed_of(*entry);  // first: a rewritten index drops the kept truth values
  if (!entry->aiming) entry->aiming = aiming(idx);
  return entry->aiming;
}

Aimed aim(py::handle reference) {
  // `data` comes first: it brings the buffers, and with them the aimed frames, up to date.
  py::object data = get(reference, n_data);
  ReferenceReads* entry = entry_of(reference);
  if (entry == nullptr) {
    py::object rows = get(reference, n_rows_of_all);
    return {data, py::make_tuple(rows, get(reference, n_aimed_at)), nullptr};
  }
  if (entry->data.ptr() != data.ptr()) {
    entry->data = data;
    entry->index = py::object();
    entry->gathered.clear();
  }
  if (!entry->index || !unwritten(entry->aimed, entry->aimed_version)) {
    py::object rows = get(reference, n_rows_of_all);
    entry->index = py::object();  // aimed_of may drop it
    py::object aimed = aimed_of(*entry);
    entry->index = py::make_tuple(rows, aimed);
  }
  return {data, entry->index, entry};
}

py::object Aimed::read(Name& field) const {
  py::object source = get(data, field);
  if (reads == nullptr) return item(source, index);
  for (Gathered& g : reads->gathered) {
    if (g.field != field.get()) continue;
    if (g.source.ptr() == source.ptr() && unwritten(source, g.version)) return g.value;
    g.version = version_of(source);
    g.value = item(source, index);
    g.source = std::move(source);
    return g.value;
  }
  py::object version = version_of(source);
  py::object value = item(source, index);
  reads->gathered.push_back({field.get(), std::move(source), value, std::move(version)});
  return value;
}

void define_step_reads(py::module_& m) {
  def<"_open_step_reads()">(m, &open_step_reads,
                            "Share the references' aimed reads between the measures until the matching close (the "
                            "monitor manager opens it around one update of its terms).");
  def<"_close_step_reads()">(m, &close_step_reads,
                             "End the sharing opened last; the outermost close drops every read.");
  def<"_admitted_steps(motion_reference, check_at_keyframe_threshold)">(
      m, &admitted_steps,
      "The timing gate as a truth value per environment: where the reference aims at a frame and, with a threshold "
      "of 0 or more, where that frame is due within it.");
}

}  // namespace orvo::watchbasis
