// States of the process-wide random generators ("rng" entry): the interpreter's,
// NumPy's global, the tensor library's processor generator and every CUDA device.
#include <string>

#include "lifecycle.hpp"

namespace orvo::lifecycle {

namespace {

constexpr const char* kRngKeys[] = {"python", "numpy", "torch_cpu", "torch_cuda"};
Name n_python("python"), n_numpy("numpy"), n_torch_cpu("torch_cpu"), n_torch_cuda("torch_cuda");

// The libraries' modules, kept; their functions are looked up per call (tests stand in for them, and
// for CUDA).
Lazy random_module([] { return import("random"); });
Lazy numpy_random([] { return import("numpy.random"); });
Lazy torch_module([] { return import("torch"); });
Lazy torch_random([] { return import("torch.random"); });
Lazy torch_cuda([] { return import("torch.cuda"); });

[[noreturn]] void malformed() { snapshot_error("Isaac RNG snapshot is malformed."); }

// Applies `apply` to a scratch generator; any error the library raises means the
// state could not be restored either, so it is reported before the first write.
template <typename F>
void check_state(F&& apply) {
  try {
    apply();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    snapshot_error_from("Isaac RNG snapshot is malformed.", e);
  }
}

// The recorded CUDA states as a list; a value that cannot be iterated raises the
// iteration's own error.
py::list cuda_states(py::handle state) { return steal(PySequence_List(item(state, n_torch_cuda).ptr())); }

}  // namespace

py::dict capture_rng() {
  static Name n_getstate("getstate"), n_get_state("get_state"), n_get_rng_state("get_rng_state"),
      n_is_available("is_available"), n_get_rng_state_all("get_rng_state_all");
  py::dict out;
  set_item(out, n_python, call_method(random_module, n_getstate));
  set_item(out, n_numpy, call_method(numpy_random, n_get_state));
  set_item(out, n_torch_cpu, call_method(torch_random, n_get_rng_state));
  if (truthy(call_method(torch_cuda, n_is_available))) {
    set_item(out, n_torch_cuda, steal(PySequence_Tuple(call_method(torch_cuda, n_get_rng_state_all).ptr())));
  } else {
    set_item(out, n_torch_cuda, py::tuple());  // the CUDA generators are not touched at all
  }
  return out;
}

void validate_rng(py::handle state) {
  static Lazy expected([] { return interned_names(kRngKeys); });
  static Name n_device_count("device_count"), n_setstate("setstate"), n_set_state("set_state"), n_init("init"),
      n_generator("Generator"), n_device("device");
  static KwNames kw_device{"device"};
  if (!is_mapping(state)) malformed();
  if (!same_key_set(state, expected)) malformed();
  py::list devices = cuda_states(state);
  // An empty list passes: it leaves every CUDA generator as it is.
  if (devices.size() > 0 &&
      static_cast<py::ssize_t>(devices.size()) != call_method(torch_cuda, n_device_count).cast<py::ssize_t>()) {
    snapshot_error("Isaac CUDA RNG device count changed.");
  }
  // Every state is tried on a scratch generator of its kind, so a record that its library
  // would reject fails here, before the restore has written anything.
  // The scratch generators are made once (seeding a NumPy generator costs more than the whole
  // check); setting a state replaces all they hold, so reuse leaks nothing.
  static Lazy python_scratch([] { return import("random").attr("Random")(0); });
  static Lazy numpy_scratch([] { return import("numpy.random").attr("RandomState")(0); });
  static Lazy torch_scratch([] { return import("torch").attr("Generator")(); });
  py::object python_state = item(state, n_python);
  check_state([&] { call_method(python_scratch, n_setstate, python_state); });
  py::object numpy_state = item(state, n_numpy);
  check_state([&] { call_method(numpy_scratch, n_set_state, numpy_state); });
  py::object cpu_state = item(state, n_torch_cpu);
  check_state([&] { call_method(torch_scratch, n_set_state, cpu_state); });
  if (devices.size() > 0) {
    // The device count above matched, so CUDA is present; initialise it (as the library's own
    // state functions do) before making generators on its devices. Each scratch generator is a
    // new one on device i, never the default generator that the restore will set.
    call_method(torch_cuda, n_init);
    for (size_t i = 0; i < devices.size(); ++i) {
      py::object device_state = devices[i];
      check_state([&] {
        py::object device = call(get(torch_module, n_device), py::str("cuda"), py::int_(i));
        call_method(call_kw(get(torch_module, n_generator), kw_device, device), n_set_state, device_state);
      });
    }
  }
}

void restore_rng(py::handle state) {
  static Name n_setstate("setstate"), n_set_state("set_state"), n_set_rng_state("set_rng_state"),
      n_set_rng_state_all("set_rng_state_all");
  validate_rng(state);
  call_method(random_module, n_setstate, item(state, n_python));
  call_method(numpy_random, n_set_state, item(state, n_numpy));
  call_method(torch_random, n_set_rng_state, item(state, n_torch_cpu));
  py::list devices = cuda_states(state);
  if (devices.size() > 0) call_method(torch_cuda, n_set_rng_state_all, devices);  // all devices in one call
}

}  // namespace orvo::lifecycle
