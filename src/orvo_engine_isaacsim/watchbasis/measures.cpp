// The timing gate and the robot-to-reference measures. They run every step in
// every tracking monitor: whole-tensor work only, no loop over environments,
// and no value read back to the host except the velocity measure's NaN test.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_aiming_frame_idx("aiming_frame_idx"), n_time_to_aiming_frame("time_to_aiming_frame"),
    n_frame_interval_s("frame_interval_s"), n_step_dt("step_dt"), n_math_utils("math_utils");
Name n_root_pos_w("root_pos_w"), n_root_quat_w("root_quat_w"), n_joint_pos("joint_pos"), n_joint_vel("joint_vel"),
    n_body_link_pos_w("body_link_pos_w"), n_find_bodies("find_bodies");
Name n_base_pos_w("base_pos_w"), n_base_quat_w("base_quat_w"), n_validity("validity"), n_link_pos_w("link_pos_w"),
    n_link_pos_b("link_pos_b");
Name n_plane_mask("base_pos_plane_mask"), n_height_mask("base_pos_height_mask"), n_joint_pos_mask("joint_pos_mask"),
    n_joint_vel_mask("joint_vel_mask"), n_link_pos_mask("link_pos_mask");
Name n_unsqueeze("unsqueeze"), n_reshape("reshape"), n_mul_("mul_"), n_float("float"), n_shape("shape"),
    n_numel("numel"), n_amax("amax"), n_isnan("isnan");
Name n_quat_box_minus("quat_box_minus"), n_quat_error_magnitude("quat_error_magnitude"),
    n_subtract_frame_transforms("subtract_frame_transforms"), n_transform_points("transform_points");

// Keys that pick columns of (environments, ...) tensors; made once.
Lazy xy_key([] { return py::object(py::make_tuple(full_slice(), py::slice(py::none(), py::int_(2), py::none()))); });
Lazy z_key([] { return py::object(py::make_tuple(full_slice(), py::int_(2))); });

// The int64 index of `positions` on the tensor's device. The selections of a
// process are few and fixed, so each index is made once and kept (never handed
// out, so never written); the table starts afresh should it ever grow large.
py::object column_index(py::handle positions, py::handle tensor) {
  static Lazy made([] { return py::object(py::dict()); });
  static KwNames kw_dtype_device{"dtype", "device"};
  py::object device = get(tensor, n_device);
  py::object key = py::make_tuple(steal(PySequence_Tuple(positions.ptr())), device);
  PyObject* known = PyDict_GetItemWithError(made.ptr(), key.ptr());  // borrowed
  if (known != nullptr) return py::reinterpret_borrow<py::object>(known);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object index = call_kw(torch_tensor, kw_dtype_device, positions, torch_int64, device);
  if (PyDict_GET_SIZE(made.ptr()) >= 64) PyDict_Clear(made.ptr());
  set_item(made, key, index);
  return index;
}

// tensor[:, picked]. A list or tuple of in-range ints goes through
// index_select, several times faster than advanced indexing on the CPU;
// anything else (tensors, masks, out-of-range ids) is indexed as given, so
// errors and semantics stay those of tensor[:, picked].
py::object pick_columns(py::handle tensor, py::handle picked) {
  if (PyList_CheckExact(picked.ptr()) || PyTuple_CheckExact(picked.ptr())) {
    py::object shape = get(tensor, n_shape);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(picked.ptr());
    if (PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) >= 2 &&
        PyLong_Check(PyTuple_GET_ITEM(shape.ptr(), 1))) {
      long long size = PyLong_AsLongLong(PyTuple_GET_ITEM(shape.ptr(), 1));
      if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
      PyObject** items = PySequence_Fast_ITEMS(picked.ptr());
      py::list positions(count);
      bool plain = true;
      for (Py_ssize_t k = 0; k < count && plain; ++k) {
        if (!PyLong_CheckExact(items[k])) {
          plain = false;
          break;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(items[k], &overflow);
        if (overflow != 0 || v < -size || v >= size) {
          plain = false;
          break;
        }
        positions[k] = py::int_(v < 0 ? v + size : v);
      }
      if (plain) return call_method(tensor, n_index_select, py::int_(1), column_index(positions, tensor));
    }
  }
  return item(tensor, py::make_tuple(full_slice(), picked));
}

