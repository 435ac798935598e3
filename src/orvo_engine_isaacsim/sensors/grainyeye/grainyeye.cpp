// GrainyeyeMixin: the behaviour that turns a platform camera into a noisy
// camera. It publishes a noised copy of every output ("<name>_noised") through
// an ordered noise pipeline, and per-environment histories of chosen outputs
// ("<name>_history").
//
// Built terms live in the camera, not in the caller's records: a record may be
// shared by several cameras (or several configurations), so writing a model
// instance into it would hand the second camera the first one's model, sized
// for the first one's environments. The only field written into a record is
// `device`, which the noise functions read back from it.
//
// Stateful models (a `func` that is a class) get one instance per noised
// output: the latency and dead-sensor models keep frames per environment, and
// one instance shared by two outputs would return one output's frames as the
// other's and advance its counters once per output instead of once per update.
#include <string>
#include <vector>

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::grainyeye {
namespace {

constexpr const char* kNotBuilt = "Noise sequence not built. Call build_noise_pipeline() first.";
constexpr const char* kChanged =
    "Noise sequence changed after it was built. Change the configuration's noise_pipeline and call "
    "build_noise_pipeline() again.";

Name n_cfg("cfg"), n_data("_data"), n_output("output"), n_noise_pipeline("noise_pipeline"), n_data_types("data_types"),
    n_data_histories("data_histories"), n_terms("_noise_terms"), n_built("_noise_built"), n_records("_noise_records"),
    n_buffers("output_history_buffers"), n_device("device"), n_func("func"), n_num_instances("num_instances"),
    n_all("_ALL_INDICES"), n_clone("clone"), n_items("items"), n_reset("reset"), n_append("append"),
    n_read("get_by_batch_ids"), n_shape("shape"), n_dtype("dtype"), n_to("to");

// `env_ids` checked against the camera's rows: None for every row, else an
// index tensor. A sequence given to `tensor[...]` would read as a multi-axis
// key, and a slice would select a view (the pipeline's terms may work in place
// on what the gather returns).
py::object checked_ids(py::handle self, py::handle env_ids) {
  return checked_env_ids(env_ids, get(self, n_device), py::len(get(self, n_all)));
}

// The same as an index tensor: every row is the camera's `_ALL_INDICES`.
py::object index_of(py::handle self, py::handle env_ids) {
  py::object rows = checked_ids(self, env_ids);
  return rows.is_none() ? get(self, n_all) : rows;
}

py::object outputs(py::handle self) { return get(get(self, n_data), n_output); }

// Whether the index tensor `rows` (from index_of) names every row in order: a gather of those rows is then
// a copy of the whole output and a scattered write of them a whole copy, with the same values.
bool every_row(py::handle self, py::handle rows) {
  static Name n_ndim("ndim");
  py::object all = get(self, n_all);
  if (rows.is(all)) return true;
  return is_tensor(rows) && get(rows, n_dtype).is(get(all, n_dtype)) && get(rows, n_ndim).cast<long>() == 1 &&
         count_of(rows) == count_of(all) && truthy(call(torch_equal, rows, all));
}

// The rows `rows` of `tensor` (a new tensor), and `tensor[rows] = values`, plain copies for every row. A
// copy would convert values of another type or device, which the indexed write refuses: those keep it.
py::object gather_rows(py::handle tensor, py::handle rows, bool every) {
  return every ? call_method(tensor, n_clone) : item(tensor, rows);
}
void write_rows(py::handle tensor, py::handle rows, py::handle values, bool every) {
  static Name n_copy_("copy_");
  if (every && is_tensor(values) && get(values, n_dtype).is(get(tensor, n_dtype)) &&
      equal(get(values, n_device), get(tensor, n_device))) {
    call_method(tensor, n_copy_, values);
  } else {
    set_item(tensor, rows, values);
  }
}

// The pipeline as built: its records and, per noised output, one term per
// record, both as tuples of the camera's own. What runs is always this; the
// public `noise_pipeline` list is checked against it, so a list changed after
// the build is refused instead of pairing one record with another's term.
struct Built {
  py::tuple records;
  py::dict terms;  // output key -> tuple of terms, one per record
};

Built built_pipeline(py::handle self) {
  py::object pipeline = getattr_or_none(self, n_noise_pipeline);
  if (pipeline.is_none()) runtime_error(kNotBuilt);
  py::object records = getattr_or_none(self, n_records);
  py::object terms = getattr_or_none(self, n_terms);
  if (!PyTuple_CheckExact(records.ptr()) || !PyDict_CheckExact(terms.ptr())) runtime_error(kNotBuilt);
  // A list of the same records, in order: anything else was changed after the build.
  bool same = PyList_CheckExact(pipeline.ptr()) && PyList_GET_SIZE(pipeline.ptr()) == PyTuple_GET_SIZE(records.ptr());
  for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(records.ptr()); ++i) {
    same = PyList_GET_ITEM(pipeline.ptr(), i) == PyTuple_GET_ITEM(records.ptr(), i);
  }
  if (!same) runtime_error(kChanged);
  return {py::reinterpret_borrow<py::tuple>(records), py::reinterpret_borrow<py::dict>(terms)};
}

// The terms of one output, as many as there are records.
py::tuple terms_of(const Built& built, py::handle key) {
  py::object terms = item(built.terms, key);
  if (!PyTuple_CheckExact(terms.ptr()) || PyTuple_GET_SIZE(terms.ptr()) != PyTuple_GET_SIZE(built.records.ptr())) {
    runtime_error(kChanged);
  }
  return py::reinterpret_borrow<py::tuple>(terms);
}

// Keys of the per-output term lists: the data types, or one anonymous list
// when the camera names none (direct calls of apply_noise_pipeline).
py::list term_keys(py::handle cfg) {
  py::list keys;  // a new list: the configuration's own is never extended
  for (py::handle name : get(cfg, n_data_types)) keys.append(name);
  if (keys.empty()) keys.append(py::none());
  return keys;
}

// x = copy of data, then every term in pipeline order; `fresh` says `data` is
// already a private copy (a row gather), so it is not copied again. Both
// tuples are held here and cannot change size while the terms run.
py::object run_terms(const py::tuple& records, const py::tuple& terms, py::object data, py::handle env_ids,
                     bool fresh) {
  py::object x = fresh ? std::move(data) : call_method(data, n_clone);
  const Py_ssize_t n = PyTuple_GET_SIZE(records.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    x = call(PyTuple_GET_ITEM(terms.ptr(), i), x, py::handle(PyTuple_GET_ITEM(records.ptr(), i)), env_ids);
  }
  return x;
}

// ---------------------------------------------------------------------------
// Noise pipeline
// ---------------------------------------------------------------------------

// The term of one pipeline entry for one output: the resolved function, or a
// model instance of this camera. A model is kept across rebuilds while its
// entry holds the same record with the same configured `func`; an entry is
// told by its record and by how often that record came earlier in the
// pipeline, so a record listed twice keeps two models.
py::object build_term(py::handle self, py::handle record, Py_ssize_t occurrence, py::handle func, py::handle key,
                      py::dict& previous, py::dict& kept) {
  if (!PyType_Check(func.ptr())) return py::reinterpret_borrow<py::object>(func);
  py::tuple slot = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(record.ptr())), py::int_(occurrence), key);
  py::object configured = get(record, n_func);
  if (contains(previous, slot)) {
    py::tuple entry = previous[slot];
    if (py::object(entry[0]).ptr() == record.ptr() && py::object(entry[1]).ptr() == configured.ptr()) {
      kept[slot] = entry;
      return entry[2];
    }
  }
  static KwNames kw{"num_envs", "device"};
  py::object model = call_kw(func, kw, record, get(self, n_num_instances), get(self, n_device));
  kept[slot] = py::make_tuple(record, configured, model);
  return model;
}

