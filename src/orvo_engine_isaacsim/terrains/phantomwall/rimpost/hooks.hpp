// The fitting variants' hooks, bound onto their classes by the module, and
// the per-cluster fitting that the RANSAC variant and the ray-cast obstacle
// share.
#pragma once

#include <cstdint>

#include <orvo/support.hpp>

namespace orvo::rimpost {

// The three settings of the per-cluster fitting, looked up in the mapping in
// the order max_iter, point_distance_threshold, min_points (a KeyError names
// the first one missing) and read as Python compares them; settings that fit
// nothing (max_iter below 1, a threshold not above 0, a NaN min_points) are
// refused.
struct FitSettings {
  std::int64_t max_iters;
  double thresh;
  std::int64_t min_points;
};
FitSettings fit_settings(py::handle cfg_dict);

// Refuses, with what to do, to build a pooled obstacle in a worker process
// that runs the program's main module as it starts: the script lacks its
// `if __name__ == "__main__":` guard, and its top level would start pools in
// every worker.
void refuse_while_worker_starts();

// Run in a starting fitting worker as it reads its preparation data, with the
// duplicate of its call's lifeline: the worker ends at once (exit code 0) when
// the lifeline reports its end, now or later (a thread of its own watches it).
void watch_fitting_lifeline(py::object duplicate);

// Logical processors of the machine, 1 when it cannot tell.
py::ssize_t processor_count();

// Every group fitted by the module's `_fit_segments_for_group` in a pool of
// `workers` worker processes, one job per group, all submitted first; the
// segments of each job appended in the order the jobs finish. A job's error
// is raised again once the pool has ended; a worker that ends fails the call
// at once with BrokenProcessPool, saying what ended it. An interrupt cancels
// the jobs not started and stops the workers, and is raised again at once.
py::list fit_groups(const py::list& groups, const py::dict& cfg_dict, py::ssize_t workers);

py::object greedy_process_edges(py::object self, py::object edge_coords);
py::object plucker_process_edges(py::object self, py::object edge_coords);
py::object ransac_process_edges(py::object self, py::object edge_coords);
py::object fit_segments_for_group(py::object grp, py::object cfg_dict);

}  // namespace orvo::rimpost
