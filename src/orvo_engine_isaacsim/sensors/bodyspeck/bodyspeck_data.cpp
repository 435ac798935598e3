// Module orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data: the volume-points
// record. It needs the tensor library alone, so it loads without the simulator.
#include "orvo/support.hpp"
#include "orvo/tensor_checks.hpp"
#include "orvo/torch.hpp"

namespace orvo::bodyspeck_data {
namespace {

// Body fields (E, B, k) and point fields (E, B, P, 3), in declaration order.
constexpr std::pair<const char*, int> kBodyFields[] = {{"pos_w", 3}, {"quat_w", 4}, {"vel_w", 3}, {"ang_vel_w", 3}};
constexpr const char* kPointFields[] = {"points_pos_w", "points_vel_w", "penetration_offset"};

// Refuses, before anything is allocated, a record whose seven tensors the device's memory cannot hold,
// naming the sizes asked for. Values that are no sizes (negative, not integers) and element types that
// are not the tensor library's are left to the tensor library, which names them itself.
void check_size(py::handle num_envs, py::handle num_bodies, py::handle point_num_each_body, py::handle device,
                py::handle dtype) {
  double e = size_of(num_envs), b = size_of(num_bodies), p = size_of(point_num_each_body);
  py::object itemsize = getattr_or_none(dtype, "itemsize");
  if (e < 0 || b < 0 || p < 0 || !PyLong_Check(itemsize.ptr())) return;
  int body_width = 0;
  for (const auto& field : kBodyFields) body_width += field.second;
  double elements = e * b * (body_width + 3.0 * std::size(kPointFields) * p);
  check_fits("BodyspeckData of num_envs=" + str(num_envs) + ", num_bodies=" + str(num_bodies) +
                 ", point_num_each_body=" + str(point_num_each_body),
             elements * PyLong_AsDouble(itemsize.ptr()), device);
}

py::object make_zero(py::object cls, py::object num_envs, py::object num_bodies, py::object point_num_each_body,
                     py::object device, py::object dtype) {
  check_size(num_envs, num_bodies, point_num_each_body, device, dtype);
  py::dict fields;
  // Seven separate tensors: no two share storage; quat_w is all zeros too.
  for (const auto& [name, width] : kBodyFields)
    fields[name] =
        torch_zeros(py::make_tuple(num_envs, num_bodies, width), py::arg("device") = device, py::arg("dtype") = dtype);
  fields["point_num_each_body"] = point_num_each_body;
  for (const char* name : kPointFields)
    fields[name] = torch_zeros(py::make_tuple(num_envs, num_bodies, point_num_each_body, 3), py::arg("device") = device,
                               py::arg("dtype") = dtype);
  return cls(**fields);
}

}  // namespace
}  // namespace orvo::bodyspeck_data

ORVO_MODULE(bodyspeck_data, m) {
  using namespace orvo;
  using namespace orvo::bodyspeck_data;
  // A plain dataclass, not a configuration record: its fields are marked as
  // the dataclass facility marks them, so the module loads without the platform.
  py::object missing = import_from("dataclasses", "MISSING");

  ClassBuilder b(module_name(), "BodyspeckData", {});
  b.doc(
      "Per-body poses and velocities and per-point world positions, velocities and penetration offsets of the "
      "volume-points sensor (E environments, B bodies, P points per body).");
  py::object tensor = py::reinterpret_borrow<py::object>(tensor_type());
  for (const char* name : {"pos_w", "quat_w", "vel_w", "ang_vel_w"}) b.annotate(name, tensor).attr(name, missing);
  b.annotate("point_num_each_body", builtin("int")).attr("point_num_each_body", missing);
  for (const char* name : kPointFields) b.annotate(name, tensor).attr(name, missing);
  ClassRef cls = b.ref();
  b.staticmethod<"make_zero(num_envs, num_bodies, point_num_each_body, device='cpu', dtype=torch.float32)">(
      [cls](py::object num_envs, py::object num_bodies, py::object point_num_each_body, py::object device,
            py::object dtype) {
        return make_zero(cls.get(), num_envs, num_bodies, point_num_each_body, device, dtype);
      },
      "A new record of zeros: seven separate tensors on `device` with element type `dtype`.");
  // The plain record facility, without options: a generated constructor that
  // requires all eight fields.
  m.attr("BodyspeckData") = import_from("dataclasses", "dataclass")(b.build());
  set_all(m, {"BodyspeckData"});
}
