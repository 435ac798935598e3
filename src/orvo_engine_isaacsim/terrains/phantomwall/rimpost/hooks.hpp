// The fitting variants' hooks, bound onto their classes by the module, and
// the per-cluster fitting that the RANSAC variant and the ray-cast obstacle
// share.
#pragma once

#include <orvo/support.hpp>

namespace orvo::rimpost {

// Logical processors of the machine, 1 when it cannot tell.
py::ssize_t processor_count();

// Every group fitted by the module's `_fit_segments_for_group` in a pool of
// `workers` worker processes, one job per group, all submitted first; the
// segments of each job appended in the order the jobs finish.
py::list fit_groups(const py::list& groups, const py::dict& cfg_dict, py::ssize_t workers);

py::object greedy_process_edges(py::object self, py::object edge_coords);
py::object plucker_process_edges(py::object self, py::object edge_coords);
py::object ransac_process_edges(py::object self, py::object edge_coords);
py::object fit_segments_for_group(py::object grp, py::object cfg_dict);

}  // namespace orvo::rimpost
