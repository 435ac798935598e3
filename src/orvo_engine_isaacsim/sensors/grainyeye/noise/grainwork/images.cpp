// Whole-image noise functions: depth normalisation, crop and resize, blind
// borders, Gaussian blur, Gaussian noise (by call and by value range) and
// contour dropout. None keeps state or reads `env_ids`.
#include <string>

#include "grainwork.hpp"

namespace orvo::grainwork {

std::array<long, 4> unpack4(py::handle data) {
  auto [n, h, w, c] = unpack<4>(data.attr("shape"));
  return {n.cast<long>(), h.cast<long>(), w.cast<long>(), c.cast<long>()};
}

py::list shuffled(py::handle values) { return host_sample(values, py::len(values)); }

void check_image(py::handle data, const char* function, Takes takes) {
  static Name n_dtype("dtype"), n_is_floating_point("is_floating_point"), n_is_complex("is_complex");
  if (!is_tensor(data)) return;
  py::object dtype = get(data, n_dtype);
  bool floating = truthy(get(dtype, n_is_floating_point));
  bool ok = false;
  const char* expected = "";
  switch (takes) {
    case Takes::Real:
      ok = !truthy(get(dtype, n_is_complex));
      expected = "a tensor of real numbers";
      break;
    case Takes::Floating:
      ok = floating;
      expected = "a floating-point tensor";
      break;
    case Takes::Float32:
      ok = dtype.is(torch_float32.get());
      expected = "a torch.float32 tensor";
      break;
    case Takes::FloatingOrByte:
      ok = floating || dtype.is(torch_uint8.get());
      expected = "a floating-point or torch.uint8 tensor";
      break;
  }
  if (!ok) {
    type_error(std::string(function) + "() argument 'data' must be " + expected + ", got a tensor of " + str(dtype) +
               ".");
  }
}

namespace {

py::object span(py::handle start, py::handle stop) {
  PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The four band bounds of a crop region (up, down, left, right) on this batch; a zero count cuts nothing.
struct Bands {
  py::object up, down, left, right;
};

Bands bands(py::handle data, py::handle region) {
  py::tuple shape = data.attr("shape");
  return {region[py::int_(0)], py::int_(shape[1]) - region[py::int_(1)], region[py::int_(2)],
          py::int_(shape[2]) - region[py::int_(3)]};
}

py::object depth_normalization(py::object data, py::object cfg, py::handle) {
  check_image(data, "depth_normalization", Takes::Real);
  py::object range = cfg.attr("depth_range");
  py::object lo = range[py::int_(0)];
  py::object hi = range[py::int_(1)];
  // Element by element, so the batch keeps its own layout whatever it is.
  py::object out = data.attr("clamp")(lo, hi);
  if (py::bool_(cfg.attr("normalize"))) {
    py::object target = cfg.attr("output_range");
    double span_in = py::float_(hi).cast<double>() - py::float_(lo).cast<double>();
    double span_out = py::float_(target[py::int_(1)]).cast<double>() - py::float_(target[py::int_(0)]).cast<double>();
    out.attr("sub_")(lo).attr("div_")(span_in).attr("mul_")(span_out).attr("add_")(target[py::int_(0)]);
  }
  return out;
}

py::object crop_and_resize(py::object data, py::object cfg, py::handle) {
  py::object size = cfg.attr("resize_shape");
  if (!size.is_none()) check_image(data, "crop_and_resize", Takes::FloatingOrByte);  // bilinear resizing
  Bands b = bands(data, cfg.attr("crop_region"));
  py::object view = data[py::make_tuple(full_slice(), span(b.up, b.down), span(b.left, b.right), full_slice())];
  if (size.is_none()) return view;
  py::object resized =
      torch_nn_functional_interpolate(view.attr("permute")(0, 3, 1, 2), py::arg("size") = py::tuple(size),
                                      py::arg("mode") = "bilinear", py::arg("align_corners") = false);
  return resized.attr("permute")(0, 2, 3, 1);
}

py::object blind_spot_noise(py::object data, py::object cfg, py::handle) {
  Bands b = bands(data, cfg.attr("crop_region"));
  py::object out = data.attr("clone")();
  py::object none = py::none();
  out[py::make_tuple(full_slice(), span(none, b.up))] = 0.0;
  out[py::make_tuple(full_slice(), span(b.down, none))] = 0.0;
  out[py::make_tuple(full_slice(), full_slice(), span(none, b.left))] = 0.0;
  out[py::make_tuple(full_slice(), full_slice(), span(b.right, none))] = 0.0;
  return out;
}

py::object gaussian_blur_noise(py::object data, py::object cfg, py::handle) {
  // Built on every call: a changed record takes effect at once.
  py::object blur =
      gaussian_blur_cls(py::arg("kernel_size") = cfg.attr("kernel_size"), py::arg("sigma") = cfg.attr("sigma"));
  return blur(data.attr("permute")(0, 3, 1, 2)).attr("permute")(0, 2, 3, 1);
}

// data + noise, written into the noise tensor when that gives the same result.
py::object add_into(py::object noise, py::handle data) {
  if (noise.attr("dtype").equal(data.attr("dtype")) && noise.attr("device").equal(data.attr("device")) &&
      noise.attr("shape").equal(data.attr("shape"))) {
    return noise.attr("add_")(data);
  }
  return data.attr("__add__")(noise);
}

py::object random_gaussian_noise(py::object data, py::object cfg, py::handle) {
  auto [N, H, W, C] = unpack4(data);
  // Drawn on every call, applied or not.
  py::object noise = torch_randn(py::make_tuple(N, H, W, C), py::arg("device") = cfg.attr("device"));
  noise.attr("mul_")(cfg.attr("noise_std")).attr("add_")(cfg.attr("noise_mean"));
  if (host_random() < cfg.attr("probability")) return add_into(std::move(noise), data);
  return data;
}

py::object range_based_gaussian_noise(py::object data, py::object cfg, py::handle) {
  py::object lo = cfg.attr("min_value");
  py::object hi = cfg.attr("max_value");
  if (!lo.is_none() || !hi.is_none()) check_image(data, "range_based_gaussian_noise", Takes::Real);  // compared
  auto [N, H, W, C] = unpack4(data);
  py::object noise = torch_randn(py::make_tuple(N, H, W, C), py::arg("device") = data.attr("device"));
  noise.attr("mul_")(cfg.attr("noise_std"));
  py::object mask = py::none();
  if (!lo.is_none()) mask = data.attr("ge")(lo);
  if (!hi.is_none()) {
    py::object below = data.attr("le")(hi);
    mask = mask.is_none() ? below : mask.attr("logical_and_")(below);
  }
  if (!mask.is_none()) noise.attr("mul_")(mask);
  return add_into(std::move(noise), data);
}

// Weighted differences to the eight neighbours: (neighbour row, column, weight) per output channel.
constexpr struct {
  int row, col;
  double weight;
} kContour[8] = {{0, 0, 0.5}, {0, 1, 0.1}, {0, 2, 0.5}, {1, 0, 1.2},
                 {1, 2, 1.2}, {2, 0, 0.5}, {2, 1, 0.1}, {2, 2, 0.5}};

py::object contour_kernels(py::handle device) {
  py::list bank;
  for (const auto& k : kContour) {
    py::list rows;
    for (int r = 0; r < 3; ++r) {
      py::list row;
      for (int c = 0; c < 3; ++c) {
        double v = (r == 1 && c == 1) ? k.weight : (r == k.row && c == k.col) ? -k.weight : 0.0;
        row.append(v);
      }
      rows.append(row);
    }
    py::list channel;
    channel.append(rows);
    bank.append(channel);
  }
  return torch_tensor(bank, py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
}

py::object depth_contour_noise(py::object data, py::object cfg, py::handle) {
  check_image(data, "depth_contour_noise", Takes::Float32);  // the kernel bank's type
  py::object kernels = contour_kernels(cfg.attr("device"));
  py::tuple shape = data.attr("shape");
  bool channel_last = shape.size() == 4 && shape[3].cast<long>() == 1;
  bool no_channel = shape.size() == 3;
  py::object work = channel_last ? data.attr("permute")(0, 3, 1, 2) : no_channel ? data.attr("unsqueeze")(1) : data;
  py::object response = torch_nn_functional_conv2d(work, kernels, py::arg("padding") = 1)
                            .attr("abs_")()
                            .attr("amax")(py::arg("dim") = 1, py::arg("keepdim") = true);
  py::object size = cfg.attr("maxpool_kernel_size");
  py::object widened = torch_nn_functional_max_pool2d(response, py::arg("kernel_size") = size, py::arg("stride") = 1,
                                                      py::arg("padding") = size.attr("__floordiv__")(2));
  py::object out = work.attr("masked_fill")(widened.attr("gt")(cfg.attr("contour_threshold")), 0.0);
  if (channel_last) return out.attr("permute")(0, 2, 3, 1);
  if (no_channel) return out.attr("squeeze")(1);
  return out;
}

}  // namespace

void add_image_functions(py::module_& m) {
  def<"depth_normalization(data, cfg, env_ids)">(
      m, &depth_normalization,
      "Clip depth to `depth_range` and, with `normalize`, map it linearly onto `output_range`.");
  def<"crop_and_resize(data, cfg, env_ids)">(
      m, &crop_and_resize,
      "Cut the `crop_region` bands (up, down, left, right) and, with `resize_shape`, resize bilinearly.");
  def<"blind_spot_noise(data, cfg, env_ids)">(m, &blind_spot_noise,
                                              "A copy with the `crop_region` border bands set to 0.");
  def<"gaussian_blur_noise(data, cfg, env_ids)">(
      m, &gaussian_blur_noise, "Blur every image with a `kernel_size` Gaussian kernel of deviation `sigma`.");
  def<"random_gaussian_noise(data, cfg, env_ids)">(
      m, &random_gaussian_noise,
      "With chance `probability` per call, add Gaussian noise (`noise_mean`, `noise_std`) to the batch.");
  def<"range_based_gaussian_noise(data, cfg, env_ids)">(
      m, &range_based_gaussian_noise,
      "Add zero-mean Gaussian noise to the pixels whose value lies in [`min_value`, `max_value`].");
  def<"depth_contour_noise(data, cfg, env_ids)">(
      m, &depth_contour_noise,
      "Zero the pixels whose widened weighted depth jump to a neighbour exceeds `contour_threshold`.");
}

}  // namespace orvo::grainwork
