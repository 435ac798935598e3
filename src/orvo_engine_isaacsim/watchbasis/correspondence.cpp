// Joint and link correspondence between the robot and a motion reference,
// which may declare its channels in an order of its own.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_index("index"), n_cfg("cfg"), n_link_of_interests("link_of_interests");
Name n_joint_order("_main_monitor_joint_order");
// The (reference names, robot names) the cached order was built for: one robot
// selector (a measure's default one, say) may serve references of different
// joint orders, and each must get its own permutation.
Name n_joint_order_key("_main_monitor_joint_order_names");

py::tuple as_tuple(py::handle seq) { return py::tuple(py::reinterpret_borrow<py::object>(seq)); }
py::object as_set(py::handle seq) { return steal(PySet_New(seq.ptr())); }

}  // namespace

py::object native_joint_order(py::handle asset, py::handle reference, py::handle asset_cfg, py::handle values) {
  // A reference without a joint order of its own is taken to be in the robot's.
  py::object declared = get_if_present(reference, n_joint_names);
  if (!declared) return py::none();
  py::tuple ref_names = as_tuple(declared);
  if (ref_names.empty()) return py::none();
  py::tuple robot_names = as_tuple(get(asset, n_joint_names));
  if (equal(ref_names, robot_names)) return py::none();
  py::object key = py::make_tuple(ref_names, robot_names);
  py::object order = getattr_or_none(asset_cfg, n_joint_order);
  py::object built_for = order.is_none() ? py::none() : getattr_or_none(asset_cfg, n_joint_order_key);
  // An order built for these very names passed the inventory check then.
  if (!built_for.is_none() && equal(built_for, key)) return order;
  if (!equal(as_set(ref_names), as_set(robot_names)))
    value_error("Monitor joint comparison requires matching named joint inventories.");
  if (!order.is_none() && built_for.is_none()) return order;
  // Built once per robot selector and joint-name pair: element k is where the
  // robot's k-th joint sits among the reference's channels.
  py::list positions(robot_names.size());
  for (size_t k = 0; k < robot_names.size(); ++k) {
    Py_ssize_t at = PySequence_Index(ref_names.ptr(), robot_names[k].ptr());
    if (at < 0) throw py::error_already_set();
    positions[k] = py::int_(at);
  }
  static KwNames kw_dtype_device{"dtype", "device"};
  order = call_kw(torch_tensor, kw_dtype_device, positions, torch_int64, get(values, n_device));
  set(asset_cfg, n_joint_order, order);
  set(asset_cfg, n_joint_order_key, key);
  return order;
}

py::object joint_values_in_native_order(py::handle asset, py::handle reference, py::handle values,
                                        py::handle asset_cfg) {
  py::object order = native_joint_order(asset, reference, asset_cfg, values);
  if (order.is_none()) return py::reinterpret_borrow<py::object>(values);
  return call_method(values, n_index_select, py::int_(-1), order);
}

py::object joint_selection(py::handle asset, py::handle reference, py::handle reference_cfg) {
  py::object ids = get(reference_cfg, n_joint_ids);
  if (is_full_slice(ids)) return py::reinterpret_borrow<py::object>(full_slice());
  py::object robot_names = get(asset, n_joint_names);
  // Without a joint order of its own the ids are robot joint positions.
  py::object declared = get_if_present(reference, n_joint_names);
  if (!declared) declared = robot_names;
  py::tuple ref_names = as_tuple(declared);
  py::list picked;
  for (py::handle i : py::iter(ids)) picked.append(call_method(robot_names, n_index, item(ref_names, i)));
  return std::move(picked);
}

py::object link_names(py::handle reference) {
  py::object chosen = getattr_or_none(get(reference, n_cfg), n_link_of_interests);
  if (!chosen.is_none()) return chosen;
  return as_tuple(get(get(get(reference, n_runtime), n_ref), n_links));
}

void define_correspondence(py::module_& m) {
  def<"_joint_values_in_native_order(asset, reference, values, asset_cfg)">(
      m, &joint_values_in_native_order,
      "Reference joint values (last axis in the reference's order) in the robot's joint order; the permutation is "
      "cached on the robot selector.");
  def<"_joint_selection(asset, reference, reference_cfg)">(
      m, &joint_selection, "Robot joint indices of the reference joints the selector picks, or the full slice.");
  def<"_link_names(reference)">(m, &link_names,
                                "Names of the reference's link channels, in the order of its link data.");
}

}  // namespace orvo::watchbasis
