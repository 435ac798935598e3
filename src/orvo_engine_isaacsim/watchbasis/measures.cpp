// The timing gate and the robot-to-reference measures. They run every step in
// every tracking monitor: whole-tensor work only, no loop over environments,
// and no value read back to the host except the velocity measure's NaN test.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_scene("scene"), n_name("name"), n_data("data"), n_all_indices("ALL_INDICES"),
    n_aiming_frame_idx("aiming_frame_idx"), n_time_to_aiming_frame("time_to_aiming_frame"),
    n_frame_interval_s("frame_interval_s"), n_step_dt("step_dt");
Name n_root_pos_w("root_pos_w"), n_root_quat_w("root_quat_w"), n_joint_pos("joint_pos"), n_joint_vel("joint_vel"),
    n_body_link_pos_w("body_link_pos_w"), n_find_bodies("find_bodies"), n_preserve_order("preserve_order");
Name n_base_pos_w("base_pos_w"), n_base_quat_w("base_quat_w"), n_validity("validity"), n_link_pos_w("link_pos_w"),
    n_link_pos_b("link_pos_b"), n_body_ids("body_ids");
Name n_plane_mask("base_pos_plane_mask"), n_height_mask("base_pos_height_mask"), n_joint_pos_mask("joint_pos_mask"),
    n_joint_vel_mask("joint_vel_mask"), n_link_pos_mask("link_pos_mask");
Name n_unsqueeze("unsqueeze"), n_reshape("reshape"), n_mul_("mul_"), n_to("to"), n_index_select("index_select"),
    n_shape("shape"), n_device("device"), n_numel("numel"), n_amax("amax"), n_isnan("isnan");
Name n_quat_box_minus("quat_box_minus"), n_quat_error_magnitude("quat_error_magnitude"),
    n_subtract_frame_transforms("subtract_frame_transforms"), n_transform_points("transform_points");

CachedAttr torch_tensor("torch", "tensor");
CachedAttr torch_long("torch", "long");
CachedAttr torch_float32("torch", "float32");
CachedAttr torch_sum("torch", "sum");
CachedAttr vector_norm("torch.linalg", "vector_norm");

// Keys that pick columns of (environments, ...) tensors; made once.
py::handle key(PyObject*& slot, py::object (*make)()) {
  if (slot == nullptr) slot = make().release().ptr();
  return slot;
}
py::handle xy_key() {
  static PyObject* k = nullptr;
  return key(k,
             [] { return py::object(py::make_tuple(full_slice(), py::slice(py::none(), py::int_(2), py::none()))); });
}
py::handle z_key() {
  static PyObject* k = nullptr;
  return key(k, [] { return py::object(py::make_tuple(full_slice(), int_value(2))); });
}
py::object columns(py::handle picked) { return py::make_tuple(full_slice(), picked); }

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
      if (plain) {
        py::object index =
            torch_tensor(positions, py::arg("dtype") = torch_long.get(), py::arg("device") = get(tensor, n_device));
        return vmethod(tensor, n_index_select, int_value(1), index);
      }
    }
  }
  return item(tensor, columns(picked));
}

// One read-back: the largest element is NaN exactly when some element is
// (a max reduction propagates NaN), and it is one pass instead of two.
bool holds_nan(py::handle tensor) {
  if (vmethod(tensor, n_numel).cast<long long>() == 0) return false;
  return truthy(vmethod(vmethod(tensor, n_amax), n_isnan));
}

struct Entities {
  py::object robot, reference;
};

Entities look_up(py::handle env, py::handle asset_cfg, py::handle reference_cfg) {
  py::object scene = get(env, n_scene);
  py::object robot = item(scene, get(asset_cfg, n_name));
  return {robot, item(scene, get(reference_cfg, n_name))};
}

// The reference's buffers and the index that reads a field at each
// environment's aimed frame. `data` comes first: it brings the buffers, and
// with them the aimed frames, up to date.
struct Aimed {
  py::object data;
  py::object index;  // (ALL_INDICES, aiming_frame_idx)
  py::object read(Name& field) const { return item(get(data, field), index); }
};

Aimed aim(py::handle reference) {
  py::object data = get(reference, n_data);
  py::object rows = get(reference, n_all_indices);
  return {data, py::make_tuple(rows, get(reference, n_aiming_frame_idx))};
}

