// Noise configuration records of the camera noise terms: plain configuration
// classes (no operations, no checks) naming in `func` the noise function or
// model class of the grainwork module that applies them. List defaults are
// copied for every instance by the platform's configclass.
#include <string>
#include <vector>

#include "orvo/support.hpp"

namespace orvo::grainsetup {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.grainyeye.noise.grainsetup";
constexpr const char* kWork = "orvo_engine_isaacsim.sensors.grainyeye.noise.grainwork";

struct Types {
  py::object real, integer, boolean, text, none, list_of_reals, list_of_ints, pair_of_reals, pair_of_ints, four_ints,
      device, noise_func;

  // `a | b` of two annotations (operator.or_: the reflected form when `a` cannot).
  static py::object or_(py::handle a, py::handle b) { return import_from("operator", "or_")(a, b); }
};

Types make_types(py::handle image_grainwork) {
  py::object builtins = import("builtins");
  py::object typing = import("typing");
  py::object tensor = import_from("torch", "Tensor");
  Types t;
  t.real = builtins.attr("float");
  t.integer = builtins.attr("int");
  t.boolean = builtins.attr("bool");
  t.text = builtins.attr("str");
  t.none = py::none();
  t.list_of_reals = builtins.attr("list")[t.real];
  t.list_of_ints = builtins.attr("list")[t.integer];
  t.pair_of_reals = builtins.attr("tuple")[py::make_tuple(t.real, t.real)];
  t.pair_of_ints = builtins.attr("tuple")[py::make_tuple(t.integer, t.integer)];
  t.four_ints = builtins.attr("tuple")[py::make_tuple(t.integer, t.integer, t.integer, t.integer)];
  t.device = Types::or_(t.text, import_from("torch", "device"));
  // (data, cfg, env_ids) -> data, a model class, or a "module:attribute" text resolved by the pipeline.
  py::object call = typing.attr("Callable")[py::make_tuple(py::make_tuple(tensor, typing.attr("Any"), tensor), tensor)];
  t.noise_func = Types::or_(Types::or_(call, builtins.attr("type")[image_grainwork]), t.text);
  return t;
}

struct Field {
  const char* name;
  py::object type;
  py::object value;
};

class Records {
 public:
  Records(py::module_& m, py::object configclass) : m_(m), configclass_(std::move(configclass)) {}

  py::object add(const char* name, py::handle base, const char* doc, std::vector<Field> fields) {
    ClassBuilder b(kModule, name, {py::reinterpret_borrow<py::object>(base)});
    b.doc(doc);
    for (Field& f : fields) b.annotate(f.name, f.type).attr(f.name, f.value);
    py::object cls = configclass_(b.build());
    m_.attr(name) = cls;
    names_.append(name);
    return cls;
  }

  py::list names() const { return names_; }

 private:
  py::module_& m_;
  py::object configclass_;
  py::list names_;
};

py::object work(const char* name) { return import_from(kWork, name); }

py::object real(double v) { return py::float_(v); }
py::object integer(long v) { return py::int_(v); }

// The records derived from the base record, each naming its grainwork function or model in `func`.
struct Family {
  Records& r;
  const Types& t;
  py::object base;

