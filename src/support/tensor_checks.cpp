#include "orvo/tensor_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "orvo/settings.hpp"
#include "orvo/torch.hpp"

namespace orvo {
namespace {

// Named apart from the other files of this library, which build as one translation unit.
Name checks_is_meta("is_meta"), checks_is_nested("is_nested"), checks_layout("layout"), checks_type("type");

// Memory the processor can still hand out now, in bytes: the kernel's estimate of what can be allocated
// without swapping ("MemAvailable" in /proc/meminfo: free memory plus the caches it can drop). Where the
// system gives no such estimate, the machine's physical memory.
double host_memory() {
  if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, meminfo) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(meminfo);
    if (found) return static_cast<double>(kib) * 1024.0;
  }
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : -1.0;
}

// Memory `device` can still hand out now, in bytes, or -1 where no bound applies. An accelerator reports
// it through its own torch module (torch.<type>, as torch.get_device_module finds it): what `mem_get_info`
// gives free, plus what torch's caching allocator holds unused (`memory_reserved` - `memory_allocated`),
// which the allocator hands out first; a module without `mem_get_info` bounds by the total memory of
// `get_device_properties`. A device type without either (such as "meta") is not bounded.
double device_memory(py::handle device) {
  static Name n_get_device_properties("get_device_properties"), n_total_memory("total_memory"),
      n_mem_get_info("mem_get_info"), n_memory_reserved("memory_reserved"), n_memory_allocated("memory_allocated");
  py::object dev = torch_device(device);
  py::object type = get(dev, checks_type);
  if (text_is(type, "cpu")) return host_memory();
  py::object backend = getattr_or_none(import("torch"), str(type).c_str());
  if (backend.is_none()) return -1.0;
  py::object mem_get_info = getattr_or_none(backend, n_mem_get_info);
  if (!mem_get_info.is_none()) {
    double bytes = as_double(unpack<2>(call(mem_get_info, dev))[0]);  // (free, total)
    py::object reserved = getattr_or_none(backend, n_memory_reserved);
    py::object allocated = getattr_or_none(backend, n_memory_allocated);
    if (!reserved.is_none() && !allocated.is_none())
      bytes += std::max(0.0, as_double(call(reserved, dev)) - as_double(call(allocated, dev)));
    return bytes;
  }
  py::object properties = getattr_or_none(backend, n_get_device_properties);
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
              quoted(str(torch_device(device))) + " available now.");
}

double size_of(py::handle value) {
  py::object n = integer_setting(value);
  if (!n) return -1.0;
  double v = PyLong_AsDouble(n.ptr());  // inf past the double range, which still compares as too large
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    v = HUGE_VAL;
  }
  return v < 0.0 ? -1.0 : v;
}

}  // namespace orvo
