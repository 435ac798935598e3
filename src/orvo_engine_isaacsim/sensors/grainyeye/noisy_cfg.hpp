// The configuration class of a noisy camera: the noisy-camera settings
// (GrainyeyeCfgMixin, first) on a camera configuration, naming the noisy
// camera as its sensor class.
#pragma once

#include "orvo/records.hpp"

namespace orvo::grainyeye {

// Module body of a noisy camera configuration: the class under its name, the only export.
inline void define_noisy_camera_cfg(py::module_& m, const char* name, const char* doc, py::object camera_cfg,
                                    py::object camera) {
  py::object mixin = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyeye_cfg", "GrainyeyeCfgMixin");
  RecordBuilder b(m, name, {std::move(mixin), std::move(camera_cfg)});
  b.doc(doc).field("class_type", builtin("type"), std::move(camera));
  b.build();
}

}  // namespace orvo::grainyeye