void build_noise_pipeline(py::handle self) {
  static Cached image_grainsetup("orvo_engine_isaacsim.sensors.grainyeye.noise", "ImageGrainsetup");
  static Cached string_to_callable("isaaclab.utils.string", "string_to_callable");
  py::object cfg = get(self, n_cfg);
  py::object device = get(self, n_device);
  py::list keys = term_keys(cfg);
  py::list pipeline;
  // A rebuild starts a new list, and nothing runs until it completes. The attributes come in this order
  // from the first build on: a snapshot's walk of the camera meets every model under `_noise_terms`
  // first, so the bookkeeping after it (keyed by record addresses) adds nothing to the captured state.
  set(self, n_noise_pipeline, pipeline);
  set(self, n_terms, py::dict());
  set(self, n_records, py::none());
  // Models of the last complete build; a build that fails keeps them for the next one.
  py::object previous_obj = getattr_or_none(self, n_built);
  py::dict previous =
      PyDict_CheckExact(previous_obj.ptr()) ? py::reinterpret_borrow<py::dict>(previous_obj) : py::dict();
  py::dict kept;
  std::vector<py::list> terms(keys.size());
  py::dict seen;  // record id -> entries of that record so far
  py::object entries = call_method(get(cfg, n_noise_pipeline), n_items);
  for (py::handle entry : entries) {
    auto [name, record] = unpack<2>(entry);
    if (!orvo::isinstance(record, image_grainsetup.get())) {
      value_error("Invalid noise configuration for " + str(name) + ": " + str(record));
    }
    set(record, n_device, device);
    py::object func = get(record, n_func);
    if (py::isinstance<py::str>(func)) func = call(string_to_callable, func);
    py::int_ id(reinterpret_cast<std::uintptr_t>(record.ptr()));
    Py_ssize_t occurrence = contains(seen, id) ? py::int_(seen[id]).cast<Py_ssize_t>() : 0;
    seen[id] = py::int_(occurrence + 1);
    for (size_t k = 0; k < keys.size(); ++k) {
      py::object key = keys[k];
      terms[k].append(build_term(self, record, occurrence, func, key, previous, kept));
    }
    pipeline.append(record);
  }
  py::dict by_key;
  for (size_t k = 0; k < keys.size(); ++k) by_key[keys[k]] = py::tuple(terms[k]);
  set(self, n_terms, by_key);
  set(self, n_records, py::tuple(pipeline));
  set(self, n_built, kept);
  Built built = built_pipeline(self);
  py::object out = outputs(self);
  py::object all = get(self, n_all);
  for (py::handle key : py::list(get(cfg, n_data_types))) {
    py::object noised = run_terms(built.records, terms_of(built, key), item(out, key), all, false);
    set_item(out, py::str(key) + py::str("_noised"), noised);
  }
}

