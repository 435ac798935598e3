// Joint and link correspondence between the robot and a motion reference,
// which may declare its channels in an order of its own.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_joint_names("joint_names"), n_joint_ids("joint_ids"), n_device("device"), n_index("index");
Name n_index_select("index_select"), n_cfg("cfg"), n_link_of_interests("link_of_interests");
Name n_runtime("_runtime"), n_ref("ref"), n_links("links");
Name n_joint_order("_main_monitor_joint_order");
// The (reference names, robot names) the cached order was built for: one robot
// selector (a measure's default one, say) may serve references of different
// joint orders, and each must get its own permutation.
Name n_joint_order_key("_main_monitor_joint_order_names");

CachedAttr torch_tensor("torch", "tensor");
CachedAttr torch_long("torch", "long");

py::tuple as_tuple(py::handle seq) { return py::tuple(py::reinterpret_borrow<py::object>(seq)); }

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object as_set(py::handle seq) { return steal_or_throw(PySet_New(seq.ptr())); }

}  // namespace

py::object native_joint_order(py::handle asset, py::handle reference, py::handle asset_cfg, py::handle values) {
  // A reference without a joint order of its own is taken to be in the robot's.
  py::object declared = get_if_present(reference, n_joint_names);
  if (!declared) return py::none();
  py::tuple ref_names = as_tuple(declared);
  if (ref_names.empty()) return py::none();
  py::tuple robot_names = as_tuple(get(asset, n_joint_names));
  if (equal(ref_names, robot_names)) return py::none();
  if (!equal(as_set(ref_names), as_set(robot_names)))
    value_error("Monitor joint comparison requires matching named joint inventories.");
  py::object key = py::make_tuple(ref_names, robot_names);
  py::object order = get_or_none(asset_cfg, n_joint_order);
  if (!order.is_none()) {
    py::object built_for = get_or_none(asset_cfg, n_joint_order_key);
    if (built_for.is_none() || equal(built_for, key)) return order;
  }
  // Built once per robot selector and joint-name pair: element k is where the
  // robot's k-th joint sits among the reference's channels.
  py::list positions(robot_names.size());
  for (size_t k = 0; k < robot_names.size(); ++k) {
    Py_ssize_t at = PySequence_Index(ref_names.ptr(), robot_names[k].ptr());
    if (at < 0) throw py::error_already_set();
    positions[k] = py::int_(at);
  }
  order = torch_tensor(positions, py::arg("dtype") = torch_long.get(), py::arg("device") = get(values, n_device));
  if (PyObject_SetAttr(asset_cfg.ptr(), n_joint_order.get(), order.ptr()) < 0) throw py::error_already_set();
  if (PyObject_SetAttr(asset_cfg.ptr(), n_joint_order_key.get(), key.ptr()) < 0) throw py::error_already_set();
  return order;
}

py::object joint_values_in_native_order(py::handle asset, py::handle reference, py::handle values,
                                        py::handle asset_cfg) {
  py::object order = native_joint_order(asset, reference, asset_cfg, values);
  if (order.is_none()) return py::reinterpret_borrow<py::object>(values);
  return vmethod(values, n_index_select, int_value(-1), order);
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
  for (py::handle i : py::iter(ids)) picked.append(vmethod(robot_names, n_index, item(ref_names, i)));
  return std::move(picked);
}

py::object link_names(py::handle reference) {
  py::object chosen = get_or_none(get(reference, n_cfg), n_link_of_interests);
  if (!chosen.is_none()) return chosen;
  return as_tuple(get(get(get(reference, n_runtime), n_ref), n_links));
}

}  // namespace orvo::watchbasis
