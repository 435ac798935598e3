// Environment indices handed in from Python, checked before they select rows.
//
// Torch truncates float indices when it converts them and indexes a tensor on
// one device with indices on another in ways that differ by device pair, so
// both are refused here with one clear error instead.
#pragma once

#include "orvo/support.hpp"

namespace orvo {

// `env_ids` as rows of tensors on `device`: None and slices come back as they
// are; a tensor must hold integers and live on `device` (it comes back
// unchanged); any other sequence must hold integers and becomes a 64-bit
// integer tensor on `device`. Raises TypeError for non-integer indices and
// ValueError for a tensor on another device.
py::object checked_env_ids(py::handle env_ids, py::handle device);

}  // namespace orvo
