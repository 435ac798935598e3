// Module orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data: the volume-points
// record. It needs the tensor library alone, so it loads without the simulator.
#include "orvo/support.hpp"

namespace orvo::bodyspeck_data {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data";

// Body fields (E, B, k) and point fields (E, B, P, 3), in declaration order.
constexpr std::pair<const char*, int> kBodyFields[] = {{"pos_w", 3}, {"quat_w", 4}, {"vel_w", 3}, {"ang_vel_w", 3}};
constexpr const char* kPointFields[] = {"points_pos_w", "points_vel_w", "penetration_offset"};

py::object make_zero(py::object cls, py::object num_envs, py::object num_bodies, py::object point_num_each_body,
                     py::object device, py::object dtype) {
  py::object zeros = import("torch").attr("zeros");
  py::dict fields;
  // Seven separate tensors: no two share storage; quat_w is all zeros too.
  for (const auto& [name, width] : kBodyFields)
    fields[name] =
        zeros(py::make_tuple(num_envs, num_bodies, width), py::arg("device") = device, py::arg("dtype") = dtype);
  fields["point_num_each_body"] = point_num_each_body;
  for (const char* name : kPointFields)
    fields[name] = zeros(py::make_tuple(num_envs, num_bodies, point_num_each_body, 3), py::arg("device") = device,
                         py::arg("dtype") = dtype);
  return cls(**fields);
}

}  // namespace
}  // namespace orvo::bodyspeck_data

ORVO_MODULE(bodyspeck_data, m) {
  using namespace orvo;
  using namespace orvo::bodyspeck_data;
  py::object torch = import("torch");
  py::object missing = import_from("dataclasses", "MISSING");

  ClassBuilder b(kModule, "BodyspeckData", {});
  b.doc(
      "Per-body poses and velocities and per-point world positions, velocities and penetration offsets of the "
      "volume-points sensor (E environments, B bodies, P points per body).");
  py::object tensor = torch.attr("Tensor");
  for (const char* name : {"pos_w", "quat_w", "vel_w", "ang_vel_w"}) b.annotate(name, tensor).attr(name, missing);
  b.annotate("point_num_each_body", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)))
      .attr("point_num_each_body", missing);
  for (const char* name : kPointFields) b.annotate(name, tensor).attr(name, missing);
  ClassRef cls = b.ref();
  b.staticmethod<"make_zero(num_envs, num_bodies, point_num_each_body, device='cpu', dtype=torch.float32)">(
      [cls](py::object num_envs, py::object num_bodies, py::object point_num_each_body, py::object device,
            py::object dtype) {
        return make_zero(cls.object(), num_envs, num_bodies, point_num_each_body, device, dtype);
      },
      "A new record of zeros: seven separate tensors on `device` with element type `dtype`.");
  // The plain record facility, without options: a generated constructor that
  // requires all eight fields.
  m.attr("BodyspeckData") = import_from("dataclasses", "dataclass")(b.build());
  set_all(m, {"BodyspeckData"});
}
