// Event functions on bodies and sensors: centre-of-mass offsets through the
// physics view, and a rigid random offset of a ray-casting sensor's pattern.
#include "events.hpp"
#include "orvo/env_ids.hpp"
#include "orvo/torch.hpp"

namespace orvo::jostlekit {
namespace {

// (lower, upper) pairs of `ranges` for `keys`, (0, 0) where a key is missing.
// A range that is not a mapping, a key that is not one of `keys` (a misspelt
// axis would otherwise randomise nothing) or a bound pair that is not
// lower <= upper is refused, naming the parameter `what`.
py::list range_rows(py::handle ranges, std::initializer_list<const char*> keys, const char* what) {
  static Cached mapping_type("collections.abc", "Mapping");
  if (!orvo::isinstance(ranges, mapping_type.get()))
    type_error(std::string(what) + " must be a mapping of name to (lower, upper), got " + quoted(ranges) + ".");
  std::string expected;
  for (const char* key : keys) expected += std::string(expected.empty() ? "" : ", ") + quoted(std::string_view(key));
  for (py::handle key : ranges) {
    bool known = false;
    for (const char* k : keys) known = known || text_is(key, k);
    if (!known) value_error(std::string(what) + " has the unknown key " + quoted(key) + "; expected " + expected + ".");
  }
  py::list rows;
  for (const char* key : keys) {
    py::str k(key);
    if (!contains(ranges, k)) {
      rows.append(py::make_tuple(0.0, 0.0));
      continue;
    }
    py::object pair = ranges[k];
    double lo = 0.0, hi = 0.0;
    bool ok = false;
    if (PySequence_Check(pair.ptr()) && !PyUnicode_Check(pair.ptr()) && py::len(pair) == 2) {
      py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
      if (PyNumber_Check(a.ptr()) && PyNumber_Check(b.ptr()) && !PyBool_Check(a.ptr()) && !PyBool_Check(b.ptr())) {
        lo = as_double(a);
        hi = as_double(b);
        ok = lo <= hi;  // false for NaN too
      }
    }
    if (!ok)
      value_error(std::string(what) + "[" + quoted(k) +
                  "] must be a (lower, upper) pair of numbers with lower <= upper, got " + quoted(pair) + ".");
    rows.append(py::make_tuple(lo, hi));
  }
  return rows;
}

void randomize_body_com(py::object env, py::object env_ids, py::object com_range, py::object asset_cfg) {
  py::object sample_uniform = import_from("orvo_engine.bridge.math", "sample_uniform");
  py::str cpu("cpu");

  py::object asset = env.attr("scene")[asset_cfg.attr("name")];
  py::object ids = env_index(env_ids, env.attr("device"), env.attr("scene").attr("num_envs"));
  py::object ranges = torch_tensor(range_rows(com_range, {"x", "y", "z"}, "com_range"), py::arg("device") = cpu);

  ids = ids.attr("to")(cpu, torch_int64.get());
  py::object body_ids = asset_cfg.attr("body_ids");
  if (!PySlice_Check(body_ids.ptr()))
    body_ids = torch_as_tensor(body_ids, py::arg("dtype") = torch_int64.get()).attr("to")(cpu);
  py::object bodies = torch_arange(asset.attr("num_bodies"), py::arg("device") = cpu)[body_ids];

  const auto num_ids = ids.attr("numel")().cast<long long>();
  if (num_ids == 0 || bodies.attr("numel")().cast<long long>() == 0) return;

  py::object view = asset.attr("root_physx_view");
  py::object coms = view.attr("get_coms")().attr("clone")();
  // One pose per environment counts as a single body; the view writes through to coms.
  py::object work = coms.attr("dim")().cast<int>() == 2 ? coms.attr("unsqueeze")(1) : coms;

  py::object offsets = sample_uniform(ranges[py::make_tuple(full_slice(), 0)], ranges[py::make_tuple(full_slice(), 1)],
                                      py::make_tuple(num_ids, 3), py::arg("device") = cpu);

  py::tuple key = py::make_tuple(ids.attr("unsqueeze")(1), bodies.attr("unsqueeze")(0), py::slice(0, 3, 1));
  work[key] = py::object(work[key]) + offsets.attr("unsqueeze")(1);

  // The physics view takes 32-bit indices (the rows above were picked with 64-bit ones).
  view.attr("set_coms")(coms, ids.attr("to")(torch_int32.get()));
}

void randomize_ray_offsets(py::object env, py::object env_ids, py::object asset_cfg, py::object offset_pose_ranges,
                           py::object /*distribution: the draw is always uniform*/) {
  py::object math_utils = import("isaaclab.utils.math");

  py::object sensor = env.attr("scene")[asset_cfg.attr("name")];
  py::list range_list = range_rows(offset_pose_ranges, {"x", "y", "z", "roll", "pitch", "yaw"}, "offset_pose_ranges");
  py::object num_envs = env.attr("scene").attr("num_envs");
  // Every row as it is, or the selected rows (a slice too) as one index tensor.
  const bool all = env_ids.is_none();
  if (!all) env_ids = env_index(env_ids, py::object(sensor.attr("ray_starts")).attr("device"), num_envs);
  py::object count = all ? num_envs : py::object(py::int_(count_of(env_ids)));

  py::object starts = all ? py::object(sensor.attr("ray_starts")) : py::object(sensor.attr("ray_starts")[env_ids]);
  py::object directions =
      all ? py::object(sensor.attr("ray_directions")) : py::object(sensor.attr("ray_directions")[env_ids]);
  py::object device = starts.attr("device");

  py::object ranges = torch_tensor(range_list, py::arg("device") = device);
  py::object samples = math_utils.attr("sample_uniform")(ranges[py::make_tuple(full_slice(), 0)],
                                                         ranges[py::make_tuple(full_slice(), 1)],
                                                         py::make_tuple(count, 6), py::arg("device") = device);
  py::object num_rays = sensor.attr("num_rays");
  // One sample row per ray, environment after environment.
  py::object per_ray = samples.attr("repeat_interleave")(num_rays, py::arg("dim") = 0);
  auto column = [&](int k) { return per_ray[py::make_tuple(full_slice(), k)]; };
  py::object quats = math_utils.attr("quat_from_euler_xyz")(column(3), column(4), column(5));

  py::object translation =
      per_ray[py::make_tuple(full_slice(), py::slice(0, 3, 1))].attr("reshape")(starts.attr("shape"));
  py::object new_starts = starts + translation;
  py::list quat_shape(directions.attr("shape"));
  quat_shape[py::len(quat_shape) - 1] = 4;
  py::object new_directions = math_utils.attr("quat_apply")(quats.attr("reshape")(py::tuple(quat_shape)), directions);

  py::object rows = all ? py::reinterpret_borrow<py::object>(full_slice()) : env_ids;
  sensor.attr("ray_starts")[rows] = new_starts;
  sensor.attr("ray_directions")[rows] = new_directions;
}

}  // namespace

void def_body_events(py::module_& m) {
  def<"randomize_body_com(env, env_ids, com_range, asset_cfg)">(
      m, &randomize_body_com,
      "Move the centre of mass of the selected bodies by a random (x, y, z) offset per environment.");
  def<"randomize_ray_offsets(env, env_ids, asset_cfg, offset_pose_ranges, distribution='uniform')">(
      m, &randomize_ray_offsets,
      "Shift and turn a ray-casting sensor's whole pattern by a random rigid offset per environment.");
}

}  // namespace orvo::jostlekit