py::object last_axis_norm(py::handle diff) { return call(vector_norm.get(), diff, int_value(2), int_value(-1)); }
py::object last_axis_sum_of_squares(py::handle diff) { return call(torch_sum.get(), mul(diff, diff), int_value(-1)); }

py::object distance(py::handle diff, py::handle squared, py::handle return_diff) {
  if (truthy(return_diff)) return py::reinterpret_borrow<py::object>(diff);
  if (truthy(squared)) return last_axis_sum_of_squares(diff);
  return last_axis_norm(diff);
}

py::object math_fn(py::handle ns, Name& name) { return get(py::reinterpret_borrow<py::dict>(ns)["math_utils"], name); }

// ---------------------------------------------------------------------------

py::object matching_reference_timing(py::handle env, py::handle buffer, py::handle motion_reference,
                                     py::handle threshold, py::handle multiply_by_frame_interval) {
  py::object result = py::reinterpret_borrow<py::object>(buffer);
  // The threshold is tested as a plain number first: a negative or NaN one
  // disables the timing condition without touching the reference.
  if (truthy(steal_or_throw(PyObject_RichCompare(threshold.ptr(), int_value(0).ptr(), Py_GE)))) {
    py::object time = get(motion_reference, n_time_to_aiming_frame);
    py::object due = steal_or_throw(PyObject_RichCompare(time.ptr(), threshold.ptr(), Py_LE));
    result = mul(buffer, vmethod(due, n_to, torch_float32.get()));
  }
  if (truthy(multiply_by_frame_interval)) {
    py::object interval = get(motion_reference, n_frame_interval_s);
    py::object step_dt = get(env, n_step_dt);
    result = mul(result, steal_or_throw(PyNumber_TrueDivide(interval.ptr(), step_dt.ptr())));
  }
  py::object aimed = get(motion_reference, n_aiming_frame_idx);
  return mul(result, steal_or_throw(PyObject_RichCompare(aimed.ptr(), int_value(0).ptr(), Py_GE)));
}

py::object base_position_distance(py::handle env, py::handle asset_cfg, py::handle reference_cfg, py::handle masking,
                                  py::handle squared, py::handle return_diff) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  py::object robot_pos = get(get(robot, n_data), n_root_pos_w);
  Aimed ref = aim(reference);
  py::object diff = sub(robot_pos, ref.read(n_base_pos_w));
  if (truthy(masking)) {
    // diff is our own tensor: its parts are masked in place.
    if (has_mask(reference, ref.data, n_plane_mask.get()))
      vmethod(item(diff, xy_key()), n_mul_, vmethod(ref.read(n_plane_mask), n_unsqueeze, int_value(-1)));
    if (has_mask(reference, ref.data, n_height_mask.get()))
      vmethod(item(diff, z_key()), n_mul_, ref.read(n_height_mask));
  }
  return distance(diff, squared, return_diff);
}

