// Terrain builders: turn a task's portable terrain into the terrain importer
// configuration the simulator spawns at "/World/ground" (plane, generated,
// rough and motion-matched terrains), build the generated terrains' tiles
// through the framework's tile registry, and attach a rough terrain's virtual
// obstacles.
//
// The module is loaded before the simulator boots: at load it imports only
// path joining, the tile registry, the data-path resolver and the portable
// records; the simulator layer and the package's own terrain modules are
// imported inside the builders, at every call.
#include "orvo/support.hpp"

namespace orvo::groundsmith {
namespace {

// The engine key for tile lookups in the registry. build_motion_matched spells the same text
// itself when it picks the data path, so a change here does not reach that lookup.
constexpr const char* kEngine = "isaacsim";
constexpr const char* kGroundPath = "/World/ground";
constexpr const char* kTerrains = "orvo_engine_isaacsim.terrains";
// Appended as plain text to the asset root in visual_material, hence the leading slash.
constexpr const char* kGroundMdl =
    "/Materials/TilesMarbleSpiderWhiteBrickBondHoned/TilesMarbleSpiderWhiteBrickBondHoned.mdl";

// The registry and the resolver are looked up in the module's globals at
// every call, so a rebinding (or a test's replacement) is seen.
Globals globals;

// cls(proportion=..., **params), with the host's error for a keyword given twice.
py::object make_tile(py::handle cls, py::handle tile, const py::dict& params) {
  // `proportion` goes in first, so it takes part in the duplicate check below: params of
  // {"proportion": 0.2} raise a TypeError instead of silently replacing the tile's own share.
  py::dict kwargs;
  kwargs["proportion"] = tile.attr("proportion");
  for (auto item : params) {
    if (contains(kwargs, item.first))
      type_error(str(cls.attr("__qualname__")) + "() got multiple values for keyword argument " + quoted(item.first));
    kwargs[item.first] = item.second;
  }
  // Unknown or missing keywords are left for the configuration class to report; nothing here
  // filters the parameters.
  return py::reinterpret_borrow<py::object>(cls)(**kwargs);
}

// Only "rough" terrains carry virtual obstacles in this engine. A task that
// lists obstacles on another kind would otherwise silently get none.
void refuse_phantomwalls(py::handle spec, const char* kind) {
  // None and an empty collection both pass; one listed obstacle is enough to refuse the terrain.
  py::object walls = spec.attr("phantomwalls");
  if (truthy(walls))
    not_implemented("Isaac Sim has virtual obstacles only on 'rough' terrains, not on " + quoted(kind) + " terrains.");
}

// Friction and restitution are combined by multiplication: where that mode applies, a ground
// friction of 0.5 against a surface of 0.8 gives 0.4, and a ground value of 1.0 leaves the other
// surface's coefficient as it is.
py::object physics_material(py::handle spec) {
  py::object cls = import_from("isaaclab.sim", "RigidBodyMaterialCfg");
  return cls(py::arg("friction_combine_mode") = "multiply", py::arg("restitution_combine_mode") = "multiply",
             py::arg("static_friction") = spec.attr("static_friction"),
             py::arg("dynamic_friction") = spec.attr("dynamic_friction"),
             py::arg("restitution") = spec.attr("restitution"));
}

py::object visual_material() {
  // Both imports need the simulator layer, so this can run only once that layer can be loaded.
  py::object cls = import_from("isaaclab.sim", "MdlFileCfg");
  py::object root = import_from("isaaclab.utils.assets", "ISAACLAB_NUCLEUS_DIR");
  return cls(py::arg("mdl_path") = py::str(root) + py::str(kGroundMdl), py::arg("project_uvw") = true,
             py::arg("texture_scale") = py::make_tuple(0.25, 0.25));
}

// ---------------------------------------------------------------------------
// Tiles
// ---------------------------------------------------------------------------

py::object build_sub_terrain(py::handle tile, py::handle generator) {
  // Dispatches one tile to the builder registered for its kind. The standard and rough tile
  // builders below are not called directly from here; a kind reaches them only through the
  // registry.
  py::object registry = globals["TERRAIN_EXTENSIONS"];
  py::object kind = tile.attr("kind");
  // The registry answers None for a kind it does not know, which is turned into an error listing
  // the kinds it does know, sorted so that the message does not depend on registration order.
  py::object builder = registry.attr("sub_terrain")(kEngine, kind);
  if (builder.is_none()) {
    py::list kinds(registry.attr("sub_terrain_kinds")(kEngine));
    kinds.attr("sort")();
    not_implemented("The Isaac Sim backend has no generated-terrain tile " + quoted(kind) + "; registered tiles are " +
                    quoted(kinds) + ".");
  }
  // The builder also receives the whole generator specification, for tiles that depend on more
  // than their own parameters; the two builders in this module ignore it.
  return builder(tile, generator);
}

using TileTable = std::initializer_list<std::pair<const char*, const char*>>;

// The configuration class of the tile's kind in a table of (kind, class name
// in `module`), built afresh: the host's own KeyError, carrying the kind, for
// a kind missing from it.
py::object tile_class(py::handle module, const TileTable& table, py::handle tile) {
  // Each class in the table is looked up before one is chosen, so a name absent from the module
  // raises an AttributeError even when the tile asks for another kind.
  py::dict classes;
  for (const auto& [kind, name] : table) classes[kind] = module.attr(name);
  return classes.attr("__getitem__")(tile.attr("kind"));
}

// Needs no conversion: the tile's parameters go to the Isaac Lab class as keywords under the names
// they already have, so they must match that class's fields.
py::object build_standard_tile(py::handle tile, py::handle /*generator*/) {
  py::object cls = tile_class(import("isaaclab.terrains"),
                              {{"pyramid_stairs", "MeshPyramidStairsTerrainCfg"},
                               {"pyramid_stairs_inv", "MeshInvertedPyramidStairsTerrainCfg"},
                               {"boxes", "MeshRandomGridTerrainCfg"},
                               {"random_rough", "HfRandomUniformTerrainCfg"},
                               {"hf_pyramid_slope", "HfPyramidSlopedTerrainCfg"},
                               {"hf_pyramid_slope_inv", "HfInvertedPyramidSlopedTerrainCfg"}},
                              tile);
  return make_tile(cls, tile, dict_of(tile.attr("params")));
}

// Turns a mapping of patch name to parameters into one of patch name to configuration: {"init":
// {"num_patches": 10}} becomes {"init": FlatPatchSamplingCfg(num_patches=10)}. Names and their
// order are kept.
py::object flat_patches(py::handle value) {
  py::object cfg = import_from("isaaclab.terrains", "FlatPatchSamplingCfg");
  py::dict result;
  for (py::handle item : py::iter(value.attr("items")())) {
    auto [name, params] = unpack<2>(item);
    result[name] = cfg(**dict_of(params));
  }
  return result;
}

// The nested noise settings are built as a PerlinPlaneTerrainCfg, the same class that the
// "perlin_plane" tile kind uses.
py::object perlin(py::handle value) {
  py::object cls = import(kTerrains).attr("PerlinPlaneTerrainCfg");
  return cls(**dict_of(value));
}

py::object build_rough_tile(py::handle tile, py::handle /*generator*/) {
  py::object terrains = import(kTerrains);
  // Two parameters may arrive as plain mappings where the tile classes take configuration objects;
  // they are converted under their own keys, and the other parameters pass through unchanged.
  py::dict fields = dict_of(tile.attr("params"));
  // The converter below is picked by the key's first letter, so a third key in this list would
  // need its own case: one not starting with "f" would be built as Perlin noise.
  for (const char* key : {"flat_patch_sampling", "perlin_cfg"}) {
    // An absent key stays absent, which leaves the class default in force, while None or an empty
    // mapping is passed on unconverted.
    if (contains(fields, key) && truthy(fields[key]))
      fields[key] = key[0] == 'f' ? flat_patches(fields[key]) : perlin(fields[key]);
  }
  // Looked up after the conversions: a conversion's error comes first.
  py::object cls = tile_class(terrains,
                              {{"perlin_plane", "PerlinPlaneTerrainCfg"},
                               {"perlin_square_gap", "PerlinSquareGapTerrainCfg"},
                               {"perlin_pyramid_stairs", "PerlinPyramidStairsTerrainCfg"},
                               {"perlin_pyramid_stairs_inv", "PerlinInvertedPyramidStairsTerrainCfg"},
                               {"perlin_discrete_obstacles", "PerlinDiscreteObstaclesTerrainCfg"},
                               {"perlin_random_multi_box", "PerlinMeshRandomMultiBoxTerrainCfg"},
                               {"perlin_pyramid_slope_inv", "PerlinInvertedPyramidSlopedTerrainCfg"}},
                              tile);
  return make_tile(cls, tile, fields);
}

// ---------------------------------------------------------------------------
// Generators
// ---------------------------------------------------------------------------

py::dict tiles_of(py::handle spec) {
  // Tiles keep the order and names of the specification. The first tile that cannot be built
  // raises, so no partial table is returned.
  py::object sub_terrains = spec.attr("sub_terrains");
  py::dict tiles;
  for (py::handle item : py::iter(sub_terrains.attr("items")())) {
    auto [name, tile] = unpack<2>(item);
    tiles[name] = build_sub_terrain(tile, spec);
  }
  return tiles;
}

// Both generators set the same values; they differ only in the order in which
// they read the specification (the rough one reads `curriculum` last).
py::object generator_cfg(py::handle spec, bool rough) {
  py::object cls = import_from("isaaclab.terrains", "TerrainGeneratorCfg");
  py::dict kw;
  // Collected in a dictionary rather than written as call arguments, because C++ does not fix the
  // order in which the arguments of one call are evaluated, and here the order of reads is kept.
  kw["seed"] = spec.attr("seed");
  if (!rough) kw["curriculum"] = spec.attr("curriculum");
  for (const char* name :
       {"size", "border_width", "num_rows", "num_cols", "horizontal_scale", "vertical_scale", "slope_threshold"})
    kw[name] = spec.attr(name);
  // Isaac Lab's terrain cache is turned off, so tiles are generated anew on each run instead of
  // being loaded from disk.
  kw["use_cache"] = false;
  if (rough) kw["curriculum"] = spec.attr("curriculum");
  // Comes after the plain fields are read, so an attribute missing from the specification is
  // reported before any tile builder runs.
  kw["sub_terrains"] = tiles_of(spec);
  return cls(**kw);
}

// ---------------------------------------------------------------------------
// Obstacles
// ---------------------------------------------------------------------------

py::object attach_phantomwalls(py::object cfg, py::handle spec) {
  // Builds one configuration per record, keyed by the record's name, and stores them on the
  // importer configuration only after the whole list has been accepted; a bad record leaves `cfg`
  // untouched.
  py::object records = spec.attr("phantomwalls");
  // Without obstacles the field is not assigned, so it keeps the importer class's default, and the
  // obstacle module is not imported.
  if (!truthy(records)) return cfg;
  py::object wall_cfg = import_from("orvo_engine_isaacsim.terrains.phantomwall", "GreedyconcatRimpostCfg");
  py::dict walls;
  for (py::handle record : py::iter(records)) {
    py::object kind = record.attr("kind");
    py::object name = record.attr("name");
    if (!text_is(kind, "greedy_rimpost"))
      not_implemented("Isaac Sim has no virtual obstacle " + quoted(kind) + " for " + quoted(name) + ".");
    // Two records of one name would collapse into one entry and lose the first.
    if (contains(walls, name)) value_error("Virtual obstacle name " + quoted(name) + " is given more than once.");
    walls[name] = wall_cfg(py::arg("cylinder_radius") = record.attr("cylinder_radius"),
                           py::arg("min_points") = record.attr("min_points"),
                           py::arg("angle_threshold") = record.attr("angle_threshold"));
  }
  // Changes the configuration it was given and returns the same object.
  cfg.attr("phantomwalls") = walls;
  return cfg;
}

// ---------------------------------------------------------------------------
// Whole terrains
// ---------------------------------------------------------------------------

py::object build_plane(py::handle spec, py::handle /*profile*/) {
  // Checked before the simulator imports, so a task with obstacles is refused even where Isaac Lab
  // cannot be loaded.
  refuse_phantomwalls(spec, "plane");
  py::object importer = import_from("isaaclab.terrains", "TerrainImporterCfg");
  py::object material = physics_material(spec);
  // A plane has no generator and no visual material. Collision group -1 is Isaac Lab's global
  // group: the one ground collides with the assets of all environments.
  return importer(py::arg("prim_path") = kGroundPath, py::arg("terrain_type") = "plane",
                  py::arg("collision_group") = -1, py::arg("physics_material") = material,
                  py::arg("debug_vis") = false);
}

// Serves both "generator" and "rough" terrains. `rough` selects the package's importer class, the
// order of reads and whether obstacles are attached; `kind` is used only in error messages, so
// callers must keep the two in step.
py::object generated(py::handle spec, const char* kind, bool rough) {
  py::object generator = spec.attr("generator");
  if (generator.is_none()) value_error(std::string("kind=") + quoted(kind) + " needs a TerrainGeneratorSpec.");
  if (!rough) refuse_phantomwalls(spec, kind);
  // The rough importer comes from the package because the obstacles are later stored in its
  // `phantomwalls` field.
  py::object importer =
      rough ? import(kTerrains).attr("TerrainImporterCfg") : import_from("isaaclab.terrains", "TerrainImporterCfg");
  py::object gen = generator_cfg(generator, rough);
  // Read from the generator specification but handed to the importer, which places the
  // environments on the levels; generator_cfg does not carry it.
  py::object level = generator.attr("max_init_level");
  py::object physics = physics_material(spec);
  py::object visual = visual_material();
  // The parts are built as separate statements above, so their imports and errors come in a fixed
  // order: generator, level, physics material, visual material.
  py::object cfg = importer(py::arg("prim_path") = kGroundPath, py::arg("terrain_type") = "generator",
                            py::arg("terrain_generator") = gen, py::arg("max_init_terrain_level") = level,
                            py::arg("collision_group") = -1, py::arg("physics_material") = physics,
                            py::arg("visual_material") = visual, py::arg("debug_vis") = false);
  return rough ? attach_phantomwalls(cfg, spec) : cfg;
}

// The layout is fixed here and `spec.generator` is not read; the task supplies only the paths in
// `params`, the friction and restitution values.
py::object build_motion_matched(py::handle spec, py::handle /*profile*/) {
  refuse_phantomwalls(spec, "motion_matched");
  py::object terrains = import(kTerrains);
  py::object importer = terrains.attr("TerrainImporterCfg");
  py::object filed = import_from("orvo_engine_isaacsim.terrains.terrain_generator_cfg", "FiledTerrainGeneratorCfg");
  py::object tile_cfg =
      import_from("orvo_engine_isaacsim.terrains.trimesh.mesh_terrains_cfg", "MotionMatchedTerrainCfg");
  py::object params = spec.attr("params");
  // A task without an "isaacsim" entry under "engine_paths" fails here with a KeyError. The
  // resolved path is turned into text, since it is both joined below and passed to the tile.
  py::object data_dir = py::str(globals["resolve_data_path"](params["engine_paths"]["isaacsim"]));
  // An absolute metadata file name replaces the data directory (path joining keeps it).
  py::object metadata = globals["os"].attr("path").attr("join")(data_dir, params["metadata_yaml"]);
  // As the only tile, with a proportion of 1.0, it fills the whole grid. Seven rows of 9 m and
  // seven columns of 12 m make 49 cells over 63 m by 84 m, with no border added.
  py::dict tiles;
  tiles["motion_matched"] =
      tile_cfg(py::arg("proportion") = 1.0, py::arg("path") = data_dir, py::arg("metadata_yaml") = metadata);
  py::object gen =
      filed(py::arg("size") = py::make_tuple(9.0, 12.0), py::arg("border_width") = 0.0, py::arg("border_height") = 0.0,
            py::arg("num_rows") = 7, py::arg("num_cols") = 7, py::arg("sub_terrains") = tiles);
  py::object physics = physics_material(spec);
  py::object visual = visual_material();
  // This terrain type differs from the "generator" used above and goes with the package's importer
  // class. No maximum initial level is passed, so the class default applies.
  return importer(py::arg("prim_path") = kGroundPath, py::arg("terrain_type") = "hacked_generator",
                  py::arg("terrain_generator") = gen, py::arg("collision_group") = -1,
                  py::arg("physics_material") = physics, py::arg("visual_material") = visual,
                  py::arg("debug_vis") = false);
}

}  // namespace
}  // namespace orvo::groundsmith

