// The module's classes, in the order the obstacle interface lists them, and
// its free functions. The fitting variants replace only the edge
// post-processing hook of the face-angle obstacle.
#include "hooks.hpp"
#include "ray.hpp"

namespace orvo::rimpost {

namespace {

// The constructor shared by Rimpost and its variants: the configuration by
// reference and a copy of its sharp-edge threshold, read by generate.
void init_face_angle(py::object self, py::object cfg) {
  // Only a reference is kept, so the hooks of the greedy and RANSAC variants, which read their
  // settings through `cfg` at each call, see changes made to the configuration after construction.
  self.attr("cfg") = cfg;
  // Read once, here: a later change of cfg.angle_threshold does not reach this attribute, unlike
  // the settings the hooks read from `cfg`.
  self.attr("angle_threshold") = cfg.attr("angle_threshold");
}

// Constructor of the classes built directly on the base: no angle_threshold attribute is set on
// them, and a configuration without that field is accepted.
void init_plain(py::object self, py::object cfg) { self.attr("cfg") = cfg; }

constexpr const char* kInitDoc = "Keep the configuration (by reference).";

// What a program that builds pooled obstacles must know.
constexpr const char* kPoolDoc =
    "generate fits segments to the clusters in worker processes, forked from a fork server of this module's own "
    "that starts with the first such call. The server and the interpreter's resource tracker stay until the "
    "program ends, and end with it however it ends; each worker ends with the call that started it, even an "
    "interrupted one. The interpreter's shared fork server and its preload list are left alone. Each worker runs the "
    "program's main module again as it starts, so a script that builds this "
    "obstacle must keep its top-level code under `if __name__ == \"__main__\":`; without it the workers fail as "
    "they start and generate raises BrokenProcessPool saying so. A worker that ends while the clusters are "
    "fitted fails generate at once with BrokenProcessPool.";

// The four interface operations of an edge-cylinder obstacle; `generate` is the
// class's own, the query and the markers are shared.
template <bool with_points, typename Generate>
void operations(ClassBuilder& b, Generate generate, const char* generate_doc) {
  b.method<"generate(self, mesh: trimesh.Trimesh, device: torch.device | str = 'cpu') -> None">(generate, generate_doc);
  // `with_points` is a template parameter, so the lambdas can use it without capturing anything. A
  // marker set that was never created is skipped, which makes hiding before the first visualize
  // harmless.
  b.method<"disable_visualizer(self) -> None">([](py::object self) { disable_visualizer(self, with_points); },
                                               "Hide the marker sets that visualize created.");
  // Reads `edges_pyt` from the object, and `points_list` too when `with_points` is set, so these
  // must exist by then. With no edge elements it returns before creating or showing any marker
  // set.
  b.method<"visualize(self) -> None">(
      [](py::object self) { visualize(self, with_points); },
      "Draw one cylinder marker per edge row (and the kept edge points) and show them.");
  b.method<"get_points_penetration_offset(self, points: torch.Tensor) -> torch.Tensor">(
      &penetration_offset, "Penetration offset of every point against the cylinders (zeros when there are none).");
}

// The class returned here is also the base of the three fitting variants, so what is bound on it
// is inherited by them unless make_variant replaces it.
py::object make_rimpost(py::handle base) {
  ClassBuilder b(module_name(), "Rimpost", {py::reinterpret_borrow<py::object>(base)});
  b.doc("Virtual obstacle of cylinders along the mesh edges whose adjacent faces meet at more than angle_threshold.");
  b.method<"__init__(self, cfg: 'RimpostCfg')">(init_face_angle, kInitDoc);
  operations<false>(
      b, &generate_from_face_angles,
      "Find the sharp edges of the mesh, pass them through process_edges and lay one cylinder along each row.");
  // Hands back the very object it was given, with no shape check, copy or conversion. The
  // variants' hooks differ: they refuse anything but an (N, 6) array and return a new float32
  // array.
  b.method<"process_edges(self, edge_coords: numpy.ndarray) -> numpy.ndarray">(
      [](py::object, py::object edge_coords) { return edge_coords; },
      "Edge post-processing hook: K x 6 raw edge rows in, M x 6 rows out. The base keeps them as they are.");
  return b.build();
}

// `Init` is a template argument because the signature text is part of the method's type; it lets
// each variant name its own configuration class. The generate, marker and query operations come
// from `rimpost` by inheritance.
template <decl::Text Init, typename Hook>
py::object make_variant(py::handle rimpost, const char* name, const std::string& doc, Hook hook, const char* hook_doc) {
  ClassBuilder b(module_name(), name, {py::reinterpret_borrow<py::object>(rimpost)});
  b.doc(doc);
  // The same function as in Rimpost, so `angle_threshold` is set for the inherited generate; only
  // the signature differs.
  b.method<Init>(init_face_angle, kInitDoc);
  b.method<"process_edges(self, edge_coords: numpy.ndarray) -> numpy.ndarray">(hook, hook_doc);
  return b.build();
}

// Derives from the interface base and not from Rimpost, so it gets no process_edges here, and
// check_hook_settings finds no settings to judge for it.
py::object make_ray(py::handle base) {
  ClassBuilder b(module_name(), "RayRimpost", {py::reinterpret_borrow<py::object>(base)});
  b.doc(
      "Virtual obstacle of cylinders fitted to the edges seen in depth and normal images ray-cast from tilted "
      "cameras.\n\n" +
      std::string(kPoolDoc));
  b.method<"__init__(self, cfg: 'RayRimpostCfg')">(init_plain, kInitDoc);
  // `true` turns on the edge point markers: visualize then also needs `points_list` on the object
  // and `points_visualizer` in the configuration.
  operations<true>(
      b, &generate_from_ray_scan,
      "Scan the mesh with the configured cameras, find edge points in the depth and normal images, cluster them "
      "and lay one cylinder along every segment fitted to a cluster.");
  return b.build();
}

py::object make_feature(py::handle base) {
  ClassBuilder b(module_name(), "FeatureRimpost", {py::reinterpret_borrow<py::object>(base)});
  b.doc(
      "Virtual obstacle of one cylinder per feature edge of the mesh (border, non-manifold and feature-angle edges).");
  b.method<"__init__(self, cfg: 'FeatureRimpostCfg')">(init_plain, kInitDoc);
  operations<false>(b, &generate_from_feature_edges,
                    "Extract the mesh's feature edges and lay one cylinder along each two-point edge.");
  return b.build();
}

}  // namespace
}  // namespace orvo::rimpost

