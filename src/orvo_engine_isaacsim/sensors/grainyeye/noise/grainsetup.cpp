// Noise configuration records of the camera noise terms: plain configuration
// classes (no operations, no checks) naming in `func` the noise function or
// model class of the grainwork module that applies them. List defaults are
// copied for every instance by the platform's configclass.
#include "orvo/records.hpp"
#include "orvo/torch.hpp"

namespace orvo::grainsetup {
namespace {

constexpr const char* kWork = "orvo_engine_isaacsim.sensors.grainyeye.noise.grainwork";

struct Types {
  py::object real, integer, boolean, text, none, list_of_reals, list_of_ints, pair_of_reals, pair_of_ints, four_ints,
      device, noise_func;

  // `a | b` of two annotations (operator.or_: the reflected form when `a` cannot).
  static py::object or_(py::handle a, py::handle b) { return import_from("operator", "or_")(a, b); }
};

Types make_types(py::handle image_grainwork) {
  py::object typing = import("typing");
  py::object tensor = py::reinterpret_borrow<py::object>(tensor_type());
  py::object list = builtin("list"), tuple = builtin("tuple");
  Types t;
  t.real = builtin("float");
  t.integer = builtin("int");
  t.boolean = builtin("bool");
  t.text = builtin("str");
  t.none = py::none();
  t.list_of_reals = list[t.real];
  t.list_of_ints = list[t.integer];
  t.pair_of_reals = tuple[py::make_tuple(t.real, t.real)];
  t.pair_of_ints = tuple[py::make_tuple(t.integer, t.integer)];
  t.four_ints = tuple[py::make_tuple(t.integer, t.integer, t.integer, t.integer)];
  t.device = Types::or_(t.text, torch_device.get());
  // (data, cfg, env_ids) -> data, a model class, or a "module:attribute" text resolved by the pipeline.
  py::object call = typing.attr("Callable")[py::make_tuple(py::make_tuple(tensor, typing.attr("Any"), tensor), tensor)];
  t.noise_func = Types::or_(Types::or_(call, builtin("type")[image_grainwork]), t.text);
  return t;
}

py::object work(const char* name) { return import_from(kWork, name); }

py::object real(double v) { return py::float_(v); }
py::object integer(long v) { return py::int_(v); }

// The records derived from the base record.
struct Family {
  const py::module_& m;
  const Types& t;
  py::object base;