py::object apply_noise_pipeline(py::handle self, py::object data, py::object env_ids, py::object data_type) {
  Built built = built_pipeline(self);
  // Refused before any term runs; every term gets the same checked rows.
  py::object rows = index_of(self, env_ids);
  py::object key = data_type;
  if (key.is_none()) {
    key = py::list(term_keys(get(self, n_cfg)))[0];
  } else if (!contains(built.terms, key)) {
    key_error("No noise pipeline for the output " + quoted(key) + ".");
  }
  return run_terms(built.records, terms_of(built, key), std::move(data), rows, false);
}

void apply_noise_pipeline_to_all_data_types(py::handle self, py::object env_ids) {
  Built built = built_pipeline(self);
  py::object out = outputs(self);
  py::object rows = index_of(self, env_ids);
  bool every = every_row(self, rows);
  for (py::handle key : py::list(get(get(self, n_cfg), n_data_types))) {
    // The row gather is already a private copy of the clean rows.
    py::object noised =
        run_terms(built.records, terms_of(built, key), gather_rows(item(out, key), rows, every), rows, true);
    write_rows(item(out, py::str(key) + py::str("_noised")), rows, noised, every);
  }
}

void reset_noise_pipeline(py::handle self, py::object env_ids) {
  Built built = built_pipeline(self);
  // Refused here, before any model is reset; the models get the checked ids (None for every row).
  py::object ids = checked_ids(self, env_ids);
  // The outputs are listed before any model runs: a model's reset cannot change what is iterated.
  py::tuple keys = steal(PySequence_Tuple(built.terms.ptr()));
  for (py::handle key : keys) {
    py::tuple terms = terms_of(built, key);
    for (py::handle term : terms) {
      py::object reset = get_if_present(term, n_reset);
      if (reset) call(reset, ids);
    }
  }
}

// ---------------------------------------------------------------------------
// Output histories
// ---------------------------------------------------------------------------

void build_history_buffers(py::handle self) {
  static Cached laggingring("orvo_engine_isaacsim.sensors.grainyeye.buffers", "Laggingring");
  py::object cfg = get(self, n_cfg);
  py::object device = get(self, n_device);
  py::object num = get(self, n_num_instances);
  py::dict buffers;
  set(self, n_buffers, buffers);
  py::object out = outputs(self);
  for (py::handle entry : call_method(get(cfg, n_data_histories), n_items)) {
    auto [name, length] = unpack<2>(entry);
    py::object ring = call(laggingring, length, num, device);
    buffers[name] = ring;
    py::object output = item(out, name);
    // The ring makes its storage at its first push; told now what it will hold, it can hold a snapshot
    // taken before that push to it.
    ring.attr("expect")(output);
    py::tuple shape(get(output, n_shape));
    py::list size;
    size.append(shape[0]);
    size.append(length);
    for (size_t i = 1; i < shape.size(); ++i) size.append(shape[i]);
    static KwNames kw{"device"};
    out[py::str(name) + py::str("_history")] = call_kw(torch_zeros, kw, py::tuple(size), device);
  }
}

