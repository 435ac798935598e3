// The camera noise module: stateful models and depth-image noise functions.
// It imports the delay line (through the buffers package) at load.
#include "grainwork.hpp"

ORVO_MODULE(grainwork, m) {
  using namespace orvo;
  // Fail at load, not at the first draw, when the simulator's uniform draw is missing.
  grainwork::torch_rand_float.get();
  grainwork::add_models(m);
  grainwork::add_image_functions(m);
  grainwork::add_blob_functions(m);
  set_all(m, {"ImageGrainwork", "SensorDeadGrainwork", "LatencyGrainwork", "depth_normalization", "crop_and_resize",
              "blind_spot_noise", "gaussian_blur_noise", "random_gaussian_noise", "range_based_gaussian_noise",
              "depth_artifact_noise", "depth_stero_noise", "depth_sky_artifact_noise", "stereo_too_close_noise",
              "depth_contour_noise"});
}
