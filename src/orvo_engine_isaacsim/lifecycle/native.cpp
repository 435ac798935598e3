// Native physics properties of the scene's articulations and rigid objects,
// read and written through their physics views ("native_properties" entry).
#include <string>
#include <vector>

#include "lifecycle.hpp"

namespace orvo::lifecycle {

namespace {

constexpr const char* kKinds[] = {"articulations", "propkit"};

bool is_shape_property(const char* name) {
  for (const char* p : kShapeProperties) {
    if (std::string(p) == name) return true;
  }
  return false;
}

std::vector<const char*> candidates(const std::string& kind) {
  std::vector<const char*> out(std::begin(kBodyProperties), std::end(kBodyProperties));
  // Rigid objects never contribute joint properties, whatever their view offers.
  if (kind == "articulations") out.insert(out.end(), std::begin(kJointProperties), std::end(kJointProperties));
  return out;
}

bool offers(py::handle fn) { return !fn.is(missing()) && PyCallable_Check(fn.ptr()); }

}  // namespace

py::dict native_property_views(py::handle self) {
  py::object scene = env_of(self).attr("scene");
  py::dict views;
  for (const char* kind : kKinds) {
    py::dict of_kind;
    py::object assets = getattr_or(scene, kind, missing());
    if (!assets.is(missing())) {
      for (py::handle name : mapping_keys(assets)) of_kind[name] = assets[name].attr("root_physx_view");
    }
    views[kind] = of_kind;
  }
  return views;
}

py::dict capture_native_properties(py::handle self) {
  py::object views = self.attr("_native_property_views")();
  py::dict tree;
  for (py::handle kind_key : mapping_keys(views)) {
    std::string kind = py::str(kind_key).cast<std::string>();
    py::object of_kind = views[kind_key];
    py::dict assets;
    std::vector<const char*> props = candidates(kind);
    for (py::handle name : mapping_keys(of_kind)) {
      py::object view = of_kind[name];
      py::dict captured;
      for (const char* prop : props) {
        if (is_shape_property(prop)) {
          py::object max_shapes = getattr_or(view, "max_shapes", missing());
          if (!max_shapes.is(missing())) {
            int zero = PyObject_RichCompareBool(max_shapes.ptr(), py::int_(0).ptr(), Py_EQ);
            if (zero < 0) throw py::error_already_set();
            if (zero) continue;  // the view has no collision shapes to report
          }
        }
        // Both looked up before either is tested; the setter is only probed.
        py::object getter = getattr_or(view, ("get_" + std::string(prop)).c_str(), missing());
        py::object setter = getattr_or(view, ("set_" + std::string(prop)).c_str(), missing());
        if (!offers(getter) || !offers(setter)) continue;
        py::object value = getter();
        if (!is_tensor(value)) {
          snapshot_error("Isaac native property " + kind + "." + py::str(name).cast<std::string>() + "." + prop +
                         " is not a tensor.");
        }
        captured[prop] = value.attr("detach")().attr("clone")();
      }
      assets[name] = captured;
    }
    tree[kind_key] = assets;
  }
  return tree;
}

void restore_native_properties(py::handle self, py::handle state, py::handle current) {
  static CachedAttr arange("torch", "arange");
  static CachedAttr int32("torch", "int32");
  py::object views = self.attr("_native_property_views")();
  for (py::handle kind : mapping_keys(views)) {
    py::object of_kind = views[kind];
    for (py::handle name : mapping_keys(of_kind)) {
      py::object view = of_kind[name];
      py::object live_props = current[kind][name];
      py::object saved_props = state[kind][name];
      bool restored_com = false;
      for (py::handle prop_key : mapping_keys(live_props)) {
        std::string prop = py::str(prop_key).cast<std::string>();
        py::object target = live_props[prop_key];
        py::object device = target.attr("device");
        py::object value = saved_props[prop_key].attr("to")(device).attr("contiguous")();
        if (value.attr("numel")().cast<long long>() == 0) continue;
        // Inertias are taken relative to the centre of mass: once the centres of mass of this
        // asset were written, its inertias are written too even when they compare equal.
        bool force = prop == "inertias" && restored_com;
        if (!force && value.attr("equal")(target).cast<bool>()) continue;
        py::object first = value.attr("shape")[py::int_(0)];
        py::object indices = arange(first, py::arg("dtype") = int32.get(), py::arg("device") = device);
        view.attr(("set_" + prop).c_str())(value, indices);
        if (prop == "coms") restored_com = true;
      }
    }
  }
}

}  // namespace orvo::lifecycle
