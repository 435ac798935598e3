// The configuration class of a noisy camera: the noisy-camera settings
// (GrainyeyeCfgMixin, first) on a camera configuration, naming the noisy
// camera as its sensor class.
#pragma once

#include "orvo/support.hpp"

namespace orvo::grainyeye {

inline py::object noisy_camera_cfg(const char* module, const char* name, const char* doc, py::object camera_cfg,
                                   py::object camera) {
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object mixin = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyeye_cfg", "GrainyeyeCfgMixin");
  ClassBuilder b(module, name, {std::move(mixin), std::move(camera_cfg)});
  b.doc(doc);
  b.annotate("class_type", import("builtins").attr("type")).attr("class_type", std::move(camera));
  return configclass(b.build());
}

// Module body of a noisy camera configuration: the class under its name, the only export.
inline void define_noisy_camera_cfg(py::module_& m, const char* name, const char* doc, py::object camera_cfg,
                                    py::object camera) {
  m.attr(name) = noisy_camera_cfg(PyModule_GetName(m.ptr()), name, doc, std::move(camera_cfg), std::move(camera));
  py::list exports;
  exports.append(name);
  m.attr("__all__") = exports;
}

}  // namespace orvo::grainyeye
