// Stateful noise models: the identity base, the sensor-dead model and the
// latency model. A model is constructed once per camera and then called like
// a noise function with the batch of the environments being updated; its
// state is per environment and every update is batched over them.
#include <string>

#include "grainwork.hpp"
#include "orvo/env_ids.hpp"

namespace orvo::grainwork {
namespace {

// The model's environments named by `env_ids` as an index tensor on its device (all of them for None);
// ids that are not integers or name no environment are refused before any state changes.
py::object index_of(py::handle self, py::handle env_ids) {
  static Name n_device("device"), n_num_envs("num_envs");
  return env_index(env_ids, get(self, n_device), get(self, n_num_envs));
}

long rows_of(py::handle data) {
  static Name n_shape("shape");
  return py::tuple(get(data, n_shape))[0].cast<long>();
}

// ---------------------------------------------------------------------------
// ImageGrainwork
// ---------------------------------------------------------------------------

void base_init(py::handle self, py::object cfg, py::object num_envs, py::object device) {
  // index_of reads num_envs and device from the object, so a subclass must run this before it
  // handles environment ids.
  self.attr("cfg") = std::move(cfg);
  self.attr("num_envs") = std::move(num_envs);
  self.attr("device") = std::move(device);
}

py::object make_base() {
  ClassBuilder b(module_name(), "ImageGrainwork", {});
  b.doc(
      "Base of the stateful camera noise models: constructed once per camera with its record, the number of\n"
      "environments and the device, called like a noise function, reset per environment. By itself it\n"
      "changes nothing.");
  b.method<"__init__(self, cfg, num_envs=1, device='cpu')">(&base_init);
  b.method<"__call__(self, data, cfg, env_ids)">(
      [](py::object, py::object data, py::object, py::object) { return data; }, "Returns `data` itself.");
  b.method<"reset(self, env_ids=None)">([](py::object, py::object) {}, "Does nothing.");
  return b.build();
}

// ---------------------------------------------------------------------------
// SensorDeadGrainwork
// ---------------------------------------------------------------------------

bool is_int(py::handle obj) { return PyLong_Check(obj.ptr()); }

// The state starts with zero remaining dead calls, which means alive, and without stored frames:
// their shape and dtype are known only at the first call.
void dead_init(const ClassRef& cls, py::handle self, py::object cfg, py::object num_envs, py::object device) {
  cls.super(self).attr("__init__")(cfg, num_envs, device);
  self.attr("_data_buffer") = py::none();
  // No dtype is given, so the counters take torch's default floating type; dead_call converts
  // drawn lengths to it.
  self.attr("_remain_dead_frames") = torch_zeros(py::make_tuple(num_envs), py::arg("device") = device);
  py::object frames = cfg.attr("dead_frames");
  // A plain integer stays a number and needs no draw; a list becomes a tensor on the device, so
  // one indexing step can pick a length per row.
  self.attr("_dead_frames_options") =
      is_int(frames) ? frames : torch_tensor(frames, py::arg("dtype") = torch_int64.get(), py::arg("device") = device);
}

// Called at every camera update: attribute names, tensor methods and keyword tuples are cached.
py::object dead_call(py::object self, py::object data, py::object, py::object env_ids) {
  static Name n_device("device"), n_cfg("cfg"), n_store("_data_buffer"), n_remain("_remain_dead_frames"),
      n_options("_dead_frames_options"), n_probability("dead_probability"), n_frames("dead_frames"), n_le("le"),
      n_lt("lt"), n_and_("logical_and_"), n_sub("sub"), n_clamp_min_("clamp_min_"), n_to("to"), n_dtype("dtype"),
      n_shape("shape"), n_num_envs("num_envs");
  static KwNames kw_dtype_device{"dtype", "device"};
  static KwNames kw_device{"device"};
  py::object device = get(self, n_device);
  py::object cfg = get(self, n_cfg);
  // Row i of data belongs to environment ids[i]; the rest of the method relies on this pairing.
  py::object ids = index_of(self, env_ids);
  py::object n = py::int_(count_of(ids));
  py::object store = get(self, n_store);
  // Sized for the whole set of environments, not for this batch, since later calls may name
  // others. It starts at zero, so an environment that goes dead before its first good frame
  // repeats zeros.
  if (store.is_none()) {
    py::list shape;
    shape.append(get(self, n_num_envs));
    py::tuple frame = get(data, n_shape);
    for (size_t i = 1; i < frame.size(); ++i) shape.append(frame[i]);
    store = call_kw(torch_zeros, kw_dtype_device, py::tuple(shape), get(data, n_dtype), get(data, n_device));
    set(self, n_store, store);
  }
  py::object remain = get(self, n_remain);
  // Indexing with a tensor copies, so the new counts have to be written back to remain further
  // down.
  py::object current = item(remain, ids);
  py::object zero = py::int_(0);
  py::object free = call_method(current, n_le, zero);
  // Drawn for every row at every call, also for rows that cannot start a period.
  py::object draw = call_kw(torch_rand, kw_device, n, device);
  // Rows already in a dead period are masked out, so a period is neither restarted nor extended.
  py::object starts = call_method(call_method(draw, n_lt, get(cfg, n_probability)), n_and_, free);
  py::object frames = get(cfg, n_frames);
  py::object lengths = frames;
  if (!is_int(frames)) {
    py::object options = get(self, n_options);
    // Options are picked uniformly by position, so a length listed twice is twice as likely.
    py::object pick = call_kw(torch_randint, kw_device, zero, py::int_(count_of(options)), py::make_tuple(n), device);
    lengths = call_method(item(options, pick), n_to, get(current, n_dtype));
  }
  // Starting rows load their length and the others count down, held at 0. With dead_frames 3, a
  // row reads 3, 2, 1 and then 0: three repeated frames, then a live one. The call that reaches 0
  // began at 1, so the row was not free and cannot start a new period in it.
  py::object next =
      call_method(call(torch_where, starts, lengths, call_method(current, n_sub, py::int_(1))), n_clamp_min_, zero);
  set_item(remain, ids, next);
  py::object live = call_method(next, n_le, zero);
  // Live rows overwrite their stored frame and dead rows leave theirs, so the single read below
  // yields the current frame for the former and the last good one for the latter. Liveness must
  // come from the new counts: with the old ones, the first frame of a dead period would be stored
  // and shown.
  set_item(store, item(ids, live), item(data, live));
  return item(store, ids);
}

// A count of 0 makes an environment alive. Its stored frame is zeroed too, so a period starting at
// the very next call repeats zeros instead of a frame from before the reset.
void dead_reset(py::handle self, py::handle env_ids) {
  py::object rows = env_ids.is_none() ? py::reinterpret_borrow<py::object>(full_slice()) : index_of(self, env_ids);
  py::object(self.attr("_remain_dead_frames"))[rows] = 0;
  py::object store = self.attr("_data_buffer");
  // The buffer sits on the device of the incoming data, which may differ from the model's, so the
  // index is moved to it. Before the first call there is no buffer to clear.
  if (!store.is_none()) store[env_ids.is_none() ? rows : rows.attr("to")(store.attr("device"))] = 0;
}

py::object make_dead(py::handle base) {
  ClassBuilder b(module_name(), "SensorDeadGrainwork", {py::reinterpret_borrow<py::object>(base)});
  // Taken before the class is built, so that __init__ can name its own class for the super call.
  ClassRef cls = b.ref();
  b.doc(
      "Sensor-dead model: an environment's camera may go dead at random for a number of calls, during which\n"
      "its output repeats the last good frame passed on for it.");
  b.method<"__init__(self, cfg, num_envs, device)">(
      [cls](py::object self, py::object cfg, py::object num_envs, py::object device) {
        dead_init(cls, self, std::move(cfg), std::move(num_envs), std::move(device));
      });
  b.method<"__call__(self, data, cfg, env_ids)">(
      &dead_call, "Per row, the current frame while alive, else the last good frame; a new tensor.");
  b.method<"reset(self, env_ids=None)">(
      &dead_reset, "Make the environments alive (all when absent) and forget their last good frames.");
  return b.build();
}

// ---------------------------------------------------------------------------
// LatencyGrainwork
// ---------------------------------------------------------------------------

[[noreturn]] void latency_error(const std::string& m) { runtime_error(m); }

// Delays must lie between 0 and history_length, both included: with a history of 5, delays 0 and 5
// pass and 6 does not. An unknown distribution passes here and is refused by resample_delays,
// which the constructor runs last.
void validate_latency(py::handle cfg) {
  py::object history = cfg.attr("history_length");
  py::object dist = cfg.attr("latency_distribution");
  auto is = [&](const char* name) { return text_is(dist, name); };
  if (is("choice")) {
    py::list choices(cfg.attr("latency_choices"));
    if (choices.empty()) latency_error("Latency choices [] are empty; the choice distribution needs a delay.");
    if (builtin("max")(choices) > history) {
      latency_error("Latency choices " + str(cfg.attr("latency_choices")) + " exceed the history length " +
                    str(history) + ".");
    }
    // A negative delay would be served by the ring as a wrapped slot, i.e. the longest delay.
    if (builtin("min")(choices) < py::int_(0)) {
      latency_error("Latency choices " + str(cfg.attr("latency_choices")) + " must not be negative.");
    }
    py::object weights = cfg.attr("latency_choices_probabilities");
    // A drawn weight position is used as an index into the choices, so the two lists must have
    // equal length. Absent weights mean a uniform pick.
    if (!weights.is_none() && py::len(weights) != choices.size()) {
      latency_error("Latency choices probabilities " + str(weights) + " do not match the latency choices " +
                    str(cfg.attr("latency_choices")) + ".");
    }
  } else if (is("constant")) {
    py::object steps = cfg.attr("latency_steps");
    if (steps > history) {
      latency_error("Latency steps " + str(steps) + " exceed the history length " + str(history) + ".");
    }
    if (steps < py::int_(0)) latency_error("Latency steps " + str(steps) + " must not be negative.");
  } else if (is("uniform") || is("normal")) {
    // Uniform delays are drawn from this range and normal ones are clamped to it, so one check
    // covers both. Equal ends are accepted and fix the delay.
    py::object range = cfg.attr("latency_range");
    py::object lo = range[py::int_(0)];
    py::object hi = range[py::int_(1)];
    if (hi > history || lo < py::int_(0) || lo > hi) {
      latency_error("Latency range " + str(range) + " is invalid.");
    }
  }
}

// The order matters: the base constructor sets what index_of needs, validation runs before the
// delay buffer is made, and the first delay draw comes last because it writes into that buffer.
void latency_init(const ClassRef& cls, py::handle lagqueue, py::handle self, py::object cfg, py::object num_envs,
                  py::object device) {
  cls.super(self).attr("__init__")(cfg, num_envs, device);
  validate_latency(cfg);
  self.attr("delay_buffer") = lagqueue(cfg.attr("history_length"), num_envs, device);
  self.attr("cfg") = cfg;
  self.attr("num_envs") = num_envs;
  // Called twice so that the two counters are separate tensors; with one shared tensor their
  // difference would stay 0 and no interval could elapse.
  auto counter = [&] {
    return torch_zeros(py::make_tuple(num_envs), py::arg("dtype") = torch_int32.get(), py::arg("device") = device);
  };
  self.attr("env_step_counters") = counter();
  self.attr("last_resample_steps") = counter();
  // The interval tensor exists only in this mode; should_resample and latency_reset test the mode
  // before touching it.
  if (text_is(cfg.attr("sample_frequency"), "every_n_steps")) {
    self.attr("resample_intervals") = self.attr("_generate_resample_intervals")();
  }
  // Both drawing steps are looked up on the object, so overrides in a subclass take effect during
  // construction too.
  self.attr("_resample_delays")(torch_arange(num_envs, py::arg("device") = device));
}

// The latency model's state and settings read at every call.
Name n_cfg("cfg"), n_device("device"), n_counters("env_step_counters"), n_last("last_resample_steps"),
    n_intervals("resample_intervals"), n_frequency("sample_frequency"), n_probability("sample_probability"),
    n_should("_should_resample"), n_resample("_resample_delays"), n_delay_buffer("delay_buffer"), n_compute("compute"),
    n_add("add"), n_any("any"), n_sub("sub"), n_ge("ge"), n_lt("lt");

py::object latency_call(py::handle self, py::object data, py::handle, py::object env_ids) {
  static KwNames kw_batch_ids{"batch_ids"};
  env_ids = index_of(self, env_ids);
  long n = count_of(env_ids);
  long rows = rows_of(data);
  // Checked before the counters move, so a refused batch leaves the model's state as it was.
  if (rows != n) {
    runtime_error("Data batch shape " + std::to_string(rows) + " does not match the number of environments " +
                  std::to_string(n) + ".");
  }
  py::object counters = get(self, n_counters);
  // The counters run on an environment's own calls, so those outside the batch stand still. They
  // are raised before the redraw test: with an interval of 3, counts 1 and 2 keep the delay and
  // the third call redraws it.
  set_item(counters, env_ids, call_method(item(counters, env_ids), n_add, py::int_(1)));
  py::object redraw = call_method(self, n_should, env_ids);
  if (truthy(call_method(redraw, n_any))) {
    py::object chosen = item(env_ids, redraw);
    // The new delay is installed before compute runs, so it already governs this call's frame. The
    // current count then becomes the start of the next interval.
    call_method(self, n_resample, chosen);
    set_item(get(self, n_last), chosen, item(counters, chosen));
  }
  // The delay line takes the index tensor as it is: no round trip through a host list.
  return call_method_kw(get(self, n_delay_buffer), n_compute, kw_batch_ids, data, env_ids);
}

py::object generate_intervals(py::handle self, py::handle env_ids) {
  py::object cfg = self.attr("cfg");
  py::object n = py::int_(count_of(index_of(self, env_ids)));
  py::object offset = cfg.attr("sample_frequency_steps_offset");
  // randint excludes its upper end, so the added 1 makes the offsets symmetric, from -offset to
  // offset. With 10 steps and an offset of 3, intervals run from 7 to 13.
  py::object offsets =
      torch_randint(-offset, offset + py::int_(1), py::make_tuple(n), py::arg("device") = self.attr("device"));
  // Sums below 1 are raised to 1: 2 steps with an offset of 3 span -1 to 5 before the clamp, so 1
  // comes up in three of seven cases.
  return offsets.attr("__radd__")(cfg.attr("sample_frequency_steps")).attr("clamp_min")(1);
}

// Gives one boolean per id, in the order of env_ids, which latency_call uses as a mask over those
// same ids.
py::object should_resample(py::handle self, py::handle env_ids) {
  static KwNames kw_device{"device"};
  static KwNames kw_dtype_device{"dtype", "device"};
  py::object cfg = get(self, n_cfg);
  py::object device = get(self, n_device);
  py::object mode = get(cfg, n_frequency);
  py::object ids = index_of(self, env_ids);
  py::object n = py::int_(count_of(ids));
  if (text_is(mode, "every_n_steps")) {
    py::object since = call_method(item(get(self, n_counters), ids), n_sub, item(get(self, n_last), ids));
    return call_method(since, n_ge, item(get(self, n_intervals), ids));
  }
  if (text_is(mode, "random_with_probability")) {
    // Each environment gets its own draw from [0, 1), so redraws are independent; probability 0
    // never redraws and 1 does so on each call.
    return call_method(call_kw(torch_rand, kw_device, n, device), n_lt, get(cfg, n_probability));
  }
  // Any other frequency setting yields False throughout, so a delay then lasts from construction
  // or reset until the next reset.
  return call_kw(torch_zeros, kw_dtype_device, n, torch_bool, device);
}

// Delays are drawn for the listed environments and handed over in the order of ids, so delays[i]
// belongs to ids[i].
void resample_delays(py::handle self, py::handle env_ids) {
  py::object cfg = self.attr("cfg");
  py::object device = self.attr("device");
  py::object ids = index_of(self, env_ids);
  long n = count_of(ids);
  // An empty list draws nothing and leaves the delay buffer untouched.
  if (n == 0) return;
  py::object dist = cfg.attr("latency_distribution");
  auto is = [&](const char* name) { return text_is(dist, name); };
  py::object shape = py::make_tuple(n);
  py::object delays;
  if (is("uniform")) {
    py::object range = cfg.attr("latency_range");
    // The added 1 includes the upper end: range (1, 4) can give 4.
    delays = torch_randint(range[py::int_(0)], py::object(range[py::int_(1)]) + py::int_(1), shape,
                           py::arg("dtype") = torch_int32.get(), py::arg("device") = device);
  } else if (is("normal")) {
    py::object range = cfg.attr("latency_range");
    py::object mean_std = cfg.attr("latency_mean_std");
    // Rounding comes before the integer cast, which would cut 2.6 to 2 instead of giving 3.
    // Clamping last gathers the tails at the ends: for range (0, 4), a draw of 4.7 rounds to 5 and
    // becomes 4.
    delays = torch_normal(py::float_(mean_std[py::int_(0)]), py::float_(mean_std[py::int_(1)]), shape,
                          py::arg("device") = device)
                 .attr("round")()
                 .attr("to")(torch_int32.get())
                 .attr("clamp")(range[py::int_(0)], range[py::int_(1)]);
  } else if (is("choice")) {
    py::object choices =
        torch_tensor(cfg.attr("latency_choices"), py::arg("dtype") = torch_int32.get(), py::arg("device") = device);
    py::object weights = cfg.attr("latency_choices_probabilities");
    py::object pick;
    if (weights.is_none()) {
      pick = torch_randint(0, count_of(choices), shape, py::arg("device") = device);
    } else {
      // Weights are relative: 1 and 3 give chances of 25 and 75 percent. Replacement lets
      // environments share a choice; without it, n could not exceed the number of choices.
      pick =
          torch_multinomial(torch_tensor(weights, py::arg("dtype") = torch_float32.get(), py::arg("device") = device),
                            n, py::arg("replacement") = true);
    }
    // pick holds positions, not delays; this lookup turns them into steps.
    delays = choices[pick];
  } else if (is("constant")) {
    // Nothing is random here, so a scheduled redraw installs the same delay again.
    delays =
        torch_full(shape, cfg.attr("latency_steps"), py::arg("dtype") = torch_int32.get(), py::arg("device") = device);
  } else {
    // Already reached during construction when there is at least one environment, since
    // latency_init makes the first draw.
    runtime_error("Latency distribution " + quoted(dist) +
                  " is unknown; expected 'constant', 'uniform', 'normal' or 'choice'.");
  }
  self.attr("delay_buffer").attr("set_time_lag")(delays, ids);
}

void latency_reset(py::handle self, py::object env_ids) {
  py::object ids = index_of(self, env_ids);
  // Both counters go to 0 together, so the time since the last redraw starts at 0. Clearing only
  // this one could make it negative and hold back the next redraw.
  py::object(self.attr("env_step_counters"))[ids] = 0;
  py::object(self.attr("last_resample_steps"))[ids] = 0;
  if (text_is(self.attr("cfg").attr("sample_frequency"), "every_n_steps")) {
    // The ids are passed on so that the method returns as many intervals as there are rows to
    // fill.
    py::object(self.attr("resample_intervals"))[ids] = self.attr("_generate_resample_intervals")(ids);
  }
  self.attr("delay_buffer").attr("reset")(ids);
  // Drawn after the buffer is reset, so the delay installed here is the one in force at the next
  // call.
  self.attr("_resample_delays")(ids);
}

py::object make_latency(py::handle base) {
  // Imported once, when the class is made, and captured by the constructor, so the instances share
  // one Lagqueue type.
  py::object lagqueue = import_from("orvo_engine_isaacsim.sensors.grainyeye.buffers", "Lagqueue");
  ClassBuilder b(module_name(), "LatencyGrainwork", {py::reinterpret_borrow<py::object>(base)});
  ClassRef cls = b.ref();
  b.doc(
      "Latency model: each environment's frames arrive a whole number of its own calls late; delays are drawn\n"
      "at construction and reset and redrawn on the configured schedule.");
  b.method<"__init__(self, cfg, num_envs, device)">(
      [cls, lagqueue](py::object self, py::object cfg, py::object num_envs, py::object device) {
        latency_init(cls, lagqueue, self, std::move(cfg), std::move(num_envs), std::move(device));
      });
  b.method<"__call__(self, data, cfg, env_ids)">(&latency_call, "Each row's delayed frame, a new tensor.");
  b.method<"_generate_resample_intervals(self, env_ids=None)">(
      &generate_intervals, "Fresh redraw intervals, one per listed environment (all when absent), at least 1.");
  b.method<"_should_resample(self, env_ids)">(&should_resample,
                                              "Whether each listed environment redraws its delay now.");
  b.method<"_resample_delays(self, env_ids)">(&resample_delays, "Draw and install one delay per listed environment.");
  b.method<"reset(self, env_ids=None)">(
      &latency_reset, "Restart the environments (all when absent): counters, interval, frames and a fresh delay.");
  return b.build();
}

}  // namespace

void add_models(py::module_& m) {
  // The base comes first because both other classes derive from this very object.
  py::object base = make_base();
  m.attr("ImageGrainwork") = base;
  m.attr("SensorDeadGrainwork") = make_dead(base);
  m.attr("LatencyGrainwork") = make_latency(base);
}

}  // namespace orvo::grainwork
