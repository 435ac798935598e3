// Body discovery and initialisation: the bodies the prim path names, one
// rigid-body view over them in every environment, the point pattern and a
// zeroed record. Everything is worked out first and stored only once every
// check has passed, so a failed initialisation leaves the sensor as it was.
#include "bodyspeck.hpp"
#include "orvo/closure.hpp"
#include "orvo/records.hpp"

namespace orvo::bodyspeck {
namespace {

// The last path component of each of the view's first `num_bodies` prims.
py::list names_in_view(py::handle view, py::ssize_t num_bodies) {
  py::list names;
  py::sequence paths = view.attr("prim_paths");
  for (py::ssize_t i = 0; i < num_bodies && i < py::len(paths); ++i) {
    std::string path = str(paths[i]);
    names.append(path.substr(path.rfind('/') + 1));
  }
  return names;
}

// The point generator, refused with a clear message while it is not set.
py::object generator_of(py::handle cfg) {
  py::object dotsower = getattr_or_none(cfg, "dotsower");
  py::object missing = orvo::missing();
  py::object func =
      dotsower.is_none() || dotsower.is(missing) ? py::object(py::none()) : getattr_or_none(dotsower, "func");
  if (func.is_none() || func.is(missing) || !PyCallable_Check(func.ptr()))
    runtime_error(
        "volume-points sensor has no point generator: set its configuration's 'dotsower' to a generator "
        "configuration such as Grid3dDotsowerCfg().");
  return dotsower;
}

bool leaf_matches(py::handle leaf_regex, py::handle prim) {
  return !leaf_regex.attr("fullmatch")(prim.attr("GetName")()).is_none();
}

}  // namespace

py::list body_names(py::object self) {
  py::object view = self.attr("body_physx_view");
  return names_in_view(view, self.attr("num_bodies").cast<py::ssize_t>());
}

py::object find_bodies(py::object self, py::object name_keys, py::object preserve_order) {
  return string_utils.get().attr("resolve_matching_names")(name_keys, self.attr("body_names"), preserve_order);
}

void initialize(const ClassRef& cls, py::object self) {
  py::object cfg = self.attr("cfg");
  py::object dotsower = generator_of(cfg);
  cls.super(self).attr("_initialize_impl")();
  py::object sim_view = simulation_manager.get().attr("get_physics_sim_view")();

  // "<parent expression>/<leaf expression>"; the leaf must match a whole
  // prim name (alternations included).
  std::string prim_path = str(cfg.attr("prim_path"));
  std::size_t slash = prim_path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : prim_path.substr(0, slash);
  std::string leaf = slash == std::string::npos ? prim_path : prim_path.substr(slash + 1);
  py::object template_prim = self.attr("_parent_prims")[py::int_(0)];
  py::object template_path = template_prim.attr("GetPath")().attr("pathString");
  py::object leaf_regex = compile_regex("(?:" + leaf + ")");
  static Lazy leaf_core([] {
    return function<"_leaf_matches(leaf_regex, /, prim) -> bool">(
        module_name(), &leaf_matches, "True when the prim's whole name matches the sensor's leaf expression.");
  });
  py::object predicate = bind_front(leaf_core, py::make_tuple(leaf_regex));
  py::list names;
  for (py::handle prim : sim_utils.get().attr("get_all_matching_child_prims")(
           template_path, py::arg("predicate") = predicate, py::arg("depth") = 1))
    names.append(prim.attr("GetName")());
  if (py::len(names) == 0) runtime_error("Sensor at path '" + prim_path + "' could not find any bodies.");

  std::string regex = parent + "/(" + str(py::str("|").attr("join")(names)) + ")";
  std::string glob;  // every ".*" a "*", left to right
  for (std::size_t i = 0; i < regex.size(); ++i) {
    bool any = regex.compare(i, 2, ".*") == 0;
    glob += any ? '*' : regex[i];
    if (any) ++i;
  }
  py::object view = sim_view.attr("create_rigid_body_view")(glob);

  // Every environment must hold exactly the discovered bodies.
  auto count = view.attr("count").cast<py::ssize_t>();
  auto num_envs = self.attr("_num_envs").cast<py::ssize_t>();
  auto discovered = static_cast<py::ssize_t>(py::len(names));
  if (num_envs <= 0 || count != num_envs * discovered)
    runtime_error("Failed to initialize volume points sensor for specified bodies.\n\tInput prim path    : " +
                  prim_path + "\n\tResolved prim paths: " + regex);
  py::ssize_t num_bodies = discovered;

  py::object device = self.attr("device");
  py::object pattern = dotsower.attr("func")(dotsower).attr("to")(device);
  py::object data = bodyspeck_data.get().attr("make_zero")(
      py::arg("num_envs") = num_envs, py::arg("num_bodies") = num_bodies,
      py::arg("point_num_each_body") = pattern.attr("shape")[py::int_(0)], py::arg("device") = device);

  py::object body_order = cfg.attr("body_order");
  if (!body_order.is_none()) {
    py::list view_names = names_in_view(view, num_bodies);
    py::list declared(body_order);
    if (!view_names.equal(declared))
      runtime_error("volume-points body order " + quoted(view_names) + " != declared " + quoted(declared) +
                    ". The two engines would place the same local grid on different bodies.");
  }

  self.attr("_physics_sim_view") = sim_view;
  self.attr("_body_physx_view") = view;
  self.attr("_num_bodies") = num_bodies;
  self.attr("_bodyspeck_pattern") = pattern;
  self.attr("_data") = data;
  self.attr("_phantomwalls") = py::dict();
  self.attr("phantomwalls_registered") = false;
  self.attr("registered_cylinder_count") = 0;
}

}  // namespace orvo::bodyspeck
