// Completing the simulation configuration from the engine profile: the GPU
// contact budget and material by terrain, then gravity and PhysX settings.
// A profile value of None never overrides anything.
#include "adapter.hpp"

namespace orvo::adapter {
namespace {

// Mesh terrains produce far more contacts than a plane; their defaults are
// sized for that.
constexpr long kMeshPatchCount = 327680;         // 5 * 65536
constexpr long kMeshCollisionStack = 536870912;  // 2 ** 29

void configure_contact_budget(py::handle sim, py::handle profile, py::handle terrain_kind,
                              py::handle terrain_material) {
  bool mesh_terrain = text_is(terrain_kind, "generator") || text_is(terrain_kind, "rough");
  py::object physx = sim.attr("physx");
  py::object get = profile.attr("get");

  py::object patch = get("gpu_max_rigid_patch_count");
  if (!patch.is_none())
    physx.attr("gpu_max_rigid_patch_count") = patch;
  else if (mesh_terrain)
    physx.attr("gpu_max_rigid_patch_count") = py::int_(kMeshPatchCount);

  py::object contacts = get("gpu_max_rigid_contact_count");
  if (!contacts.is_none()) physx.attr("gpu_max_rigid_contact_count") = contacts;

  py::object stack = get("gpu_collision_stack_size");
  if (!stack.is_none())
    physx.attr("gpu_collision_stack_size") = stack;
  else if (mesh_terrain)
    physx.attr("gpu_collision_stack_size") = py::int_(kMeshCollisionStack);

  py::object use_material = get("use_terrain_physics_material", false);
  if (truthy(use_material) || mesh_terrain)
    sim.attr("physics_material") = py::reinterpret_borrow<py::object>(terrain_material);
}

void configure_physics(py::handle sim, py::handle profile) {
  py::object get = profile.attr("get");
  if (!get("gravity").is_none()) sim.attr("gravity") = profile[py::str("gravity")];
  // The field list comes from the PhysX settings themselves: profile keys
  // that name no PhysX field belong to other readers of the profile.
  py::object physx = sim.attr("physx");
  py::object fields = import_from("dataclasses", "fields")(physx);
  for (py::handle field : fields) {
    py::object name = field.attr("name");
    if (get(name).is_none()) continue;
    py::setattr(physx, name, py::object(profile[name]));
  }
}

}  // namespace

void define_sim_cfg(py::module_& m) {
  def<"_configure_sim_contact_budget(sim, profile, terrain_kind, terrain_material)">(
      m, &configure_contact_budget, "Size the GPU contact buffers and choose the physics material for the terrain.");
  def<"_configure_sim_physics(sim, profile)">(m, &configure_physics, "Copy the profile's gravity and PhysX settings.");
}

}  // namespace orvo::adapter