  // A record whose `func` names its grainwork function or model, its other fields added by the caller.
  RecordBuilder add(const char* name, const char* func, const char* doc) const {
    RecordBuilder b(m, name, {base});
    b.doc(doc).field("func", t.noise_func, work(func));
    return b;
  }
};

// Artefacts of depth sensing: contour dropout, blobs, stereo errors, readings of the sky.
void add_depth_artifacts(const Family& f) {
  const Types& t = f.t;
  f.add("DepthContourGrainsetup", "depth_contour_noise", "Depth dropout along contours.")
      .field("contour_threshold", t.real, real(2.0))
      .field("maxpool_kernel_size", t.integer, integer(1))
      .build();
  f.add("DepthArtifactGrainsetup", "depth_artifact_noise", "Random soft-edged depth blobs.")
      .field("artifacts_prob", t.real, real(0.0001))
      .field("artifacts_height_mean_std", t.list_of_reals, list_of<double>({2.0, 0.5}))
      .field("artifacts_width_mean_std", t.list_of_reals, list_of<double>({2.0, 0.5}))
      .field("noise_value", t.real, real(0.0))
      .build();
  f.add("DepthSteroGrainsetup", "depth_stero_noise", "Errors of a stereo depth camera.")
      .field("stero_far_distance", t.real, real(2.0))
      .field("stero_min_distance", t.real, real(0.12))
      .field("stero_far_noise_std", t.real, real(0.08))
      .field("stero_near_noise_std", t.real, real(0.02))
      .field("stero_full_block_artifacts_prob", t.real, real(0.001))
      .field("stero_full_block_values", t.list_of_reals, list_of<double>({0.0, 0.25, 0.5, 1.0, 3.0}))
      .field("stero_full_block_height_mean_std", t.list_of_reals, list_of<double>({62.0, 1.5}))
      .field("stero_full_block_width_mean_std", t.list_of_reals, list_of<double>({3.0, 0.01}))
      .field("stero_half_block_spark_prob", t.real, real(0.02))
      .field("stero_half_block_value", t.integer, integer(3000))
      .build();
  f.add("DepthSkyArtifactGrainsetup", "depth_sky_artifact_noise", "Spurious readings where the camera sees the sky.")
      .field("sky_artifacts_prob", t.real, real(0.0001))
      .field("sky_artifacts_far_distance", t.real, real(2.0))
      .field("sky_artifacts_values", t.list_of_reals, list_of<double>({0.6, 1.0, 1.2, 1.5, 1.8}))
      .field("sky_artifacts_height_mean_std", t.list_of_reals, list_of<double>({2.0, 3.2}))
      .field("sky_artifacts_width_mean_std", t.list_of_reals, list_of<double>({2.0, 3.2}))
      .build();
}

// The latency model's record: its `func` is the model class itself, annotated as that class, and comes last.
void add_latency(const Family& f) {
  const Types& t = f.t;
  py::object latency = work("LatencyGrainwork");
  py::object text_or_none = Types::or_(t.text, t.none);
  RecordBuilder b(f.m, "LatencyGrainsetup", {f.base});
  b.doc("Frame latency drawn per environment.")
      .field("history_length", t.integer, integer(5))
      .field("sample_frequency", text_or_none, py::none())
      .field("sample_frequency_steps", t.integer, integer(50))
      .field("sample_frequency_steps_offset", t.integer, integer(5))
      .field("sample_probability", t.real, real(0.1))
      .field("latency_distribution", text_or_none, py::str("constant"))
      // fixed with the record type as (1, default history length)
      .field("latency_range", t.pair_of_ints, py::make_tuple(1, 5))
      .field("latency_mean_std", t.pair_of_reals, py::make_tuple(3.0, 1.0))
      .field("latency_choices", t.list_of_ints, list_of<long>({1, 2, 3, 4, 5}))
      .field("latency_choices_probabilities", Types::or_(t.list_of_reals, t.none), py::none())
      .field("latency_steps", t.integer, integer(5))
      .field("func", builtin("type")[latency], latency)
      .build();
}

// Transforms of every image: normalisation, crop and resize, blanked borders, blur.
void add_image_transforms(const Family& f) {
  const Types& t = f.t;
  f.add("DepthNormalizationCfg", "depth_normalization", "Depth clipped to a range and optionally rescaled.")
      .field("depth_range", t.pair_of_reals, py::make_tuple(0.0, 10.0))
      .field("normalize", t.boolean, py::bool_(true))
      .field("output_range", t.pair_of_reals, py::make_tuple(0.0, 1.0))
      .build();
  f.add("CropAndResizeCfg", "crop_and_resize", "Border bands cut (up, down, left, right), then an optional resize.")
      .field("crop_region", t.four_ints, py::make_tuple(0, 0, 0, 0))
      .field("resize_shape", Types::or_(t.pair_of_ints, t.none), py::none())
      .build();
  f.add("BlindSpotGrainsetup", "blind_spot_noise", "Border bands (up, down, left, right) blanked.")
      .field("crop_region", t.four_ints, py::make_tuple(0, 0, 0, 0))
      .build();
  f.add("GaussianBlurGrainsetup", "gaussian_blur_noise", "Gaussian blur of every image.")
      .field("kernel_size", t.integer, integer(3))
      .field("sigma", t.real, real(1.0))
      .build();
}

// Random noise: Gaussian noise, artefacts of surfaces too close, dead periods of the sensor.
void add_random_noise(const Family& f) {
  const Types& t = f.t;
  f.add("RandomGaussianGrainsetup", "random_gaussian_noise", "Gaussian noise on a random share of the calls.")
      .field("probability", t.real, real(0.1))
      .field("noise_mean", t.real, real(0.0))
      .field("noise_std", t.real, real(1.0))
      .build();
  f.add("RangeBasedGaussianGrainsetup", "range_based_gaussian_noise",
        "Zero-mean Gaussian noise on the pixels inside a value range.")
      .field("min_value", Types::or_(t.real, t.none), py::none())
      .field("max_value", Types::or_(t.real, t.none), py::none())
      .field("noise_std", t.real, real(1.0))
      .build();
  f.add("StereoTooCloseGrainsetup", "stereo_too_close_noise", "Artifacts of surfaces closer than the stereo range.")
      .field("close_threshold", t.real, real(0.12))
      .field("full_block_height_mean_std", t.pair_of_reals, py::make_tuple(62.0, 1.5))
      .field("full_block_width_mean_std", t.pair_of_reals, py::make_tuple(3.0, 0.01))
      .field("full_block_values", t.list_of_reals, list_of<double>({0.0, 0.25, 0.5, 1.0, 3.0}))
      .field("full_block_artifacts_prob", t.real, real(0.008))
      .field("half_block_height_mean_std", t.pair_of_reals, py::make_tuple(2.0, 3.2))
      .field("half_block_width_mean_std", t.pair_of_reals, py::make_tuple(2.0, 3.2))
      .field("half_block_value", t.real, real(30.0))
      .field("half_block_spark_prob", t.real, real(0.02))
      .build();
  f.add("SensorDeadGrainsetup", "SensorDeadGrainwork", "Random dead periods of the sensor.")
      .field("dead_probability", t.real, real(0.01))
      .field("dead_frames", Types::or_(t.integer, t.list_of_ints), integer(90))
      .build();
}

}  // namespace

void define(py::module_& m) {
  py::object noise_cfg = import_from("isaaclab.utils.noise", "NoiseCfg");
  py::object image_grainwork = work("ImageGrainwork");
  Types t = make_types(image_grainwork);
  RecordBuilder image(m, "ImageGrainsetup", {noise_cfg});
  image.doc("Base noise record of a camera noise pipeline; with its defaults it applies the identity model.");
  image.field("func", t.noise_func, image_grainwork).field("device", t.device, py::str("cpu"));
  // The builders list each record in __all__, in the module's order of definition.
  const Family family{m, t, image.build()};
  add_depth_artifacts(family);
  add_latency(family);
  add_image_transforms(family);
  add_random_noise(family);
}

}  // namespace orvo::grainsetup

ORVO_MODULE(grainsetup, m) { orvo::grainsetup::define(m); }