ORVO_MODULE(groundsmith, m) {
  using namespace orvo;
  namespace g = orvo::groundsmith;
  // These three names are what the builders fetch through `globals` at call time; removing or
  // renaming one breaks the builders when they are called, not when the module loads.
  m.attr("os") = import("os");
  m.attr("TERRAIN_EXTENSIONS") = import_from("orvo_engine.registry", "TERRAIN_EXTENSIONS");
  m.attr("resolve_data_path") = import_from("orvo_api.data", "resolve_data_path");
  // The record types are named in the builders' annotations only.
  for (const char* name : {"TerrainSpec", "TerrainGeneratorSpec", "SubTerrainSpec"})
    m.attr(name) = import_from("orvo_api.spec.task", name);
  // Has to happen before any builder runs, because tile lookups and path resolution go through
  // this binding.
  g::globals.bind(m);
  // Handed to the definitions below so that the type names in their signature strings resolve to
  // the real record classes.
  py::object terrain_spec = m.attr("TerrainSpec"), tile_spec = m.attr("SubTerrainSpec"),
             generator_spec = m.attr("TerrainGeneratorSpec");

  def<"build_plane(spec: TerrainSpec, profile: typing.Any) -> typing.Any">(
      m, &g::build_plane, "Isaac Lab's terrain importer configuration of a flat plane.",
      {{"TerrainSpec", terrain_spec}});
  // The generated and rough entries accept a profile and drop it, which gives the four
  // whole-terrain builders one call signature.
  def<"build_generator(spec: TerrainSpec, profile: typing.Any) -> typing.Any">(
      m, [](py::object spec, py::object) { return g::generated(spec, "generator", false); },
      "Isaac Lab's terrain importer configuration of a terrain generated from the specification's tiles.",
      {{"TerrainSpec", terrain_spec}});
  def<"build_rough(spec: TerrainSpec, profile: typing.Any) -> typing.Any">(
      m, [](py::object spec, py::object) { return g::generated(spec, "rough", true); },
      "The package's terrain importer configuration of a rough terrain, with its virtual obstacles.",
      {{"TerrainSpec", terrain_spec}});
  def<"build_motion_matched(spec: TerrainSpec, profile: typing.Any) -> typing.Any">(
      m, &g::build_motion_matched,
      "The package's terrain importer configuration of the motion-matched terrain filed in a data directory.",
      {{"TerrainSpec", terrain_spec}});

  Scope tile_scope{{"SubTerrainSpec", tile_spec}, {"TerrainGeneratorSpec", generator_spec}};
  def<"build_standard_tile(tile: SubTerrainSpec, generator: TerrainGeneratorSpec) -> typing.Any">(
      m, &g::build_standard_tile, "Isaac Lab's tile configuration of a standard tile kind.", tile_scope);
  def<"build_rough_tile(tile: SubTerrainSpec, generator: TerrainGeneratorSpec) -> typing.Any">(
      m, &g::build_rough_tile, "The package's Perlin tile configuration of a rough tile kind.", tile_scope);
  def<"_build_sub_terrain(tile: SubTerrainSpec, generator: TerrainGeneratorSpec) -> typing.Any">(
      m, &g::build_sub_terrain, "The tile configuration built by the builder registered for the tile's kind.",
      tile_scope);

  // The underscored helpers expose single steps to Python. The builders call the C++ functions
  // directly, so rebinding one of these names on the module does not change what build_plane or
  // build_rough does, unlike rebinding the registry or the path resolver.
  def<"_standard_generator(spec)">(
      m, [](py::object spec) { return g::generator_cfg(spec, false); },
      "Isaac Lab's terrain generator configuration of a generated terrain.");
  def<"_rough_generator(spec)">(
      m, [](py::object spec) { return g::generator_cfg(spec, true); },
      "Isaac Lab's terrain generator configuration of a rough terrain.");
  def<"_physics_material(spec)">(m, &g::physics_material, "The terrain's physics material.");
  def<"_visual_material()">(m, &g::visual_material, "The ground's visual material.");
  def<"_flat_patches(value)">(m, &g::flat_patches, "Flat-patch sampling configurations by patch name.");
  def<"_perlin(value)">(m, &g::perlin, "The Perlin noise configuration of a rough tile.");
  def<"_attach_phantomwalls(cfg, spec)">(m, &g::attach_phantomwalls,
                                         "Put the terrain's virtual obstacles into the importer configuration.");

  // Lists the six builders without an underscore; the helpers and the imported records remain
  // reachable as attributes but are not listed.
  set_all(m, {"build_generator", "build_motion_matched", "build_plane", "build_rough", "build_rough_tile",
              "build_standard_tile"});
}
