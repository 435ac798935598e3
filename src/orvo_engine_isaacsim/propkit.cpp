// Rigid objects of a task: whether this engine loads an object's resource and
// how (USD directly, meshes converted to USD first), the platform's rigid-object
// configuration that spawns it, and the physics material bound on every
// spawned instance of an object with collision. Loads before the simulator
// boots: the conformance check imports nothing, the rest imports the platform
// only when it runs.
#include "orvo/closure.hpp"

namespace orvo::propkit {
namespace {

// Turns an object reference into a spawnable platform configuration in three stages: the format
// check picks direct loading or mesh conversion, the configuration builder fills a USD spawner
// accordingly, and for colliding objects the spawner's function is wrapped. That wrapper runs
// later, when the platform spawns the object: it calls the original function first, then creates
// and binds one material per matched root. The accepted formats live in the module's globals,
// which both the check and the builder consult.
constexpr const char* kEngine = "isaacsim";
constexpr const char* kMaterialLeaf = "/physicsMaterial";

// The module's format sets, read from its globals on every call.
bool is_mesh(const Globals& mod, py::handle format) { return contains(mod["_MESH_FORMATS"], format); }
bool is_usd(const Globals& mod, py::handle format) { return contains(mod["_USD_FORMATS"], format); }

// Lower-cases the path's suffix, refuses it if neither format set holds it, and otherwise adds two
// entries to the report the reference returned. For example, a suffix of ".OBJ" becomes ".obj", is
// found among the mesh formats, and yields "mesh_to_usd".
py::object rigid_object_conformance(const Globals& mod, py::handle ref) {
  py::object report = ref.attr("resource_report")(kEngine);
  py::object path = ref.attr("resource_path")(kEngine);
  py::object format = path.attr("suffix").attr("lower")();
  const bool usd = is_usd(mod, format);
  if (!usd && !is_mesh(mod, format)) {
    value_error("Isaac rigid object " + quoted(ref.attr("name")) + " has unsupported resource format " +
                quoted(format) + ".");
  }
  report["resource_format"] = format;
  report["native_load"] = usd ? "direct_usd" : "mesh_to_usd";
  return report;
}

// Binds a physics material of the captured friction on the root prim of every
// spawned instance, after the wrapped spawn function has spawned them.
py::object spawn_with_material(py::object wrapped, py::object friction, py::object prim_path, py::object cfg,
                               py::object translation, py::object orientation) {
  py::object usd = import_from("pxr", "Usd");
  py::object usd_physics = import_from("pxr", "UsdPhysics");
  py::object usd_shade = import_from("pxr", "UsdShade");
  py::object sim_utils = import("isaaclab.sim");

  // The wrapped function gets a configuration naming itself as func, so it does not meet this
  // wrapper there. It has to run before the path search below, which looks for the prims it
  // creates.
  py::object spawned = wrapped(prim_path, cfg.attr("replace")(py::arg("func") = wrapped),
                               py::arg("translation") = translation, py::arg("orientation") = orientation);
  py::object stage = sim_utils.attr("get_current_stage")();
  // One prim path expression can match several instances, and each match gets its own material and
  // binding.
  py::object roots = sim_utils.attr("find_matching_prim_paths")(prim_path);
  if (py::len(roots) == 0) {
    // A material declared for an object that is nowhere on the stage is a failed spawn, not a success.
    runtime_error("Isaac physics material matched no rigid object at " + quoted(prim_path) + ".");
  }
  py::object collision_api = usd_physics.attr("CollisionAPI");
  for (py::handle root : roots) {
    std::string root_path = str(root);
    // The material sits directly under its instance: a root "/World/Box" gives
    // "/World/Box/physicsMaterial".
    std::string material_path = root_path + kMaterialLeaf;
    py::object material_cfg = sim_utils.attr("RigidBodyMaterialCfg")(
        py::arg("static_friction") = friction, py::arg("dynamic_friction") = friction, py::arg("restitution") = 0.0);
    // Creates the material prim on the stage; the binding further down fetches it by this path, so
    // this must come first.
    material_cfg.attr("func")(material_path, material_cfg);
    py::object root_prim = stage.attr("GetPrimAtPath")(root_path);
    if (!truthy(root_prim.attr("IsValid")())) {
      runtime_error("Isaac rigid object did not spawn at " + quoted(root) + ".");
    }
    bool has_collision = false;
    // A plain USD traversal does not descend into instanceable prims. Instance proxies are
    // included so that collision geometry inside them is counted too.
    py::object range = usd.attr("PrimRange")(root_prim, usd.attr("TraverseInstanceProxies")());
    for (py::handle prim : range) {
      if (truthy(prim.attr("HasAPI")(collision_api))) {
        has_collision = true;
        break;  // only presence matters: the binding is made once, on the root
      }
    }
    if (!has_collision) {
      runtime_error("Isaac rigid object at " + quoted(root) +
                    " has no collision geometry for its declared material "
                    "binding.");
    }
    // The binding is made on the root with a strength that overrides bindings on prims below it,
    // so the declared friction also wins over materials the asset brings along. The "physics"
    // purpose keeps it apart from the binding used for rendering.
    py::object material = usd_shade.attr("Material")(stage.attr("GetPrimAtPath")(material_path));
    usd_shade.attr("MaterialBindingAPI")
        .attr("Apply")(root_prim)
        .attr("Bind")(material, py::arg("bindingStrength") = usd_shade.attr("Tokens").attr("strongerThanDescendants"),
                      py::arg("materialPurpose") = "physics");
  }
  return spawned;
}

// Reads the spawner's current func before replacing it, so the wrapper holds the original function
// and does not call itself. The Python-visible function is created once, on first use, and shared;
// only the two bound arguments differ between spawners.
py::object with_physics_material(py::object spawn, py::object friction) {
  static Lazy core([] {
    return function<"spawn_with_material(wrapped, friction, /, prim_path, cfg, translation=None, orientation=None)">(
        module_name(), &spawn_with_material,
        "Spawn with the wrapped spawn function, then bind a physics material on every spawned instance.", {},
        "_with_physics_material.<locals>.spawn_with_material");
  });
  // Fixes the first two parameters, leaving a callable that takes prim_path, cfg, translation and
  // orientation, as the platform calls a spawn function.
  py::object fn = bind_front(core, py::make_tuple(spawn.attr("func"), friction));
  return spawn.attr("replace")(py::arg("func") = fn);
}

py::object rigid_object_cfg(const Globals& mod, py::handle ref, py::object prim_path) {
  py::object view = ref.attr("for_engine")(kEngine);
  py::object report = rigid_object_conformance(mod, ref);  // refuses before anything is imported
  py::object path = ref.attr("resource_path")(kEngine);
  // Taken from the report, where the suffix is already lower-cased, so the branch below agrees
  // with the check that accepted it.
  py::str format(report["resource_format"]);

  py::object sim_utils = import("isaaclab.sim");
  py::object rigid_object_cls = import_from("isaaclab.assets", "RigidObjectCfg");
  py::object converter_cls = import_from("isaaclab.sim.converters", "MeshConverter");
  py::object converter_cfg_cls = import_from("isaaclab.sim.converters", "MeshConverterCfg");

  // Built for non-colliding objects as well: the flag is then passed as false explicitly, not left
  // unset.
  py::object collision =
      sim_utils.attr("CollisionPropertiesCfg")(py::arg("collision_enabled") = view.attr("collision_enabled"));
  py::object rigid = sim_utils.attr("RigidBodyPropertiesCfg")(py::arg("kinematic_enabled") = view.attr("kinematic"));
  py::object mass = sim_utils.attr("MassPropertiesCfg")(py::arg("mass") = view.attr("mass"));

  // The None defaults are what the spawner receives for a mesh; only the USD branch fills them in.
  py::object usd_path, scale = py::none(), mass_props = py::none(), collision_props = py::none(),
                       rigid_props = py::none();
  if (is_mesh(mod, format)) {
    // The conversion carries the scale and the property sets; the spawner gets none of them.
    py::object mesh_scale = view.attr("scale");
    // Convex decomposition is requested only for a colliding mesh; otherwise no collision
    // approximation is passed.
    py::object mesh_collision =
        truthy(view.attr("collision_enabled")) ? sim_utils.attr("ConvexDecompositionPropertiesCfg")() : py::none();
    // Constructing the converter performs the conversion, so the simulator must be running by now
    // and usd_path can be read straight afterwards.
    py::object converter = converter_cls(
        converter_cfg_cls(py::arg("asset_path") = py::str(path), py::arg("scale") = mesh_scale,
                          py::arg("mass_props") = mass, py::arg("collision_props") = collision,
                          py::arg("rigid_props") = rigid, py::arg("mesh_collision_props") = mesh_collision));
    usd_path = converter.attr("usd_path");
  } else {
    // A USD file is used as it is, so scale and properties go to the spawner here. Each format
    // passes them through one place only: a mesh scaled by 2 in both converter and spawner would
    // end up 4 times its size.
    usd_path = py::str(path);
    scale = view.attr("scale");
    mass_props = mass;
    collision_props = collision;
    rigid_props = rigid;
  }
  py::object spawn = sim_utils.attr("UsdFileCfg")(
      py::arg("usd_path") = usd_path, py::arg("scale") = scale, py::arg("mass_props") = mass_props,
      py::arg("collision_props") = collision_props, py::arg("rigid_props") = rigid_props);
  // Objects without collision keep the plain spawner, since the wrapper raises an error when it
  // finds no collision geometry under a root.
  if (truthy(view.attr("collision_enabled"))) spawn = with_physics_material(spawn, view.attr("friction"));

  py::object pos = view.attr("initial_position");
  py::object rot = view.attr("initial_quaternion_wxyz");
  py::object lin_vel = view.attr("initial_linear_velocity");
  py::object ang_vel = view.attr("initial_angular_velocity");
  // The quaternion is handed over in w, x, y, z order without reordering.
  py::object init_state = rigid_object_cls.attr("InitialStateCfg")(
      py::arg("pos") = pos, py::arg("rot") = rot, py::arg("lin_vel") = lin_vel, py::arg("ang_vel") = ang_vel);
  return rigid_object_cls(py::arg("prim_path") = prim_path, py::arg("spawn") = spawn,
                          py::arg("init_state") = init_state);
}

}  // namespace
}  // namespace orvo::propkit