  py::object add(const char* name, const char* func, const char* doc, std::vector<Field> fields) {
    fields.insert(fields.begin(), Field{"func", t.noise_func, work(func)});
    return r.add(name, base, doc, std::move(fields));
  }
};

// Artefacts of depth sensing: contour dropout, blobs, stereo errors, readings of the sky.
void add_depth_artifacts(Family& f) {
  const Types& t = f.t;
  f.add("DepthContourGrainsetup", "depth_contour_noise", "Depth dropout along contours.",
        {{"contour_threshold", t.real, real(2.0)}, {"maxpool_kernel_size", t.integer, integer(1)}});
  f.add("DepthArtifactGrainsetup", "depth_artifact_noise", "Random soft-edged depth blobs.",
        {{"artifacts_prob", t.real, real(0.0001)},
         {"artifacts_height_mean_std", t.list_of_reals, list_of<double>({2.0, 0.5})},
         {"artifacts_width_mean_std", t.list_of_reals, list_of<double>({2.0, 0.5})},
         {"noise_value", t.real, real(0.0)}});
  f.add("DepthSteroGrainsetup", "depth_stero_noise", "Errors of a stereo depth camera.",
        {{"stero_far_distance", t.real, real(2.0)},
         {"stero_min_distance", t.real, real(0.12)},
         {"stero_far_noise_std", t.real, real(0.08)},
         {"stero_near_noise_std", t.real, real(0.02)},
         {"stero_full_block_artifacts_prob", t.real, real(0.001)},
         {"stero_full_block_values", t.list_of_reals, list_of<double>({0.0, 0.25, 0.5, 1.0, 3.0})},
         {"stero_full_block_height_mean_std", t.list_of_reals, list_of<double>({62.0, 1.5})},
         {"stero_full_block_width_mean_std", t.list_of_reals, list_of<double>({3.0, 0.01})},
         {"stero_half_block_spark_prob", t.real, real(0.02)},
         {"stero_half_block_value", t.integer, integer(3000)}});
  f.add("DepthSkyArtifactGrainsetup", "depth_sky_artifact_noise", "Spurious readings where the camera sees the sky.",
        {{"sky_artifacts_prob", t.real, real(0.0001)},
         {"sky_artifacts_far_distance", t.real, real(2.0)},
         {"sky_artifacts_values", t.list_of_reals, list_of<double>({0.6, 1.0, 1.2, 1.5, 1.8})},
         {"sky_artifacts_height_mean_std", t.list_of_reals, list_of<double>({2.0, 3.2})},
         {"sky_artifacts_width_mean_std", t.list_of_reals, list_of<double>({2.0, 3.2})}});
}

// The latency model's record: its `func` is the model class itself, annotated as that class.
void add_latency(Family& f) {
  const Types& t = f.t;
  py::object latency = work("LatencyGrainwork");
  py::object text_or_none = Types::or_(t.text, t.none);
  f.r.add("LatencyGrainsetup", f.base, "Frame latency drawn per environment.",
          {{"history_length", t.integer, integer(5)},
           {"sample_frequency", text_or_none, py::none()},
           {"sample_frequency_steps", t.integer, integer(50)},
           {"sample_frequency_steps_offset", t.integer, integer(5)},
           {"sample_probability", t.real, real(0.1)},
           {"latency_distribution", text_or_none, py::str("constant")},
           // fixed with the record type as (1, default history length)
           {"latency_range", t.pair_of_ints, py::make_tuple(1, 5)},
           {"latency_mean_std", t.pair_of_reals, py::make_tuple(3.0, 1.0)},
           {"latency_choices", t.list_of_ints, list_of<long>({1, 2, 3, 4, 5})},
           {"latency_choices_probabilities", Types::or_(t.list_of_reals, t.none), py::none()},
           {"latency_steps", t.integer, integer(5)},
           {"func", import("builtins").attr("type")[latency], latency}});
}

// Transforms of every image: normalisation, crop and resize, blanked borders, blur.
void add_image_transforms(Family& f) {
  const Types& t = f.t;
  f.add("DepthNormalizationCfg", "depth_normalization", "Depth clipped to a range and optionally rescaled.",
        {{"depth_range", t.pair_of_reals, py::make_tuple(0.0, 10.0)},
         {"normalize", t.boolean, py::bool_(true)},
         {"output_range", t.pair_of_reals, py::make_tuple(0.0, 1.0)}});
  f.add("CropAndResizeCfg", "crop_and_resize", "Border bands cut (up, down, left, right), then an optional resize.",
        {{"crop_region", t.four_ints, py::make_tuple(0, 0, 0, 0)},
         {"resize_shape", Types::or_(t.pair_of_ints, t.none), py::none()}});
  f.add("BlindSpotGrainsetup", "blind_spot_noise", "Border bands (up, down, left, right) blanked.",
        {{"crop_region", t.four_ints, py::make_tuple(0, 0, 0, 0)}});
  f.add("GaussianBlurGrainsetup", "gaussian_blur_noise", "Gaussian blur of every image.",
        {{"kernel_size", t.integer, integer(3)}, {"sigma", t.real, real(1.0)}});
}

// Random noise: Gaussian noise, artefacts of surfaces too close, dead periods of the sensor.
void add_random_noise(Family& f) {
  const Types& t = f.t;
  f.add("RandomGaussianGrainsetup", "random_gaussian_noise", "Gaussian noise on a random share of the calls.",
        {{"probability", t.real, real(0.1)}, {"noise_mean", t.real, real(0.0)}, {"noise_std", t.real, real(1.0)}});
  f.add("RangeBasedGaussianGrainsetup", "range_based_gaussian_noise",
        "Zero-mean Gaussian noise on the pixels inside a value range.",
        {{"min_value", Types::or_(t.real, t.none), py::none()},
         {"max_value", Types::or_(t.real, t.none), py::none()},
         {"noise_std", t.real, real(1.0)}});
  f.add("StereoTooCloseGrainsetup", "stereo_too_close_noise", "Artifacts of surfaces closer than the stereo range.",
        {{"close_threshold", t.real, real(0.12)},
         {"full_block_height_mean_std", t.pair_of_reals, py::make_tuple(62.0, 1.5)},
         {"full_block_width_mean_std", t.pair_of_reals, py::make_tuple(3.0, 0.01)},
         {"full_block_values", t.list_of_reals, list_of<double>({0.0, 0.25, 0.5, 1.0, 3.0})},
         {"full_block_artifacts_prob", t.real, real(0.008)},
         {"half_block_height_mean_std", t.pair_of_reals, py::make_tuple(2.0, 3.2)},
         {"half_block_width_mean_std", t.pair_of_reals, py::make_tuple(2.0, 3.2)},
         {"half_block_value", t.real, real(30.0)},
         {"half_block_spark_prob", t.real, real(0.02)}});
  f.add(
      "SensorDeadGrainsetup", "SensorDeadGrainwork", "Random dead periods of the sensor.",
      {{"dead_probability", t.real, real(0.01)}, {"dead_frames", Types::or_(t.integer, t.list_of_ints), integer(90)}});
}

}  // namespace

void define(py::module_& m) {
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object noise_cfg = import_from("isaaclab.utils.noise", "NoiseCfg");
  py::object image_grainwork = work("ImageGrainwork");
  Types t = make_types(image_grainwork);
  Records r(m, configclass);
  py::object base = r.add("ImageGrainsetup", noise_cfg,
                          "Base noise record of a camera noise pipeline; with its defaults it applies the identity "
                          "model.",
                          {{"func", t.noise_func, image_grainwork}, {"device", t.device, py::str("cpu")}});
  // In the module's order of definition.
  Family family{r, t, base};
  add_depth_artifacts(family);
  add_latency(family);
  add_image_transforms(family);
  add_random_noise(family);
  m.attr("__all__") = r.names();
}

}  // namespace orvo::grainsetup

ORVO_MODULE(grainsetup, m) { orvo::grainsetup::define(m); }
