// The fitting variants' hooks, bound onto their classes by the module.
#pragma once

#include <orvo/support.hpp>

namespace orvo::rimpost {

py::object greedy_process_edges(py::object self, py::object edge_coords);
py::object plucker_process_edges(py::object self, py::object edge_coords);
// `fit_function` is the module's `_fit_segments_for_group`, which the worker
// processes find by module path and name.
py::object ransac_process_edges(py::object self, py::object edge_coords, py::object fit_function);
py::object fit_segments_for_group(py::object grp, py::object cfg_dict);

}  // namespace orvo::rimpost