py::object base_rotation_distance(py::handle ns, py::handle env, py::handle asset_cfg, py::handle reference_cfg,
                                  py::handle difference_mode, py::handle masking) {
  auto [robot, reference] = look_up(env, asset_cfg, reference_cfg);
  py::object robot_quat = vmethod(get(get(robot, n_data), n_root_quat_w), n_reshape, int_value(-1), int_value(4));
  Aimed ref = aim(reference);
  py::object ref_quat = vmethod(ref.read(n_base_quat_w), n_reshape, int_value(-1), int_value(4));
  py::object value;
  auto is = [&](const char* mode) {
    int r = PyObject_RichCompareBool(difference_mode.ptr(), py::str(mode).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  if (is("box_minus")) {
    py::object rotvec = call(math_fn(ns, n_quat_box_minus), robot_quat, ref_quat);
    value = last_axis_norm(vmethod(rotvec, n_reshape, int_value(-1), int_value(3)));
  } else if (is("axis_angle")) {
    value = call(math_fn(ns, n_quat_error_magnitude), robot_quat, ref_quat);
  } else {
    value_error("Monitor base rotation difference_mode must be 'axis_angle' or 'box_minus', got " +
                quoted(difference_mode) + ".");
  }
  if (truthy(masking)) value = mul(value, ref.read(n_validity));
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
  if (!order.is_none()) values = vmethod(values, n_index_select, int_value(-1), order);
  py::object diff = sub(robot_values, values);
  if (masking && has_mask(reference, ref.data, mask.get())) {
    py::object m = ref.read(mask);
    if (!order.is_none()) m = vmethod(m, n_index_select, int_value(-1), order);
    diff = mul(diff, m);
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
  if (masked) d.diff = mul(d.diff, vmethod(d.ref.read(n_validity), n_unsqueeze, int_value(-1)));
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
  static PyObject* by_robot = [] {
    py::object weak_dict = py::module_::import("weakref").attr("WeakKeyDictionary")();
    return weak_dict.release().ptr();  // kept for the life of the process
  }();
  py::object key = py::tuple(names);
  PyObject* per_robot = PyObject_GetItem(by_robot, robot.ptr());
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
  PyObject* argv[] = {robot.ptr(), names.ptr(), Py_True};
  static PyObject* kwnames = py::make_tuple("preserve_order").release().ptr();
  py::object found =
      steal_or_throw(PyObject_VectorcallMethod(n_find_bodies.get(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  py::object body_ids = item(found, int_value(0));
  if (!ids_by_names) {
    ids_by_names = py::dict();
    if (PyObject_SetItem(by_robot, robot.ptr(), ids_by_names.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      return body_ids;
    }
  }
  if (PyDict_SetItem(ids_by_names.ptr(), key.ptr(), body_ids.ptr()) < 0) throw py::error_already_set();
  return body_ids;
}

py::object link_position_distance(py::handle ns, py::handle env, py::handle asset_cfg, py::handle reference_cfg,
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
        call(math_fn(ns, n_transform_points), robot_links, item(inverse, int_value(0)), item(inverse, int_value(1)));
    ref = aim(reference);
    ref_links = ref.read(n_link_pos_b);
  } else {
    ref = aim(reference);
    ref_links = ref.read(n_link_pos_w);
  }
  py::object diff = sub(robot_links, ref_links);
  // The mask covers every reference link, so it comes before the selection.
  if (truthy(masking) && has_mask(reference, ref.data, n_link_pos_mask.get()))
    diff = mul(diff, vmethod(ref.read(n_link_pos_mask), n_unsqueeze, int_value(-1)));
  py::object picked = get(reference_cfg, n_body_ids);
  if (!is_full_slice(picked)) diff = pick_columns(diff, picked);
  return distance(diff, squared, return_diff);
}

py::object selector(py::handle cls, const char* name) { return cls(py::arg("name") = name); }

}  // namespace

void define_measures(py::module_& m, py::handle scene_entity_cfg) {
  py::dict ns = m.attr("__dict__");
  SignatureScope scope;
  scope.disable_function_signatures();
  // Each measure owns its default selectors: a joint-order cache built on a
  // default robot selector serves only that measure.
  auto robot = [&] { return selector(scene_entity_cfg, "robot"); };
  auto motion_reference = [&] { return selector(scene_entity_cfg, "motion_reference"); };
  py::object yes = py::bool_(true), no = py::bool_(false);

  define_function(
      m, "matching_reference_timing",
      py::cpp_function(
          [](py::object env, py::object buffer, py::object motion_reference, py::object threshold,
             py::object multiply) {
            return matching_reference_timing(env, buffer, motion_reference, threshold, multiply);
          },
          py::name("matching_reference_timing"), py::arg("env"), py::arg("buffer"), py::arg("motion_reference"),
          py::arg("check_at_keyframe_threshold"), py::arg("multiply_by_frame_interval")),
      {{"env", {}},
       {"buffer", {}},
       {"motion_reference", {}},
       {"check_at_keyframe_threshold", {}},
       {"multiply_by_frame_interval", {}}},
      "Weight per environment: buffer where the reference aims at a frame (and, with a threshold of 0 or more, "
      "where that frame is due within it), 0 elsewhere; optionally scaled by the frame interval over the step.");

  {
    py::object a = robot(), r = motion_reference();
    define_function(
        m, "get_base_position_distance",
        py::cpp_function(
            [](py::object env, py::object asset_cfg, py::object reference_cfg, py::object masking, py::object squared,
               py::object return_diff) {
              return base_position_distance(env, asset_cfg, reference_cfg, masking, squared, return_diff);
            },
            py::name("get_base_position_distance"), py::arg("env"), py::arg("asset_cfg") = a,
            py::arg("reference_cfg") = r, py::arg("masking") = yes, py::arg("squared") = no,
            py::arg("return_diff") = no),
        {{"env", {}}, {"asset_cfg", a}, {"reference_cfg", r}, {"masking", yes}, {"squared", no}, {"return_diff", no}},
        "Distance between the robot's root position and the reference base at the aimed frame (squared, or the "
        "difference itself, on request), with the base position masks applied when masking.");
  }
  {
    py::object a = robot(), r = motion_reference(), mode = py::str("axis_angle");
    define_function(
        m, "get_base_rotation_distance",
        py::cpp_function(
            [ns](py::object env, py::object asset_cfg, py::object reference_cfg, py::object difference_mode,
                 py::object masking) {
              return base_rotation_distance(ns, env, asset_cfg, reference_cfg, difference_mode, masking);
            },
            py::name("get_base_rotation_distance"), py::arg("env"), py::arg("asset_cfg") = a,
            py::arg("reference_cfg") = r, py::arg("difference_mode") = mode, py::arg("masking") = yes),
        {{"env", {}}, {"asset_cfg", a}, {"reference_cfg", r}, {"difference_mode", mode}, {"masking", yes}},
        "Rotation between the robot's root orientation and the reference base at the aimed frame ('axis_angle' "
        "angle or 'box_minus' norm), zeroed at invalid frames when masking.");
  }
  {
    py::object a = robot(), r = motion_reference();
    define_function(
        m, "get_joint_position_difference",
        py::cpp_function(
            [](py::object env, py::object asset_cfg, py::object reference_cfg, py::object masking) {
              return joint_position_difference(env, asset_cfg, reference_cfg, masking);
            },
            py::name("get_joint_position_difference"), py::arg("env"), py::arg("asset_cfg") = a,
            py::arg("reference_cfg") = r, py::arg("masking") = yes),
        {{"env", {}}, {"asset_cfg", a}, {"reference_cfg", r}, {"masking", yes}},
        "Robot minus reference joint positions at the aimed frame, in the robot's joint order, for the joints the "
        "reference selector picks.");
  }
  {
    py::object a = robot(), r = motion_reference();
    define_function(m, "get_joint_velocity_difference",
                    py::cpp_function(
                        [](py::object env, py::object asset_cfg, py::object reference_cfg, py::object masking) {
                          return joint_velocity_difference(env, asset_cfg, reference_cfg, masking);
                        },
                        py::name("get_joint_velocity_difference"), py::arg("env"), py::arg("asset_cfg") = a,
                        py::arg("reference_cfg") = r, py::arg("masking") = yes),
                    {{"env", {}}, {"asset_cfg", a}, {"reference_cfg", r}, {"masking", yes}},
                    "Robot minus reference joint velocities at the aimed frame, zeroed at invalid frames when masking; "
                    "refuses a result holding NaN.");
  }
  {
    py::object a = robot(), r = motion_reference();
    define_function(
        m, "get_link_position_distance",
        py::cpp_function(
            [ns](py::object env, py::object asset_cfg, py::object reference_cfg, py::object in_base_frame,
                 py::object masking, py::object squared, py::object return_diff) {
              return link_position_distance(ns, env, asset_cfg, reference_cfg, in_base_frame, masking, squared,
                                            return_diff);
            },
            py::name("get_link_position_distance"), py::arg("env"), py::arg("asset_cfg") = a,
            py::arg("reference_cfg") = r, py::arg("in_base_frame") = no, py::arg("masking") = yes,
            py::arg("squared") = no, py::arg("return_diff") = no),
        {{"env", {}},
         {"asset_cfg", a},
         {"reference_cfg", r},
         {"in_base_frame", no},
         {"masking", yes},
         {"squared", no},
         {"return_diff", no}},
        "Distance per reference link between the robot's link and the reference's at the aimed frame, in the world "
        "or the root frame, masked, for the links the reference selector picks.");
  }
}

}  // namespace orvo::watchbasis
