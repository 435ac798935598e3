// Checks of tensors and sizes handed in from Python, made before anything is
// written or allocated.
#pragma once

#include <string>

#include "orvo/support.hpp"

namespace orvo {

// The tensor's values can be read and copied: a dense (strided, not nested)
// tensor on a device that holds data. A "meta" tensor has a shape and a dtype
// but no values, so it passes every shape test and fails only when it is
// copied; a sparse or nested one cannot be copied into a dense buffer.
bool holds_data(py::handle tensor);

// Refuses, with a ValueError that starts with `what`, a request for `bytes`
// bytes on `device` beyond the memory the device can hand out now: for the
// processor what the kernel estimates can be allocated without swapping
// (MemAvailable; the physical memory where the system gives no estimate), for
// an accelerator what its torch module reports free (mem_get_info) plus what
// torch's caching allocator holds unused (its total memory where the module
// has no mem_get_info). Such a request either fails deep in the allocator with
// a message naming no argument or, on a machine that overcommits, is granted
// and then kills the process while it is zero-filled. Devices that report no
// memory (such as "meta", which stores nothing) are not bounded.
void check_fits(const std::string& what, double bytes, py::handle device);

// `value` as a count for a size check: its integer value, or -1 when it is
// no whole number as integer_setting reads one (a bool of any kind and a float
// tensor among them) or is negative, so that the caller leaves the refusal to
// the tensor library, which names such values itself.
double size_of(py::handle value);

}  // namespace orvo