ORVO_MODULE(rimpost, m) {
  using namespace orvo;
  using namespace orvo::rimpost;
  // Libraries the obstacles use, loaded with the module.
  for (const char* name :
       {"numpy", "torch", "trimesh", "pyvista", "cv2", "sklearn.cluster", "orvo_engine.geometry.cylinder",
        "isaaclab.markers", "isaaclab.utils.math", "isaaclab.sensors.patterns", "isaaclab.utils.warp"})
    import(name);
  py::object base = import_from("orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base", "PhantomwallBase");
  // Kept in a local because the three variants below take this finished class as their base.
  py::object rimpost = make_rimpost(base);
  m.attr("Rimpost") = rimpost;
  m.attr("PluckerRimpost") = make_variant<"__init__(self, cfg: 'PluckerRimpostCfg')">(
      rimpost, "PluckerRimpost",
      "Face-angle obstacle whose edges on one straight line are merged into longer segments.", &plucker_process_edges,
      "Merge the edges that share a carrier line (Plucker coordinates rounded to 6 places); the stretches "
      "covered by exactly one edge become M x 6 float32 rows.");
  // Segments are collected as the worker jobs finish, so the row order can differ between runs on
  // equal input. The pool gets two workers fewer than there are processors, but at least one: 8
  // processors give 6 workers, 2 give 1.
  m.attr("RansacRimpost") = make_variant<"__init__(self, cfg: 'RansacRimpostCfg')">(
      rimpost, "RansacRimpost",
      "Face-angle obstacle whose edge end points are clustered and refitted by RANSAC.\n\n" + std::string(kPoolDoc),
      &ransac_process_edges,
      "Cluster the distinct edge end points (DBSCAN), fit segments to each cluster in worker processes and "
      "return them as M x 6 float32 rows.");
  // A turn continues a chain only if its cosine is strictly above that of the threshold: with a
  // threshold cosine of 0.9, a turn of 0.95 goes on and one of exactly 0.9 does not. A min_points
  // below 2 counts as 2.
  m.attr("GreedyconcatRimpost") = make_variant<"__init__(self, cfg: 'GreedyconcatRimpostCfg')">(
      rimpost, "GreedyconcatRimpost", "Face-angle obstacle whose edges are chained greedily into long straight pieces.",
      &greedy_process_edges,
      "Chain the edges greedily through turns below adjacent_angle_threshold, cut the chains into straight "
      "pieces of at least min_points vertices and return them as M x 6 float32 rows.");
  // Must follow the creation of both classes, since check_hook_settings compares objects with the
  // two types stored here. The order matters as well: both parameters are plain handles, so
  // swapped arguments would compile and judge each variant by the other's settings.
  bind_variants(m.attr("GreedyconcatRimpost"), m.attr("RansacRimpost"));
  m.attr("RayRimpost") = make_ray(base);
  m.attr("FeatureRimpost") = make_feature(base);
  def<"process_camera_edges(i: int, depth_image: torch.Tensor, normal_image: torch.Tensor, cfg: 'RayRimpostCfg') "
      "-> tuple">(m, &ray::process_camera_edges,
                  "Depth and normal edge images (8-bit, 255 on edges) of camera i of the image stacks.");
  // Renaming this function breaks the lookup in the workers. ransac_process_edges reads items 0
  // and 1 of each returned segment as start and end, so the pair layout has to stay too.
  def<"_fit_segments_for_group(grp: numpy.ndarray, cfg_dict: dict) -> list">(
      m, &fit_segments_for_group,
      "Straight segments through one cluster of points by sequential RANSAC, as (start, end) pairs in extraction "
      "order. Runs in worker processes, which find it by module path and name.");
  def<"_watch_fitting_lifeline(duplicate)">(
      m, &watch_fitting_lifeline,
      "Ends this fitting worker as soon as the call that started it is over. Run as the worker reads its "
      "preparation data, which names it by module path and name.");
  // Lists the classes alone; the functions defined above are left out of it and are reached by
  // name.
  set_all(m, {"Rimpost", "PluckerRimpost", "RansacRimpost", "GreedyconcatRimpost", "RayRimpost", "FeatureRimpost"});
}
