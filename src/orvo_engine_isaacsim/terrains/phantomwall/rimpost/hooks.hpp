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
// nothing or everything (max_iter below 1, a threshold not above 0 or
// infinite, a min_points that is NaN or infinite) are refused. A min_points
// of 0 or less keeps its meaning: cycles go on while points remain.
struct FitSettings {
  std::int64_t max_iters;
  double thresh;
  std::int64_t min_points;
};
FitSettings fit_settings(py::handle cfg_dict);
// The mapping a configuration hands the per-cluster fitting: its max_iter,
// point_distance_threshold and min_points under their names, in this order.
py::dict fit_dict(py::handle cfg);
// The configuration's cluster_eps, the clustering's neighbourhood radius: a
// finite distance above 0 (none holds no pair of points, an infinite one every
// pair).
double cluster_eps(py::handle cfg);

// The fitting variants whose hooks read settings of their own, bound as the
// module is made.
void bind_variants(py::handle greedy, py::handle ransac);
// Refuses the settings that the hook of `self`'s class reads as the hook
// refuses them. The face-angle generate asks before it reads the mesh: the
// hook runs only on a mesh with sharp edges, and a configuration is judged
// alike on every terrain.
void check_hook_settings(py::handle self);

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
