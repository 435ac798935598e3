#include "orvo/tensor_checks.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "orvo/torch.hpp"

namespace orvo {
namespace {

// Named apart from the other files of this library, which build as one translation unit.
Name checks_is_meta("is_meta"), checks_is_nested("is_nested"), checks_layout("layout"), checks_type("type");

double host_memory() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : -1.0;
}

// Total memory of `device` in bytes, or -1 where no bound applies. An accelerator reports it through
// its own torch module (torch.<type>.get_device_properties, as torch.get_device_module finds it); a
// device type without one (such as "meta") is not bounded.
double device_memory(py::handle device) {
  static Name n_get_device_properties("get_device_properties"), n_total_memory("total_memory");
  py::object dev = torch_device(device);
  py::object type = get(dev, checks_type);
  if (text_is(type, "cpu")) return host_memory();
  py::object backend = getattr_or_none(import("torch"), str(type).c_str());
  py::object properties = backend.is_none() ? py::none() : getattr_or_none(backend, n_get_device_properties);
  if (properties.is_none()) return -1.0;
  return py::float_(get(call(properties, dev), n_total_memory)).cast<double>();
}

std::string bytes_text(double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

bool holds_data(py::handle tensor) {
  return !truthy(get(tensor, checks_is_meta)) && get(tensor, checks_layout).is(torch_strided.get()) &&
         !truthy(get(tensor, checks_is_nested));
}

void check_fits(const std::string& what, double bytes, py::handle device) {
  if (!(bytes > 0.0)) return;
  double memory = device_memory(device);
  if (memory < 0.0 || bytes <= memory) return;
  value_error(what + " needs " + bytes_text(bytes) + ", more than the " + bytes_text(memory) + " of memory of device " +
              quoted(str(torch_device(device))) + ".");
}

double size_of(py::handle value) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return -1.0;
  py::object n = steal(PyNumber_Index(value.ptr()));
  double v = PyLong_AsDouble(n.ptr());  // inf past the double range, which still compares as too large
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    v = HUGE_VAL;
  }
  return v < 0.0 ? -1.0 : v;
}

}  // namespace orvo
