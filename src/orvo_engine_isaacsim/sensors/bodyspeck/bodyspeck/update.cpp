// Point update, obstacle registration and penetration. All work is whole
// batches on the sensor's device; the only loop is over the obstacles.
#include "bodyspeck.hpp"

namespace orvo::bodyspeck {
namespace {

// Every row: a plain slice, so the selected rows are views of the record.
py::object all_rows() { return py::reinterpret_borrow<py::object>(full_slice()); }

// Checked ids are None or an index tensor, so the only slice they can be is all_rows(), put in for None.
bool is_all_rows(py::handle env_ids) { return PySlice_Check(env_ids.ptr()); }

// A running total of cylinders, in Python integers: counts that no machine integer holds are added
// exactly instead of failing to convert (or overflowing).
void add_count(py::object& total, py::handle count) { total = steal(PyNumber_Add(total.ptr(), count.ptr())); }

}  // namespace

py::object checked_ids(py::handle self, py::handle env_ids) {
  return checked_env_ids(env_ids, self.attr("device"), self.attr("_num_envs"));
}

void register_phantomwalls(py::object self, py::object phantomwalls) {
  if (!truthy(phantomwalls))
    runtime_error("volume-points sensor was given an empty virtual-obstacle dict. penetration_offset would stay zero.");
  // Counted on the new copy first: a registration that fails leaves the
  // earlier one in place.
  py::dict fresh = dict_of(phantomwalls);
  py::object count = py::int_(0);
  // The obstacles of the copy, listed first: an obstacle's attributes may run code that changes `fresh`.
  for (py::handle obstacle : py::list(fresh.attr("values")())) {
    py::object edges = getattr_or_none(obstacle, "edges_pyt");
    if (!edges.is_none()) {
      add_count(count, py::int_(edges.attr("shape")[py::int_(0)]));
      continue;
    }
    py::object cylinders = getattr_or_none(obstacle, "cylinders");
    // int() of the count, as the interpreter takes it (a float truncates; text fails with its own error).
    if (!cylinders.is_none()) add_count(count, py::int_(getattr_or(cylinders, "num_cylinders", py::int_(0))));
  }
  if (!truthy(count.attr("__gt__")(py::int_(0))))
    runtime_error(
        "volume-points sensor registered obstacle sets but 0 cylinders. generate() found no edges; the penalty would "
        "log a clean 0.0 forever.");
  self.attr("_phantomwalls") = fresh;
  self.attr("phantomwalls_registered") = true;
  self.attr("registered_cylinder_count") = count;
}

void update_buffers(py::object self, py::object env_ids) {
  env_ids = checked_ids(self, env_ids);
  // Every environment, in whatever order: the whole record, through views of its own storage.
  if (env_ids.is_none() || equal(py::int_(count_of(env_ids)), self.attr("_num_envs"))) env_ids = all_rows();
  self.attr("_refresh_bodyspeck")(env_ids);
  self.attr("_refresh_penetration_offset")(env_ids);
}

void refresh_bodyspeck(py::object self, py::object env_ids) {
  // After a stop there is no view to read: the record keeps its last values.
  py::object view = self.attr("body_physx_view");
  if (view.is_none()) return;
  env_ids = checked_ids(self, env_ids);
  if (env_ids.is_none()) env_ids = all_rows();
  py::handle math = math_utils;
  py::object data = self.attr("_data");
  py::object num_bodies = self.attr("num_bodies");

  py::object poses = view.attr("get_transforms")().attr("view")(-1, num_bodies, 7)[env_ids];
  py::object vels = view.attr("get_velocities")().attr("view")(-1, num_bodies, 6)[env_ids];
  py::object pos_w = data.attr("pos_w");
  py::object quat_w = data.attr("quat_w");
  py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
  auto cols = [&](int from, int to) { return py::make_tuple(ellipsis, py::slice(from, to, 1)); };
  pos_w[env_ids] = poses[cols(0, 3)];
  quat_w[env_ids] = math.attr("convert_quat")(poses[cols(3, 7)], py::arg("to") = "wxyz");
  data.attr("vel_w")[env_ids] = vels[cols(0, 3)];
  data.attr("ang_vel_w")[env_ids] = vels[cols(3, 6)];

  py::object body_pos = pos_w[env_ids];
  py::object shape = body_pos.attr("shape");
  py::object n_b = shape[py::int_(0)] * shape[py::int_(1)];
  py::object pattern = self.attr("_bodyspeck_pattern");
  py::object local = pattern.attr("unsqueeze")(0).attr("expand")(n_b, -1, -1);
  py::object points =
      math.attr("transform_points")(local, body_pos.attr("reshape")(-1, 3), quat_w[env_ids].attr("reshape")(-1, 4))
          .attr("reshape")(shape[py::int_(0)], shape[py::int_(1)], data.attr("point_num_each_body"), 3);
  data.attr("points_pos_w")[env_ids] = points;

  // v + w x (p - x): the body's velocity at each point, x the pose origin.
  py::object lin = data.attr("vel_w")[env_ids].attr("unsqueeze")(2).attr("expand_as")(points).attr("clone")();
  py::object ang = data.attr("ang_vel_w")[env_ids].attr("unsqueeze")(2);
  lin.attr("add_")(torch_linalg_cross(ang, points - body_pos.attr("unsqueeze")(2), py::arg("dim") = -1));
  data.attr("points_vel_w")[env_ids] = lin;
}

void refresh_penetration_offset(py::object self, py::object env_ids) {
  env_ids = checked_ids(self, env_ids);
  if (env_ids.is_none()) env_ids = all_rows();
  py::object data = self.attr("_data");
  py::object record = data.attr("penetration_offset");
  py::object offsets = record[env_ids];  // a view for every row, a copy for a subset
  offsets.attr("zero_")();
  py::object depths = torch_zeros_like(offsets[py::make_tuple(py::reinterpret_borrow<py::object>(Py_Ellipsis), 0)]);
  py::dict obstacles = self.attr("_phantomwalls");
  if (py::len(obstacles) > 0) {
    py::object points = data.attr("points_pos_w")[env_ids];
    py::object flat = points.attr("reshape")(-1, 3);
    py::object shape = points.attr("shape");
    for (auto item : obstacles) {
      py::object offset = item.second.attr("get_points_penetration_offset")(flat).attr("reshape")(shape);
      py::object depth = torch_norm(offset, py::arg("dim") = -1);
      // Strictly deeper only: ties stay with the earlier obstacle, NaN never wins.
      py::object mask = depth.attr("__gt__")(depths);
      depths.attr("copy_")(torch_where(mask, depth, depths));
      offsets.attr("copy_")(torch_where(mask.attr("unsqueeze")(-1), offset, offsets));
    }
  }
  if (!is_all_rows(env_ids)) record[env_ids] = offsets;
}

}  // namespace orvo::bodyspeck