// One read-back: the largest element is NaN exactly when some element is
// (a max reduction propagates NaN), and it is one pass instead of two.
bool holds_nan(py::handle tensor) {
  if (call_method(tensor, n_numel).cast<long long>() == 0) return false;
  return truthy(call_method(call_method(tensor, n_amax), n_isnan));
}

struct Entities {
  py::object robot, reference;
};

Entities look_up(py::handle env, py::handle asset_cfg, py::handle reference_cfg) {
  py::object scene = get(env, n_scene);
  py::object robot = item(scene, get(asset_cfg, n_name));
  return {robot, item(scene, get(reference_cfg, n_name))};
}

py::object last_axis_norm(py::handle diff) { return call(torch_linalg_vector_norm, diff, py::int_(2), py::int_(-1)); }
py::object last_axis_sum_of_squares(py::handle diff) { return call(torch_sum, diff * diff, py::int_(-1)); }

py::object distance(py::handle diff, py::handle squared, py::handle return_diff) {
  if (truthy(return_diff)) return py::reinterpret_borrow<py::object>(diff);
  if (truthy(squared)) return last_axis_sum_of_squares(diff);
  return last_axis_norm(diff);
}

// Looked up at call time, as a module global would be.
py::object math_fn(const Globals& ns, Name& name) { return get(ns[n_math_utils], name); }

// ---------------------------------------------------------------------------

py::object matching_reference_timing(py::handle env, py::handle buffer, py::handle motion_reference,
                                     py::handle threshold, py::handle multiply_by_frame_interval) {
  py::object result = py::reinterpret_borrow<py::object>(buffer);
  // The threshold is tested as a plain number first: a negative or NaN one
  // disables the timing condition without touching the reference.
  if (truthy(steal(PyObject_RichCompare(threshold.ptr(), py::int_(0).ptr(), Py_GE)))) {
    py::object time = get(motion_reference, n_time_to_aiming_frame);
    py::object due = steal(PyObject_RichCompare(time.ptr(), threshold.ptr(), Py_LE));
    result = buffer * call_method(due, n_float);
  }
  if (truthy(multiply_by_frame_interval)) {
    py::object interval = get(motion_reference, n_frame_interval_s);
    py::object step_dt = get(env, n_step_dt);
    result = result * (interval / step_dt);
  }
  py::object aimed = get(motion_reference, n_aiming_frame_idx);
  return result * steal(PyObject_RichCompare(aimed.ptr(), py::int_(0).ptr(), Py_GE));
}

py::object base_position_distance(py::handle env, py::handle asset_cfg, py::handle reference_cfg, py::handle masking,
                                  py::handle squared, py::handle return_diff) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  py::object robot_pos = get(get(robot, n_data), n_root_pos_w);
  Aimed ref = aim(reference);
  py::object diff = robot_pos - ref.read(n_base_pos_w);
  if (truthy(masking)) {
    // diff is our own tensor: its parts are masked in place.
    if (has_mask(reference, ref.data, n_plane_mask))
      call_method(item(diff, xy_key), n_mul_, call_method(ref.read(n_plane_mask), n_unsqueeze, py::int_(-1)));
    if (has_mask(reference, ref.data, n_height_mask)) call_method(item(diff, z_key), n_mul_, ref.read(n_height_mask));
  }
  return distance(diff, squared, return_diff);
}

py::object base_rotation_distance(const Globals& ns, py::handle env, py::handle asset_cfg, py::handle reference_cfg,
                                  py::handle difference_mode, py::handle masking) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  py::object robot_quat = call_method(get(get(robot, n_data), n_root_quat_w), n_reshape, py::int_(-1), py::int_(4));
  Aimed ref = aim(reference);
  py::object ref_quat = call_method(ref.read(n_base_quat_w), n_reshape, py::int_(-1), py::int_(4));
  py::object value;
  if (text_is(difference_mode, "box_minus")) {
    py::object rotvec = call(math_fn(ns, n_quat_box_minus), robot_quat, ref_quat);
    value = last_axis_norm(call_method(rotvec, n_reshape, py::int_(-1), py::int_(3)));
  } else if (text_is(difference_mode, "axis_angle")) {
    value = call(math_fn(ns, n_quat_error_magnitude), robot_quat, ref_quat);
  } else {
    value_error("Monitor base rotation difference_mode must be 'axis_angle' or 'box_minus', got " +
                quoted(difference_mode) + ".");
  }
  if (truthy(masking)) value = value * ref.read(n_validity);
  return value;
}

