// Camera noise models and depth-image corruption functions.
//
// Every image operation goes through torch (and torchvision for the blur);
// nothing here loops over pixels, blobs or environments.
#pragma once

#include <array>

#include "orvo/support.hpp"

namespace orvo::grainwork {

inline constexpr const char* kModule = "orvo_engine_isaacsim.sensors.grainyeye.noise.grainwork";

inline CachedAttr torch_tensor_type("torch", "Tensor");
inline CachedAttr torch_as_tensor("torch", "as_tensor");
inline CachedAttr torch_tensor("torch", "tensor");
inline CachedAttr torch_zeros("torch", "zeros");
inline CachedAttr torch_full("torch", "full");
inline CachedAttr torch_rand("torch", "rand");
inline CachedAttr torch_randn("torch", "randn");
inline CachedAttr torch_randint("torch", "randint");
inline CachedAttr torch_normal("torch", "normal");
inline CachedAttr torch_multinomial("torch", "multinomial");
inline CachedAttr torch_arange("torch", "arange");
inline CachedAttr torch_linspace("torch", "linspace");
inline CachedAttr torch_where("torch", "where");
inline CachedAttr torch_minimum("torch", "minimum");
inline CachedAttr torch_bincount("torch", "bincount");
inline CachedAttr torch_bmm("torch", "bmm");
inline CachedAttr torch_long("torch", "long");
inline CachedAttr torch_int32("torch", "int32");
inline CachedAttr torch_float32("torch", "float32");
inline CachedAttr torch_bool("torch", "bool");
inline CachedAttr torch_conv2d("torch.nn.functional", "conv2d");
inline CachedAttr torch_max_pool2d("torch.nn.functional", "max_pool2d");
inline CachedAttr torch_interpolate("torch.nn.functional", "interpolate");
inline CachedAttr gaussian_blur_cls("torchvision.transforms", "GaussianBlur");
inline CachedAttr host_random("random", "random");
inline CachedAttr host_sample("random", "sample");
// The simulator's uniform draw: (upper - lower) * U[0, 1) + lower from the device's tensor generator.
inline CachedAttr torch_rand_float("isaacsim.core.utils.torch", "torch_rand_float");

inline bool is_tensor(py::handle obj) { return orvo::isinstance(obj, torch_tensor_type.get()); }

// N, H, W, C of an image batch; any other number of axes fails the way unpacking a shape does.
std::array<long, 4> unpack4(py::handle data);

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
