// Environment (and batch) indices handed in from Python, checked before they
// select rows.
//
// Torch truncates float indices when it converts them, takes a bool list as a
// mask, wraps negative indices from the end, reads a tuple as one index per
// dimension and indexes a tensor on one device with indices on another in ways
// that differ by device pair; every one of those would silently pick other
// rows than the caller meant, so all are refused here with one clear error,
// whichever module takes the ids. An entry point indexes only with what the
// check returns, never with the caller's object: a generator would be used up,
// a tuple or a list of NumPy bytes read another way.
#pragma once

#include "orvo/support.hpp"

namespace orvo {

// `ids` as rows of tensors with `count` rows on `device`:
// - None and the full slice (every row) come back as None;
// - any other slice becomes a 64-bit integer tensor of the rows it selects, in
//   its order (as slicing the list of all rows would select them, whatever
//   its step);
// - a tensor must be a 1-D tensor of int32 or int64 on `device` naming rows
//   in 0 … count - 1; it comes back unchanged;
// - a sequence (a list, a tuple, a range, a 1-D NumPy array, another
//   collections.abc.Sequence but text and bytes) must hold Python integers
//   (not bools) or NumPy integers naming rows in 0 … count - 1; it becomes a
//   64-bit integer tensor on `device` (an empty sequence an empty one); a
//   range is checked from its start, step and last id, never listed first.
// Anything else (0-d and multi-dimensional tensors and arrays, other element
// types, sparse, quantized and nested tensors, sets, generators, dicts,
// bytes, text, a slice of step 0) is refused whole, before any id is read.
// `count` < 0 skips the upper bound (negative ids are refused regardless) and
// refuses slices other than the full one (their rows are not known).
// `what` names the argument in the errors: TypeError "<what> must be None, a
// slice, a sequence of integers or a 1-D tensor of int32 or int64, got ..." for
// a form that names no rows, TypeError "<what> must be integer environment
// indices, got ..." for ids that are not integers (floats, bools, byte masks,
// a tensor inside a list), ValueError for a tensor on another device,
// IndexError for ids outside the rows (a huge one named by its length in
// digits).
py::object checked_env_ids(py::handle ids, py::handle device, Py_ssize_t count, const char* what = "env_ids");

// The same check, always giving an index tensor: None and the full slice
// become every row (0 … count - 1).
py::object env_index(py::handle ids, py::handle device, Py_ssize_t count, const char* what = "env_ids");

// Both with the row count as the Python integer an environment or buffer
// reports (its `num_envs`, a tensor's length).
py::object checked_env_ids(py::handle ids, py::handle device, py::handle count, const char* what = "env_ids");
py::object env_index(py::handle ids, py::handle device, py::handle count, const char* what = "env_ids");

// How many rows an id selection names: len() of a sequence, the first axis of
// a tensor (a 0-d tensor has no length: torch's own TypeError).
Py_ssize_t count_of(py::handle ids);

}  // namespace orvo
