// Whole-image noise functions: depth normalisation, crop and resize, blind
// borders, Gaussian blur, Gaussian noise (by call and by value range) and
// contour dropout. None keeps state or reads `env_ids`.
#include <string>

#include "grainwork.hpp"

namespace orvo::grainwork {

std::array<long, 4> unpack4(py::handle data) {
  static Name n_shape("shape");
  auto [n, h, w, c] = unpack<4>(get(data, n_shape));
  return {n.cast<long>(), h.cast<long>(), w.cast<long>(), c.cast<long>()};
}

// Sampling as many items as the list holds, without replacement, gives a permutation: duplicates
// keep their count, and the argument itself stays in its old order.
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
      // Integer and bool batches pass too; complex numbers have no order, so they cannot be
      // clamped or compared with a bound.
      ok = !truthy(get(dtype, n_is_complex));
      expected = "a tensor of real numbers";
      break;
    case Takes::Floating:
      ok = floating;
      expected = "a floating-point tensor";
      break;
    case Takes::Float32:
      // torch keeps one object per dtype, so comparing identity is enough, here and for uint8
      // below.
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

// Either end may be None for an open slice. PySlice_New returns a new reference, which the steal
// takes over without another increment; null means a Python error is already pending, and it is
// rethrown.
py::object span(py::handle start, py::handle stop) {
  PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The four band bounds of a crop region (up, down, left, right) on this batch; a zero count cuts nothing.
struct Bands {
  py::object up, down, left, right;
};

// The lower and right bounds are counted from the front as size minus band, because a negated zero
// band would make the slice empty. On a 48 by 64 image, region (2, 3, 4, 5) gives rows 2 to 45 and
// columns 4 to 59; with zeros the bounds are 0, 48, 0 and 64.
Bands bands(py::handle data, py::handle region) {
  static Name n_shape("shape");
  py::tuple shape = get(data, n_shape);
  return {item(region, py::int_(0)), py::int_(shape[1]) - item(region, py::int_(1)), item(region, py::int_(2)),
          py::int_(shape[2]) - item(region, py::int_(3))};
}

// x.permute(a, b, c, d)
py::object permuted(py::handle x, int a, int b, int c, int d) {
  static Name n_permute("permute");
  return call_method(x, n_permute, py::int_(a), py::int_(b), py::int_(c), py::int_(d));
}

// clamp returns a new tensor, so the in-place steps after it leave the caller's batch alone. With
// depth_range (0.5, 5.5) and output_range (0, 1), 3.0 becomes 2.5 and then 0.5, while 9.0 is first
// cut to 5.5 and ends at 1. NaN passes through and stays NaN.
py::object depth_normalization(py::object data, py::object cfg, py::handle) {
  static Name n_range("depth_range"), n_normalize("normalize"), n_target("output_range"), n_clamp("clamp"),
      n_sub_("sub_"), n_div_("div_"), n_mul_("mul_"), n_add_("add_");
  check_image(data, "depth_normalization", Takes::Real);
  py::object range = get(cfg, n_range);
  py::object lo = item(range, py::int_(0));
  py::object hi = item(range, py::int_(1));
  // Element by element, so the batch keeps its own layout whatever it is.
  py::object out = call_method(data, n_clamp, lo, hi);
  if (truthy(get(cfg, n_normalize))) {
    py::object target = get(cfg, n_target);
    py::object start = item(target, py::int_(0));
    double span_in = py::float_(hi).cast<double>() - py::float_(lo).cast<double>();
    double span_out = py::float_(item(target, py::int_(1))).cast<double>() - py::float_(start).cast<double>();
    // Subtracting lo first puts the range at zero, so the scaling stretches it without moving its
    // start; the output start is added last.
    py::object scaled = call_method(call_method(out, n_sub_, lo), n_div_, py::float_(span_in));
    call_method(call_method(scaled, n_mul_, py::float_(span_out)), n_add_, start);
  }
  return out;
}

py::object crop_and_resize(py::object data, py::object cfg, py::handle) {
  static Name n_resize("resize_shape"), n_region("crop_region");
  static KwNames kw_resize{"size", "mode", "align_corners"};
  py::object size = get(cfg, n_resize);
  // Checked only when resizing, since plain cropping is slicing and works on other dtypes as well.
  if (!size.is_none()) check_image(data, "crop_and_resize", Takes::FloatingOrByte);  // bilinear resizing
  Bands b = bands(data, get(cfg, n_region));
  py::object view = item(data, py::make_tuple(full_slice(), span(b.up, b.down), span(b.left, b.right), full_slice()));
  // Without a resize shape the caller gets a view: writing into it in place would change the batch
  // it was cut from.
  if (size.is_none()) return view;
  // interpolate treats the axes after the second as spatial, so the channels move forward for the
  // call and back afterwards.
  py::object resized = call_kw(torch_nn_functional_interpolate, kw_resize, permuted(view, 0, 3, 1, 2), py::tuple(size),
                               py::str("bilinear"), py::bool_(false));
  return permuted(resized, 0, 2, 3, 1);
}

py::object blind_spot_noise(py::object data, py::object cfg, py::handle) {
  static Name n_region("crop_region"), n_clone("clone");
  Bands b = bands(data, get(cfg, n_region));
  // The bands are written into a clone, so the input keeps its border pixels.
  py::object out = call_method(data, n_clone);
  py::object none = py::none();
  py::object zero = py::float_(0.0);
  // A zero band makes an empty slice (:0 here, H: below), so that side is left as it was. Bands
  // may overlap in the corners, and the trailing axes left out of the index are zeroed along with
  // the pixel.
  set_item(out, py::make_tuple(full_slice(), span(none, b.up)), zero);
  set_item(out, py::make_tuple(full_slice(), span(b.down, none)), zero);
  set_item(out, py::make_tuple(full_slice(), full_slice(), span(none, b.left)), zero);
  set_item(out, py::make_tuple(full_slice(), full_slice(), span(b.right, none)), zero);
  return out;
}

// If sigma is a pair, GaussianBlur draws one deviation from it per call, so the images of a batch
// share it. The transform blurs the last two axes, hence the permutes around it.
py::object gaussian_blur_noise(py::object data, py::object cfg, py::handle) {
  static Name n_kernel_size("kernel_size"), n_sigma("sigma");
  static KwNames kw_blur{"kernel_size", "sigma"};
  // Built on every call: a changed record takes effect at once.
  py::object blur = call_kw(gaussian_blur_cls, kw_blur, get(cfg, n_kernel_size), get(cfg, n_sigma));
  return permuted(call(blur, permuted(data, 0, 3, 1, 2)), 0, 2, 3, 1);
}

// data + noise, written into the noise tensor when that gives the same result.
py::object add_into(py::object noise, py::handle data) {
  static Name n_dtype("dtype"), n_device("device"), n_shape("shape"), n_add_("add_"), n___add__("__add__");
  // An in-place sum keeps the noise tensor's dtype, device and shape, so the shortcut is taken
  // only when these match the batch. A float64 batch with float32 noise takes the other path and
  // stays float64. Neither path writes to data.
  if (equal(get(noise, n_dtype), get(data, n_dtype)) && equal(get(noise, n_device), get(data, n_device)) &&
      equal(get(noise, n_shape), get(data, n_shape))) {
    return call_method(noise, n_add_, data);
  }
  return call_method(data, n___add__, noise);
}

py::object random_gaussian_noise(py::object data, py::object cfg, py::handle) {
  static Name n_device("device"), n_std("noise_std"), n_mean("noise_mean"), n_probability("probability"),
      n_mul_("mul_"), n_add_("add_");
  static KwNames kw_device{"device"};
  auto [N, H, W, C] = unpack4(data);
  // Drawn on every call, applied or not.
  py::object noise = call_kw(torch_randn, kw_device, py::make_tuple(N, H, W, C), get(cfg, n_device));
  // Scale first, then shift: the other order would multiply the mean by noise_std as well.
  call_method(noise, n_mul_, get(cfg, n_std));
  call_method(noise, n_add_, get(cfg, n_mean));
  // One host draw decides for the whole batch. It lies in [0, 1), so probability 0 adds nothing
  // and 1 adds noise on each call. The noise already exists by then, so torch's generator advances
  // equally either way.
  if (call(host_random) < get(cfg, n_probability)) return add_into(std::move(noise), data);
  return data;
}

py::object range_based_gaussian_noise(py::object data, py::object cfg, py::handle) {
  static Name n_device("device"), n_min("min_value"), n_max("max_value"), n_std("noise_std"), n_mul_("mul_"),
      n_ge("ge"), n_le("le"), n_and_("logical_and_");
  static KwNames kw_device{"device"};
  py::object lo = get(cfg, n_min);
  py::object hi = get(cfg, n_max);
  if (!lo.is_none() || !hi.is_none()) check_image(data, "range_based_gaussian_noise", Takes::Real);  // compared
  auto [N, H, W, C] = unpack4(data);
  // Placed on the batch's own device, unlike random_gaussian_noise, which uses the one in cfg.
  py::object noise = call_kw(torch_randn, kw_device, py::make_tuple(N, H, W, C), get(data, n_device));
  call_method(noise, n_mul_, get(cfg, n_std));
  // A mask left at None means no bound is set, and the noise reaches the whole batch. Both
  // comparisons include their bound; NaN pixels fail them and get no noise.
  py::object mask = py::none();
  if (!lo.is_none()) mask = call_method(data, n_ge, lo);
  if (!hi.is_none()) {
    py::object below = call_method(data, n_le, hi);
    mask = mask.is_none() ? below : call_method(mask, n_and_, below);
  }
  // Multiplying by the mask turns the noise outside the range to 0: with bounds 1 and 3, a pixel
  // of 2 keeps its noise and one of 5 is summed with 0.
  if (!mask.is_none()) call_method(noise, n_mul_, mask);
  return add_into(std::move(noise), data);
}

// Weighted differences to the eight neighbours: (neighbour row, column, weight) per output channel.
constexpr struct {
  // Positions inside the 3 by 3 kernel, whose centre (1, 1) is the pixel itself. Sideways
  // neighbours weigh most: a jump of 1.0 scores 1.2 to the left or right, 0.5 diagonally and 0.1
  // up or down.
  int row, col;
  double weight;
} kContour[8] = {{0, 0, 0.5}, {0, 1, 0.1}, {0, 2, 0.5}, {1, 0, 1.2},
                 {1, 2, 1.2}, {2, 0, 0.5}, {2, 1, 0.1}, {2, 2, 0.5}};

py::object contour_kernels(py::handle device) {
  static KwNames kw_dtype_device{"dtype", "device"};
  py::list bank;
  for (const auto& k : kContour) {
    py::list rows;
    for (int r = 0; r < 3; ++r) {
      py::list row;
      for (int c = 0; c < 3; ++c) {
        // Each kernel sums to zero, so flat depth scores 0. For entry (1, 0, 1.2), a pixel at 3.0
        // with 2.0 on its left gives 1.2 * 3.0 - 1.2 * 2.0 = 1.2.
        double v = (r == 1 && c == 1) ? k.weight : (r == k.row && c == k.col) ? -k.weight : 0.0;
        row.append(v);
      }
      rows.append(row);
    }
    // The extra list level is the single input channel, making the bank (8, 1, 3, 3) as conv2d
    // expects.
    py::list channel;
    channel.append(rows);
    bank.append(channel);
  }
  return call_kw(torch_tensor, kw_dtype_device, bank, torch_float32, device);
}

py::object depth_contour_noise(py::object data, py::object cfg, py::handle) {
  static Name n_device("device"), n_shape("shape"), n_unsqueeze("unsqueeze"), n_squeeze("squeeze"), n_abs_("abs_"),
      n_amax("amax"), n_pool_size("maxpool_kernel_size"), n___floordiv__("__floordiv__"), n_masked_fill("masked_fill"),
      n_gt("gt"), n_threshold("contour_threshold");
  static KwNames kw_padding{"padding"};
  static KwNames kw_dim_keepdim{"dim", "keepdim"};
  static KwNames kw_pool{"kernel_size", "stride", "padding"};
  check_image(data, "depth_contour_noise", Takes::Float32);  // the kernel bank's type
  py::object kernels = contour_kernels(get(cfg, n_device));
  py::tuple shape = get(data, n_shape);
  // (N, H, W, 1) and (N, H, W) batches are brought to (N, 1, H, W) for the convolution and turned
  // back before returning; other shapes go in as they are.
  bool channel_last = shape.size() == 4 && shape[3].cast<long>() == 1;
  bool no_channel = shape.size() == 3;
  py::object work = channel_last ? permuted(data, 0, 3, 1, 2)
                    : no_channel ? call_method(data, n_unsqueeze, py::int_(1))
                                 : data;
  // Padding by 1 keeps H and W; positions beyond the border enter the differences as 0.
  py::object conv = call_kw(torch_nn_functional_conv2d, kw_padding, work, kernels, py::int_(1));
  // The strongest of the eight differences, in either direction, represents the pixel; keepdim
  // leaves the channel axis in place for pooling and for the mask.
  py::object response = call_method_kw(call_method(conv, n_abs_), n_amax, kw_dim_keepdim, py::int_(1), py::bool_(true));
  py::object size = get(cfg, n_pool_size);
  // With stride 1 each pixel takes the largest response in its window, which thickens the contour.
  // The padding keeps H and W for an odd size (3 pads 1); an even size adds a row and a column,
  // and the mask would no longer fit.
  py::object widened = call_kw(torch_nn_functional_max_pool2d, kw_pool, response, size, py::int_(1),
                               call_method(size, n___floordiv__, py::int_(2)));
  // Filled out of place, so data is unchanged; a pixel whose response equals the threshold keeps
  // its depth.
  py::object out = call_method(work, n_masked_fill, call_method(widened, n_gt, get(cfg, n_threshold)), py::float_(0.0));
  if (channel_last) return permuted(out, 0, 2, 3, 1);
  if (no_channel) return call_method(out, n_squeeze, py::int_(1));
  return out;
}

}  // namespace

// The shared (data, cfg, env_ids) signature is that of the noise models' __call__, so functions
// and models can be called alike; here the last argument is accepted and ignored.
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
