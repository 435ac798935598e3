// The component roots: live objects handed to the framework's state-tree helpers.
#include "lifecycle.hpp"

namespace orvo::lifecycle {

py::dict component_roots(py::handle self) {
  static Lazy manager_names([] { return interned_names(kManagers); });
  static Lazy terrain_names([] { return interned_names(kTerrainTensors); });
  static Name n_scene("scene"), n_sensors("sensors"), n_articulations("articulations"), n_data("data"),
      n_actuators("actuators"), n_articulation_data("articulation_data"), n_propkit("propkit"), n_terrain("terrain"),
      n_terrain_state("terrain_state");
  py::object env = env_of(self);
  py::dict roots;
  for (size_t i = 0; i < std::size(kManagers); ++i) {
    py::handle name = PyTuple_GET_ITEM(manager_names.ptr(), i);
    py::object manager = get_if_present(env, name.ptr());
    if (manager && !manager.is_none()) set_item(roots, name, manager);
  }
  py::object scene = get(env, n_scene);
  set_item(roots, n_sensors, get(scene, n_sensors));
  py::object articulations = get(scene, n_articulations);
  // All articulation data first, then all actuators, in the order of the roots:
  // a failing lookup then fails at the same articulation as the roots are read.
  py::dict data;
  for (py::handle name : mapping_keys(articulations)) set_item(data, name, get(item(articulations, name), n_data));
  set_item(roots, n_articulation_data, data);
  py::dict actuators;
  for (py::handle name : mapping_keys(articulations)) {
    py::object articulation = item(articulations, name);
    py::object owned = get(articulation, n_actuators);
    for (py::handle actuator : mapping_keys(owned)) {
      // Joined as Python text, so that any name (a lone surrogate included) keeps its exact text form.
      set_item(actuators, steal(PyUnicode_FromFormat("%S/%S", name.ptr(), actuator.ptr())), item(owned, actuator));
    }
  }
  set_item(roots, n_actuators, actuators);
  set_item(roots, n_articulations, articulations);
  py::object propkit = get_if_present(scene, n_propkit);
  set_item(roots, n_propkit, propkit ? propkit : py::object(py::dict()));
  py::object terrain = getattr_or_none(scene, n_terrain);
  if (!terrain.is_none()) {
    py::dict tensors;
    for (size_t i = 0; i < std::size(kTerrainTensors); ++i) {
      py::handle name = PyTuple_GET_ITEM(terrain_names.ptr(), i);
      py::object value = get_if_present(terrain, name.ptr());
      if (value && is_tensor(value)) set_item(tensors, name, value);
    }
    set_item(roots, n_terrain_state, tensors);
  }
  return roots;
}

}  // namespace orvo::lifecycle