// Robot minus reference for one joint field, in the robot's joint order,
// masked, and the order that was applied (None when the orders agree).
struct JointDiff {
  py::object diff, order;
  Aimed ref;
};

JointDiff joint_difference(py::handle robot, py::handle reference, py::handle asset_cfg, Name& field, Name& mask,
                           bool masking) {
  py::object robot_values = get(get(robot, n_data), field);
  Aimed ref = aim(reference);
  py::object values = ref.read(field);
  py::object order = native_joint_order(robot, reference, asset_cfg, values);
  if (!order.is_none()) values = call_method(values, n_index_select, py::int_(-1), order);
  py::object diff = robot_values - values;
  if (masking && has_mask(reference, ref.data, mask)) {
    py::object m = ref.read(mask);
    if (!order.is_none()) m = call_method(m, n_index_select, py::int_(-1), order);
    diff = diff * m;
  }
  return {diff, order, ref};
}

py::object select_joints(py::handle diff, py::handle robot, py::handle reference, py::handle reference_cfg) {
  py::object picked = joint_selection(robot, reference, reference_cfg);
  if (is_full_slice(picked)) return py::reinterpret_borrow<py::object>(diff);
  return pick_columns(diff, picked);
}

py::object joint_position_difference(py::handle env, py::handle asset_cfg, py::handle reference_cfg,
                                     py::handle masking) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  JointDiff d = joint_difference(robot, reference, asset_cfg, n_joint_pos, n_joint_pos_mask, truthy(masking));
  return select_joints(d.diff, robot, reference, reference_cfg);
}

py::object joint_velocity_difference(py::handle env, py::handle asset_cfg, py::handle reference_cfg,
                                     py::handle masking) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  bool masked = truthy(masking);
  JointDiff d = joint_difference(robot, reference, asset_cfg, n_joint_vel, n_joint_vel_mask, masked);
  // Invalid frames are zeroed whether or not a channel mask applied.
  if (masked) d.diff = d.diff * call_method(d.ref.read(n_validity), n_unsqueeze, py::int_(-1));
  py::object kept = select_joints(d.diff, robot, reference, reference_cfg);
  // The one read-back of the measures: a NaN would poison every statistic
  // downstream, also where the frame or channel is dropped.
  if (holds_nan(kept)) value_error("Joint velocity difference contains NaN values.");
  return kept;
}

// The robot's body ids of `names`, found by name in that order. A robot's
// bodies never change, so the ids are kept per robot (weakly: the cache never
// keeps a robot alive) and per link-name tuple, instead of a name search per call.
py::object link_body_ids(py::handle robot, py::object names) {
  static Lazy by_robot([] { return import_from("weakref", "WeakKeyDictionary")(); });
  py::object key = py::tuple(names);
  PyObject* per_robot = PyObject_GetItem(by_robot.ptr(), robot.ptr());
  py::object ids_by_names;
  if (per_robot != nullptr) {
    ids_by_names = py::reinterpret_steal<py::object>(per_robot);
    PyObject* ids = PyDict_GetItemWithError(ids_by_names.ptr(), key.ptr());
    if (ids != nullptr) return py::reinterpret_borrow<py::object>(ids);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    // Missing, or a robot that takes no weak reference (then nothing is cached).
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
      throw py::error_already_set();
    PyErr_Clear();
  }
  static KwNames kw_preserve_order{"preserve_order"};
  py::object found = call_method_kw(robot, n_find_bodies, kw_preserve_order, names, py::handle(Py_True));
  py::object body_ids = item(found, py::int_(0));
  if (!ids_by_names) {
    ids_by_names = py::dict();
    if (PyObject_SetItem(by_robot.ptr(), robot.ptr(), ids_by_names.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      return body_ids;
    }
  }
  if (PyDict_SetItem(ids_by_names.ptr(), key.ptr(), body_ids.ptr()) < 0) throw py::error_already_set();
  return body_ids;
}

py::object link_position_distance(const Globals& ns, py::handle env, py::handle asset_cfg, py::handle reference_cfg,
                                  py::handle in_base_frame, py::handle masking, py::handle squared,
                                  py::handle return_diff) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  py::object body_ids = link_body_ids(robot, link_names(reference));
  py::object robot_data = get(robot, n_data);
  py::object robot_links = pick_columns(get(robot_data, n_body_link_pos_w), body_ids);
  py::object ref_links;
  Aimed ref;
  if (truthy(in_base_frame)) {
    py::object inverse =
        call(math_fn(ns, n_subtract_frame_transforms), get(robot_data, n_root_pos_w), get(robot_data, n_root_quat_w));
    robot_links =
        call(math_fn(ns, n_transform_points), robot_links, item(inverse, py::int_(0)), item(inverse, py::int_(1)));
    ref = aim(reference);
    ref_links = ref.read(n_link_pos_b);
  } else {
    ref = aim(reference);
    ref_links = ref.read(n_link_pos_w);
  }
  py::object diff = robot_links - ref_links;
  // The mask covers every reference link, so it comes before the selection.
  if (truthy(masking) && has_mask(reference, ref.data, n_link_pos_mask))
    diff = diff * call_method(ref.read(n_link_pos_mask), n_unsqueeze, py::int_(-1));
  py::object picked = get(reference_cfg, n_body_ids);
  if (!is_full_slice(picked)) diff = pick_columns(diff, picked);
  return distance(diff, squared, return_diff);
}

}  // namespace

