// The component roots: live objects handed to the framework's state-tree helpers.
#include <string>

#include "lifecycle.hpp"

namespace orvo::lifecycle {

py::dict component_roots(py::handle self) {
  py::object env = env_of(self);
  py::dict roots;
  for (const char* name : kManagers) {
    py::object manager = getattr_or_none(env, name);
    if (!manager.is_none()) roots[name] = manager;
  }
  py::object scene = env.attr("scene");
  roots["sensors"] = scene.attr("sensors");
  py::object articulations = scene.attr("articulations");
  // All articulation data first, then all actuators, in the order of the roots:
  // a failing lookup then fails at the same articulation as the roots are read.
  py::dict data;
  for (py::handle name : mapping_keys(articulations)) data[name] = articulations[name].attr("data");
  roots["articulation_data"] = data;
  py::dict actuators;
  for (py::handle name : mapping_keys(articulations)) {
    py::object articulation = articulations[name];
    std::string prefix = py::str(name).cast<std::string>() + "/";
    py::object owned = articulation.attr("actuators");
    for (py::handle actuator : mapping_keys(owned)) {
      actuators[py::str(prefix + py::str(actuator).cast<std::string>())] = owned[actuator];
    }
  }
  roots["actuators"] = actuators;
  roots["articulations"] = articulations;
  py::object propkit = getattr_or(scene, "propkit", missing());
  roots["propkit"] = propkit.is(missing()) ? py::object(py::dict()) : propkit;
  py::object terrain = getattr_or_none(scene, "terrain");
  if (!terrain.is_none()) {
    py::dict tensors;
    for (const char* name : kTerrainTensors) {
      py::object value = getattr_or_none(terrain, name);
      if (is_tensor(value)) tensors[name] = value;
    }
    roots["terrain_state"] = tensors;
  }
  return roots;
}

}  // namespace orvo::lifecycle
