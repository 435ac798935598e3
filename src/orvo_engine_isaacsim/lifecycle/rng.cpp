// States of the process-wide random generators ("rng" entry): the interpreter's,
// NumPy's global, the tensor library's processor generator and every CUDA device.
#include <string>

#include "lifecycle.hpp"

namespace orvo::lifecycle {

namespace {

constexpr const char* kRngKeys[] = {"python", "numpy", "torch_cpu", "torch_cuda"};

// Looked up per call: capture and restore are rare, and tests may stand in for CUDA.
py::object cuda() { return import("torch.cuda"); }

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
py::list cuda_states(py::handle state) {
  py::object value = state[py::str("torch_cuda")];
  PyObject* listed = PySequence_List(value.ptr());
  if (listed == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(listed);
}

}  // namespace

py::dict capture_rng() {
  py::dict out;
  out["python"] = import("random").attr("getstate")();
  out["numpy"] = import("numpy.random").attr("get_state")();
  out["torch_cpu"] = import("torch.random").attr("get_rng_state")();
  py::object c = cuda();
  if (c.attr("is_available")().cast<bool>()) {
    out["torch_cuda"] = py::tuple(c.attr("get_rng_state_all")());
  } else {
    out["torch_cuda"] = py::tuple();  // the CUDA generators are not touched at all
  }
  return out;
}

void validate_rng(py::handle state) {
  if (!is_mapping(state)) malformed();
  py::list expected;
  for (const char* key : kRngKeys) expected.append(py::str(key));
  if (!same_key_set(state, expected)) malformed();
  py::list devices = cuda_states(state);
  // An empty list passes: it leaves every CUDA generator as it is.
  if (devices.size() > 0 &&
      static_cast<py::ssize_t>(devices.size()) != cuda().attr("device_count")().cast<py::ssize_t>()) {
    snapshot_error("Isaac CUDA RNG device count changed.");
  }
  // Every state is tried on a scratch generator of its kind, so a record that its library
  // would reject fails here, before the restore has written anything.
  // The scratch generators of the interpreter and of NumPy are made once (seeding a NumPy generator
  // costs more than the whole check); setting a state replaces all they hold, so reuse leaks nothing.
  static Lazy python_scratch([] { return import("random").attr("Random")(0); });
  static Lazy numpy_scratch([] { return import("numpy.random").attr("RandomState")(0); });
  py::object python_state = state[py::str("python")];
  check_state([&] { python_scratch.get().attr("setstate")(python_state); });
  py::object numpy_state = state[py::str("numpy")];
  check_state([&] { numpy_scratch.get().attr("set_state")(numpy_state); });
  py::object torch = import("torch");
  py::object cpu_state = state[py::str("torch_cpu")];
  check_state([&] { torch.attr("Generator")().attr("set_state")(cpu_state); });
  if (devices.size() > 0) {
    // The device count above matched, so CUDA is present; initialise it (as the library's own
    // state functions do) before making generators on its devices. Each scratch generator is a
    // new one on device i, never the default generator that the restore will set.
    cuda().attr("init")();
    for (size_t i = 0; i < devices.size(); ++i) {
      py::object device_state = devices[i];
      check_state([&] {
        py::object device = torch.attr("device")("cuda", py::int_(i));
        torch.attr("Generator")(py::arg("device") = device).attr("set_state")(device_state);
      });
    }
  }
}

void restore_rng(py::handle state) {
  validate_rng(state);
  import("random").attr("setstate")(state[py::str("python")]);
  import("numpy.random").attr("set_state")(state[py::str("numpy")]);
  import("torch.random").attr("set_rng_state")(state[py::str("torch_cpu")]);
  py::list devices = cuda_states(state);
  if (devices.size() > 0) cuda().attr("set_rng_state_all")(devices);  // all devices in one call
}

}  // namespace orvo::lifecycle