void define_measures(py::module_& m, const Globals& ns, py::handle scene_entity_cfg) {
  def<"matching_reference_timing(env, buffer, motion_reference, check_at_keyframe_threshold, "
      "multiply_by_frame_interval)">(
      m, &matching_reference_timing,
      "Weight per environment: buffer where the reference aims at a frame (and, with a threshold of 0 or more, "
      "where that frame is due within it), 0 elsewhere; optionally scaled by the frame interval over the step.");

  // Each measure owns its default selectors (a default is made once per
  // function): a joint-order cache built on a default robot selector serves
  // only that measure.
  Scope selectors{{"SceneEntityCfg", scene_entity_cfg}};
  def<"get_base_position_distance(env, asset_cfg=SceneEntityCfg(name='robot'), "
      "reference_cfg=SceneEntityCfg(name='motion_reference'), masking=True, squared=False, "
      "return_diff=False)">(
      m, &base_position_distance,
      "Distance between the robot's root position and the reference base at the aimed frame (squared, or the "
      "difference itself, on request), with the base position masks applied when masking.",
      selectors);
  def<"get_base_rotation_distance(env, asset_cfg=SceneEntityCfg(name='robot'), "
      "reference_cfg=SceneEntityCfg(name='motion_reference'), difference_mode='axis_angle', "
      "masking=True)">(
      m,
      [ns](py::handle env, py::handle asset_cfg, py::handle reference_cfg, py::handle difference_mode,
           py::handle masking) {
        return base_rotation_distance(ns, env, asset_cfg, reference_cfg, difference_mode, masking);
      },
      "Rotation between the robot's root orientation and the reference base at the aimed frame ('axis_angle' "
      "angle or 'box_minus' norm), zeroed at invalid frames when masking.",
      selectors);
  def<"get_joint_position_difference(env, asset_cfg=SceneEntityCfg(name='robot'), "
      "reference_cfg=SceneEntityCfg(name='motion_reference'), masking=True)">(
      m, &joint_position_difference,
      "Robot minus reference joint positions at the aimed frame, in the robot's joint order, for the joints the "
      "reference selector picks.",
      selectors);
  def<"get_joint_velocity_difference(env, asset_cfg=SceneEntityCfg(name='robot'), "
      "reference_cfg=SceneEntityCfg(name='motion_reference'), masking=True)">(
      m, &joint_velocity_difference,
      "Robot minus reference joint velocities at the aimed frame, zeroed at invalid frames when masking; refuses "
      "a result holding NaN.",
      selectors);
  def<"get_link_position_distance(env, asset_cfg=SceneEntityCfg(name='robot'), "
      "reference_cfg=SceneEntityCfg(name='motion_reference'), in_base_frame=False, "
      "masking=True, squared=False, return_diff=False)">(
      m,
      [ns](py::handle env, py::handle asset_cfg, py::handle reference_cfg, py::handle in_base_frame, py::handle masking,
           py::handle squared, py::handle return_diff) {
        return link_position_distance(ns, env, asset_cfg, reference_cfg, in_base_frame, masking, squared, return_diff);
      },
      "Distance per reference link between the robot's link and the reference's at the aimed frame, in the world "
      "or the root frame, masked, for the links the reference selector picks.",
      selectors);
}

}  // namespace orvo::watchbasis
