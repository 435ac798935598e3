// Event functions on an articulation's joints: default joint positions and
// encoder bias. Like every jostlekit event function they import what they use
// inside the call, change scene buffers in place and raise nothing of their own.
#include "events.hpp"
#include "orvo/env_ids.hpp"
#include "orvo/torch.hpp"

namespace orvo::jostlekit {
namespace {

// Index for "the given environments crossed with the given joints".
py::tuple rows_by_cols(py::object rows, py::object cols) { return py::make_tuple(rows.attr("unsqueeze")(1), cols); }

// The joints `joint_ids` names, as an index tensor of `dtype` on `device`; a
// slice picks from the asset's joints, so a partial one changes no other joint.
py::object joint_index(py::handle asset, py::handle joint_ids, py::handle dtype, py::handle device) {
  if (PySlice_Check(joint_ids.ptr()))
    return torch_arange(asset.attr("num_joints"), py::arg("dtype") = dtype, py::arg("device") = device)[joint_ids];
  return torch_as_tensor(joint_ids, py::arg("dtype") = dtype, py::arg("device") = device);
}

void randomize_default_joint_pos(py::object env, py::object env_ids, py::object asset_cfg,
                                 py::object offset_distribution_params, py::object operation, py::object distribution) {
  py::object randomize_prop_by_op = import_from("isaaclab.envs.mdp.events", "_randomize_prop_by_op");
  py::object copy_named_columns_ = import_from("orvo_engine.name_order", "copy_named_columns_");

  py::object asset = env.attr("scene")[asset_cfg.attr("name")];
  py::object data = asset.attr("data");
  py::object device = asset.attr("device");
  py::object nominal = data.attr("default_joint_pos")[py::int_(0)].attr("clone")();
  env_ids = env_index(env_ids, device, env.attr("scene").attr("num_envs"));
  py::object joint_ids = asset_cfg.attr("joint_ids");
  // As `joint_ids == slice(None)` reads it: an array has no truth value, and that error is the caller's.
  const bool full = equal(joint_ids, full_slice());
  py::object joints = full ? joint_ids : joint_index(asset, joint_ids, torch_int32, device);

  if (offset_distribution_params.is_none()) {
    data.attr("default_joint_pos_nominal") = nominal;
    return;
  }

  // Work on a copy: the defaults are written only after the action offsets.
  py::object positions = data.attr("default_joint_pos").attr("clone")().attr("to")(device);
  positions = randomize_prop_by_op(positions, offset_distribution_params, env_ids, joints,
                                   py::arg("operation") = operation, py::arg("distribution") = distribution);
  py::object new_positions = positions[env_ids][py::make_tuple(full_slice(), joints)];

  py::list all_names = py::list(asset.attr("joint_names"));
  py::tuple names;
  if (full) {
    names = py::tuple(all_names);
  } else {
    py::list picked;
    for (auto index : py::iter(joints.attr("tolist")())) picked.append(all_names[index]);
    names = py::tuple(picked);
  }

  py::object term = env.attr("action_manager").attr("get_term")("joint_pos");
  copy_named_columns_(term.attr("_offset"), new_positions, env_ids, py::arg("value_names") = names,
                      py::arg("target_names") = py::tuple(term.attr("_joint_names")));

  py::object defaults = data.attr("default_joint_pos");
  if (full) {
    defaults[env_ids] = new_positions;
  } else {
    defaults[rows_by_cols(env_ids, joints)] = new_positions;
  }
  data.attr("default_joint_pos_nominal") = nominal;
}

void randomize_encoder_bias(py::object env, py::object env_ids, py::object asset_cfg, py::object bias_range) {
  py::object asset = env.attr("scene")[asset_cfg.attr("name")];
  py::object data = asset.attr("data");
  py::object device = env.attr("device");
  py::object num_envs = env.attr("num_envs");
  py::object ids = env_index(env_ids, device, num_envs);

  // Shared with the delayed joint-position action: whichever side comes first
  // creates it, neither replaces it.
  py::object bias = getattr_or_none(data, "encoder_bias");
  if (bias.is_none()) {
    bias = torch_zeros(py::make_tuple(num_envs, asset.attr("num_joints")), py::arg("device") = device);
    data.attr("encoder_bias") = bias;
  }

  py::object low = bias_range[py::int_(0)];
  py::object high = bias_range[py::int_(1)];
  py::object joint_ids = asset_cfg.attr("joint_ids");
  py::object count = ids.attr("numel")();
  if (is_full_slice(joint_ids)) {
    py::object draw = torch_empty(py::make_tuple(count, asset.attr("num_joints")), py::arg("device") = device)
                          .attr("uniform_")(low, high);
    bias[ids] = draw;
  } else {
    py::object joints = joint_index(asset, joint_ids, torch_int64, device);
    py::object draw = torch_empty(py::make_tuple(count, joints.attr("numel")()), py::arg("device") = device)
                          .attr("uniform_")(low, high);
    bias[rows_by_cols(ids, joints)] = draw;
  }
}

}  // namespace

void def_joint_events(py::module_& m) {
  def<"randomize_default_joint_pos(env, env_ids, asset_cfg, offset_distribution_params, operation='add', "
      "distribution='uniform')">(
      m, &randomize_default_joint_pos,
      "Shift the default joint positions by random offsets and keep the \"joint_pos\" action's offsets in step.");
  def<"randomize_encoder_bias(env, env_ids, asset_cfg, bias_range)">(
      m, &randomize_encoder_bias,
      "Draw a new constant encoder offset for the selected joints of the selected environments.");
}

}  // namespace orvo::jostlekit