void update_history_buffers(py::handle self, py::object env_ids) {
  py::object histories = get(get(self, n_cfg), n_data_histories);
  if (py::len(histories) == 0) return;
  py::object buffers = get(self, n_buffers);
  py::object out = outputs(self);
  py::object rows = index_of(self, env_ids);
  bool every = every_row(self, rows);
  for (py::handle name : histories) {
    py::object ring = item(buffers, name);
    // The ring copies what it is given, so every row is handed over as the output itself.
    py::object recorded = every ? item(out, name) : item(item(out, name), rows);
    call_method(ring, n_append, recorded, rows);
    py::object ordered = call_method(ring, n_read, rows);
    py::object target = item(out, py::str(name) + py::str("_history"));
    py::object dtype = get(target, n_dtype);
    if (!get(ordered, n_dtype).is(dtype)) ordered = call_method(ordered, n_to, dtype);
    write_rows(target, rows, ordered, every);
  }
}

void reset_history_buffers(py::handle self, py::object env_ids) {
  // Refused here, named as the camera's argument; the rings get the checked ids (None for every row).
  py::object ids = checked_ids(self, env_ids);
  py::object histories = get(get(self, n_cfg), n_data_histories);
  if (py::len(histories) == 0) return;
  py::object buffers = get(self, n_buffers);
  for (py::handle name : histories) call_method(item(buffers, name), n_reset, ids);
}

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

std::string table(py::handle pretty_table, const char* first, const char* second, py::handle mapping,
                  bool class_names) {
  py::object t = pretty_table();
  t.attr("field_names") = py::make_tuple(first, second);
  for (py::handle entry : mapping.attr("items")()) {
    auto [name, value] = unpack<2>(entry);
    t.attr("add_row")(
        py::make_tuple(name, class_names ? py::object(py::type::handle_of(value).attr("__name__")) : value));
  }
  return str(t.attr("get_string")());
}

std::string summary(const ClassRef& cls, py::handle self) {
  py::object pretty_table = import_from("prettytable", "PrettyTable");
  py::object cfg = get(self, n_cfg);
  std::string text = str(cls.super(self).attr("__str__")());
  text += "\n" + table(pretty_table, "Noise Name", "Noise Cfg Name", get(cfg, n_noise_pipeline), true);
  text += "\n" + table(pretty_table, "History Name", "History Length", get(cfg, n_data_histories), false);
  return text;
}

py::object make_mixin() {
  ClassBuilder b(module_name(), "GrainyeyeMixin", {});
  ClassRef cls = b.ref();
  b.doc(
      "Noisy-camera behaviour for a platform camera (put it first among the bases): an ordered noise\n"
      "pipeline publishing '<output>_noised' for every data type, and per-environment histories\n"
      "published as '<output>_history'. Stateful noise models get one instance per noised output.");
  b.method<"__str__(self) -> str">([cls](py::object self) { return summary(cls, self); },
                                   "The camera's own summary, then the noise pipeline and history tables.");
  b.method<"build_noise_pipeline(self)">(
      &build_noise_pipeline, "Check and build the configured noise terms, and publish every '<output>_noised'.");
  b.method<"apply_noise_pipeline(self, data, env_ids, *, data_type=None)">(
      &apply_noise_pipeline,
      "A copy of `data` passed through every noise term in order; `data_type` names whose model state is\n"
      "used (the first data type's when absent).");
  b.method<"apply_noise_pipeline_to_all_data_types(self, env_ids)">(
      &apply_noise_pipeline_to_all_data_types, "Rewrite the rows `env_ids` of every '<output>_noised' output.");
  b.method<"_check_env_ids(self, env_ids)">(
      [](py::object self, py::object env_ids) { return checked_ids(self, env_ids); },
      "Refuse environment ids that are not integers or name no camera instance, before a hook changes\n"
      "anything; return them checked: None for every instance, else an index tensor.");
  b.method<"reset_noise_pipeline(self, env_ids=None)">(
      &reset_noise_pipeline, "Reset every stateful noise model for `env_ids` (all when None).");
  b.method<"build_history_buffers(self)">(&build_history_buffers,
                                          "One ring and one zero '<output>_history' output per configured history.");
  b.method<"update_history_buffers(self, env_ids)">(
      &update_history_buffers, "Push the rows `env_ids` of every recorded output and republish their histories.");
  b.method<"reset_history_buffers(self, env_ids=None)">(
      &reset_history_buffers, "Restart the histories of `env_ids` (all when None) at their next update.");
  return b.build();
}

}  // namespace
}  // namespace orvo::grainyeye

ORVO_MODULE(grainyeye, m) {
  using namespace orvo;
  // Load-time imports: the history ring and the noise records.
  import_from("orvo_engine_isaacsim.sensors.grainyeye.buffers", "Laggingring");
  import_from("orvo_engine_isaacsim.sensors.grainyeye.noise", "ImageGrainsetup");
  m.attr("GrainyeyeMixin") = grainyeye::make_mixin();
  set_all(m, {"GrainyeyeMixin"});
}