ORVO_MODULE(propkit, m) {
  using namespace orvo;
  // Entries need the leading dot and lower case, because they are compared with a lower-cased path
  // suffix. A format added here passes the check and goes to the mesh converter.
  m.attr("_MESH_FORMATS") = py::frozenset(py::make_tuple(".fbx", ".obj", ".stl"));
  m.attr("_USD_FORMATS") = py::frozenset(py::make_tuple(".usd", ".usda", ".usdc"));
  // Both functions below capture this handle and look the sets up through it when called, so
  // rebinding a set in the module takes effect on the next call.
  Globals mod(m);

  def<"rigid_object_conformance(ref: typing.Any) -> collections.abc.Mapping[str, typing.Any]">(
      m, [mod](py::object ref) { return propkit::rigid_object_conformance(mod, ref); },
      "The framework's report of the object's resource for this engine, with its format and how it is loaded.");
  def<"rigid_object_cfg(ref: typing.Any, *, prim_path: str) -> typing.Any">(
      m, [mod](py::object ref, py::object prim_path) { return propkit::rigid_object_cfg(mod, ref, prim_path); },
      "The platform's rigid-object configuration that spawns the object at the prim path (meshes are converted "
      "to USD first).");
  def<"_with_physics_material(spawn: typing.Any, friction: float) -> typing.Any">(
      m, &propkit::with_physics_material,
      "A copy of the spawner configuration whose spawn function also binds a physics material of that friction "
      "on every spawned instance.");

  // The underscore-named wrapper function is left out of the export list but stays reachable as a
  // module attribute.
  set_all(m, {"rigid_object_cfg", "rigid_object_conformance"});
}
