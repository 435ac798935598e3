// Environment (and batch) indices handed in from Python, checked before they
// select rows.
//
// Torch truncates float indices when it converts them, takes a bool list as a
// mask, wraps negative indices from the end and indexes a tensor on one device
// with indices on another in ways that differ by device pair; every one of
// those would silently pick other rows than the caller meant, so all are
// refused here with one clear error, whichever module takes the ids.
#pragma once

#include "orvo/support.hpp"

namespace orvo {

// `ids` as rows of tensors with `count` rows on `device`:
// - None and slices come back as they are (all rows, or the slice's rows);
// - a tensor must hold integers, live on `device` and name rows in
//   0 … count - 1; it comes back unchanged;
// - any other sequence (a list, a tuple, a range, a NumPy array) must hold
//   integers (bools are refused) naming rows in 0 … count - 1; it becomes a
//   64-bit integer tensor on `device` (an empty sequence an empty one).
// `count` < 0 skips the upper bound (negative ids are refused regardless).
// `what` names the argument in the errors: TypeError for ids that are not
// integers, ValueError for a tensor on another device, IndexError for ids
// outside the rows.
py::object checked_env_ids(py::handle ids, py::handle device, Py_ssize_t count, const char* what = "env_ids");

// The same check, always giving an index tensor: None becomes every row
// (0 … count - 1) and a slice the rows it selects of them.
py::object env_index(py::handle ids, py::handle device, Py_ssize_t count, const char* what = "env_ids");

// Both with the row count as the Python integer an environment or buffer
// reports (its `num_envs`, a tensor's length).
py::object checked_env_ids(py::handle ids, py::handle device, py::handle count, const char* what = "env_ids");
py::object env_index(py::handle ids, py::handle device, py::handle count, const char* what = "env_ids");

// How many rows an id selection names: len() of a sequence, the first axis of
// a tensor. A 0-d tensor has no length: with `what` it is refused as "<what>
// must be a sequence of row indices or a 1-D index tensor.", without it by
// torch's own TypeError.
Py_ssize_t count_of(py::handle ids, const char* what = nullptr);

}  // namespace orvo
