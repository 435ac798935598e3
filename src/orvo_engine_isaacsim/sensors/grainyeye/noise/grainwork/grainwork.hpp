// Camera noise models and depth-image corruption functions.
//
// Every image operation goes through torch (and torchvision for the blur);
// nothing here loops over pixels, blobs or environments.
#pragma once

#include <array>

#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::grainwork {

inline Cached gaussian_blur_cls("torchvision.transforms", "GaussianBlur");
inline Cached host_random("random", "random");
inline Cached host_sample("random", "sample");
// The simulator's uniform draw: (upper - lower) * U[0, 1) + lower from the device's tensor generator.
inline Cached torch_rand_float("isaacsim.core.utils.torch", "torch_rand_float");

// N, H, W, C of an image batch; any other number of axes fails the way unpacking a shape does.
std::array<long, 4> unpack4(py::handle data);

// The element types a noise function can work on. A function whose arithmetic
// cannot hold its result in the image's type (writing noise into an integer
// batch in place, convolving with a float32 kernel) refuses other images up
// front, naming the argument and its dtype, instead of failing deep inside a
// tensor operation with a message about types the caller never chose.
enum class Takes {
  Real,            // any tensor but a complex one
  Floating,        // float16, bfloat16, float32, float64
  Float32,         // float32 only
  FloatingOrByte,  // floating point or uint8
};

// Refuses a tensor `data` of another dtype with a TypeError naming `function`; anything that is not a
// tensor is left to the function itself.
void check_image(py::handle data, const char* function, Takes takes);

// A random ordering of the whole list from the host interpreter's generator.
py::list shuffled(py::handle values);

// Blob coverage (N, H, W) in [0, 1] of one pass of the blob routine, or None when it seeds nothing.
// `depth` (N, H, W) restricts seeds to positive pixels; None lets every pixel seed (an all-ones image).
py::object blob_coverage(long N, long H, long W, py::handle depth, py::handle prob, py::handle height_mean_std,
                         py::handle width_mean_std, py::handle device);

void add_models(py::module_& m);
void add_image_functions(py::module_& m);
void add_blob_functions(py::module_& m);

}  // namespace orvo::grainwork
