// Soft-edged rectangular blobs and the noise functions built on them: depth
// artifacts, stereo depth noise, sky artifacts and too-close artifacts.
//
// A blob samples a 25 x 25 patch (a 23 x 23 block of ones inside a border of
// zeros) stretched over its box, bilinearly. The patch is the outer product
// of one row profile and one column profile, and bilinear sampling of an
// outer product is the product of the two one-dimensional samplings, so a
// blob's coverage is fy(row) * fx(column). Each profile is computed from the
// same normalised coordinates grid sampling would use, per blob and per image
// row or column only (A x (H + W) values instead of a 2 x A x H x W grid),
// and the blobs of each environment are summed by one batched matrix product
// (N x H x K times N x K x W, K the largest blob count of an environment).
#include <string>
#include <utility>

#include "grainwork.hpp"
#include "orvo/scratch.hpp"

namespace orvo::grainwork {
namespace {

// Coverage profile of every blob along one image axis of `size` pixels, (A, size):
// normalised coordinate g of each pixel mapped onto the blob's box [lo, hi], then
// the bilinear sample of the patch profile [0, 1 x 23, 0] with zero padding.
py::object profile(long size, py::handle lo, py::handle hi, py::handle device) {
  py::object g = torch_linspace(-1.0, 1.0, size, py::arg("device") = device);
  py::object lo_col = lo.attr("unsqueeze")(1);
  py::object hi_col = hi.attr("unsqueeze")(1);
  py::object coord =
      g.attr("mul")(size).attr("add_")(size).attr("unsqueeze")(0).attr("sub")(hi_col).attr("sub_")(lo_col);
  coord.attr("div_")(hi_col.attr("sub")(lo_col));
  // Patch coordinate of the sample (corners not aligned): ((g + 1) * 25 - 1) / 2.
  py::object u = coord.attr("add_")(1).attr("mul_")(25).attr("sub_")(1).attr("div_")(2);
  // Linear interpolation of [0, 1, ..., 1, 0] (zero outside) at u: min(u, 24 - u) held to [0, 1].
  py::object rising = u;
  py::object falling = u.attr("neg")().attr("add_")(24);
  // A box with no extent gives no finite coordinate and covers nothing.
  return torch_minimum(rising, falling).attr("clamp_")(0.0, 1.0).attr("nan_to_num_")(0.0);
}

py::object clip(py::object x, long bound) { return x.attr("clamp_")(0.0, bound); }

}  // namespace

py::object blob_coverage(long N, long H, long W, py::handle depth, py::handle prob, py::handle height_mean_std,
                         py::handle width_mean_std, py::handle device) {
  py::object draws = torch_rand_float(0.0, 1.0, py::make_tuple(N, H * W), py::arg("device") = device);
  py::object seeds = draws.attr("view")(N, H, W).attr("lt")(prob);
  if (!depth.is_none()) seeds.attr("logical_and_")(depth.attr("gt")(0.0));
  py::object coords = seeds.attr("nonzero")();  // row-major: by environment, row, column
  long A = py::tuple(coords.attr("shape"))[0].cast<long>();
  if (A == 0) return py::none();
  py::object fcoords = coords.attr("to")(py::arg("device") = device, py::arg("dtype") = torch_float32.get());
  py::object env = coords.attr("select")(1, 0).attr("to")(device);
  py::object y = fcoords.attr("select")(1, 1);
  py::object x = fcoords.attr("select")(1, 2);
  auto size = [&](py::handle mean_std, long bound) {
    py::object z = torch_randn(A, py::arg("device") = device);
    // mean + normal * deviation, held to [0, bound]; sizes stay real numbers
    return clip(z.attr("mul_")(mean_std[py::int_(1)]).attr("add_")(mean_std[py::int_(0)]), bound);
  };
  py::object height = size(height_mean_std, H);  // heights are drawn before widths
  py::object width = size(width_mean_std, W);
  py::object half_h = height.attr("div")(2);
  py::object half_w = width.attr("div")(2);
  py::object top = clip(y.attr("sub")(half_h), H);
  py::object bottom = clip(y.attr("add")(half_h), H);
  py::object left = clip(x.attr("sub")(half_w), W);
  py::object right = clip(x.attr("add")(half_w), W);
  py::object fy = profile(H, top, bottom, device);
  py::object fx = profile(W, left, right, device);

  // Blob slots per environment: the rank of each blob among its environment's blobs.
  py::object counts = torch_bincount(env, py::arg("minlength") = N);
  long K = counts.attr("max")().cast<long>();
  py::object starts = counts.attr("cumsum")(0).attr("sub_")(counts);
  py::object rank = torch_arange(A, py::arg("device") = device).attr("sub_")(starts[env]);
  py::object rows = torch_zeros(py::make_tuple(N, K, H), py::arg("device") = device);
  py::object cols = torch_zeros(py::make_tuple(N, K, W), py::arg("device") = device);
  rows[py::make_tuple(env, rank)] = fy;
  cols[py::make_tuple(env, rank)] = fx;
  return torch_bmm(rows.attr("transpose")(1, 2), cols).attr("clamp_")(0.0, 1.0);
}

namespace {

// data[mask] = values[mask], as whole-tensor work (no gather and scatter of the selected pixels).
void write_where(py::handle data, py::handle mask, py::handle values) {
  data.attr("copy_")(torch_where(mask, values, data));
}

py::object add_depth_artifacts(py::object data, py::object prob, py::object height_mean_std, py::object width_mean_std,
                               py::object device, py::object noise_value) {
  check_image(data, "_add_depth_artifacts", Takes::Real);
  auto [N, H, W, C] = unpack4(data);
  py::object depth = data.attr("select")(-1, 0);
  py::object mask = blob_coverage(N, H, W, depth, prob, height_mean_std, width_mean_std, device);
  if (mask.is_none()) return data;
  // data * (1 - mask) + mask * noise_value
  py::object keep = mask.attr("neg")().attr("add_")(1);
  return data.attr("squeeze")(-1).attr("mul")(keep).attr("add_")(mask.attr("mul")(noise_value)).attr("unsqueeze")(-1);
}

py::object depth_artifact_noise(py::object data, py::object cfg, py::handle) {
  check_image(data, "depth_artifact_noise", Takes::Real);
  return add_depth_artifacts(std::move(data), cfg.attr("artifacts_prob"), cfg.attr("artifacts_height_mean_std"),
                             cfg.attr("artifacts_width_mean_std"), cfg.attr("device"), cfg.attr("noise_value"));
}

// Too-close pixels per batch row, column and channel (summed over the image rows, kept as one row).
py::object column_counts(py::handle too_close_mask) {
  return too_close_mask.attr("sum")(py::arg("dim") = 1, py::arg("keepdim") = true);
}

// Block columns of `counts`: more than 60 % of the H image rows too close.
py::object block_columns(py::handle counts, long H) { return counts.attr("gt")(H * 0.6); }

// Columns whose too-close pixels are more than 60 % of the image rows.
py::object recognize_top_down_too_close(py::object too_close_mask) {
  long H = py::tuple(too_close_mask.attr("shape"))[1].cast<long>();
  return block_columns(column_counts(too_close_mask), H);
}

// Work tensors of the stereo and too-close noise, kept between calls: draws, masks and comparisons that
// live for one call and never reach a result.
Scratch work;

// `out` filled with the uniforms in [0, 1) that the simulator's uniform draw with bounds 0 and 1 gives for
// the same shape, device and dtype: that draw scales the tensor library's own by 1 - 0 and shifts it by 0,
// which leaves every value as it is, so the library's draw into `out` is the same draw.
py::object draw_uniforms(py::handle out) { return out.attr("uniform_")(); }

// How many of the `count` `values` lie strictly below `prob`; the comparison (1 or 0) replaces them.
long count_below(py::handle values, py::handle prob, long count) {
  py::object below = values.attr("lt_")(prob);
  // A floating-point sum of ones is exact while the count fits the mantissa.
  py::object dtype = below.attr("dtype");
  long exact = dtype.is(torch_float64.get()) ? (1L << 53) : dtype.is(torch_float32.get()) ? (1L << 24) : 0;
  if (count <= exact) return static_cast<long>(below.attr("sum")().attr("item")().cast<double>());
  return below.attr("count_nonzero")().attr("item")().cast<long>();
}

// The draws of one pass of the blob routine on an all-ones image, rendering nothing: N x H*W uniforms into
// `uniforms`, then, when A of them fall below `prob`, the A normals of the seeds' heights and the A of their
// widths. The sizes themselves would only shape the blobs.
void blob_draws(long N, long H, long W, py::handle prob, py::handle device, py::handle uniforms) {
  long A = count_below(draw_uniforms(uniforms), prob, N * H * W);
  if (A == 0) return;
  torch_randn(A, py::arg("device") = device);
  torch_randn(A, py::arg("device") = device);
}

// Blobs of every value of a fresh random ordering, composited: each pass blends its value over what the
// earlier passes left (0 outside every blob), so no pass erases another. Written into `data` at `region`;
// an empty list leaves `data` as it is. Every pass consumes the blob routine's draws, seeded or not; when
// `region` is None (no pixel to write) the passes make their draws into `uniforms` (N x H*W) and render
// nothing.
void full_block_blobs(py::handle data, py::handle region, py::handle values, long N, long H, long W, py::handle prob,
                      py::handle height_mean_std, py::handle width_mean_std, py::handle device, py::handle uniforms) {
  py::list order = shuffled(values);
  if (order.empty()) return;
  if (region.is_none()) {
    for (size_t i = 0; i < order.size(); ++i) blob_draws(N, H, W, prob, device, uniforms);
    return;
  }
  py::object acc = torch_zeros(py::make_tuple(N, H, W), py::arg("dtype") = data.attr("dtype"),
                               py::arg("device") = data.attr("device"));
  for (py::handle value : order) {
    py::object m = blob_coverage(N, H, W, py::none(), prob, height_mean_std, width_mean_std, device);
    if (m.is_none()) continue;
    m = m.attr("to")(data.attr("device"));
    acc.attr("mul_")(m.attr("neg")().attr("add_")(1)).attr("add_")(m.attr("mul")(value));
  }
  write_where(data, region, acc.attr("unsqueeze")(-1));
}

// Half-block pixels: `value` where a uniform draw (into `uniforms`, N x H*W) falls below `prob`, 0
// elsewhere. With `region` None (no half-block pixel) only the draw is made.
void half_block_sparks(py::handle data, py::handle region, long N, long H, long W, py::handle prob, py::handle value,
                       py::handle uniforms) {
  if (region.is_none()) {
    draw_uniforms(uniforms);
    return;
  }
  py::object spark = draw_uniforms(uniforms).attr("view")(N, H, W, 1).attr("lt")(prob).attr("to")(torch_float32.get());
  py::object written = spark.attr("mul_")(
      torch_tensor(value, py::arg("dtype") = torch_float32.get(), py::arg("device") = spark.attr("device")));
  write_where(data, region, written.attr("to")(data.attr("device")));
}

// The full-block and half-block pixels of the too-close pixels `close`, each None when there is none (told
// from the column counts: a block column has too-close pixels, and so has any other column with a count).
std::pair<py::object, py::object> block_split(py::handle close) {
  py::object counts = column_counts(close);
  py::object blocks = block_columns(counts, py::tuple(close.attr("shape"))[1].cast<long>());
  py::object others = blocks.attr("logical_not")();
  py::object full = py::none(), half = py::none();
  if (truthy(blocks.attr("any")())) full = blocks.attr("logical_and")(close);
  if (truthy(counts.attr("gt")(0).attr("logical_and_")(others).attr("any")())) half = others.attr("logical_and")(close);
  return {std::move(full), std::move(half)};
}

// Slot `k` of `count` elements of the work tensor `space`.
py::object slot(py::handle space, long k, long count) { return space.attr("narrow")(0, k * count, count); }

py::object depth_stero_noise(py::object data, py::object cfg, py::handle) {
  check_image(data, "depth_stero_noise", Takes::Floating);
  auto [N, H, W, C] = unpack4(data);
  py::object device = cfg.attr("device");
  py::object shape = data.attr("shape");
  long P = N * H * W;  // one draw per pixel
  long Q = P * C;      // one mask value per element of the batch
  // Far and too-close masks as 0/1 values of the draws' dtype, then the draws.
  Scratch::Lease lease = work.lease(2 * Q + P, device, torch_get_default_dtype());
  py::handle space = lease.tensor();
  py::object far = slot(space, 0, Q).attr("view")(shape);
  py::object close = slot(space, 1, Q).attr("view")(shape);
  py::object uniforms = space.attr("narrow")(0, 2 * Q, P).attr("view")(N, H * W);
  torch_gt(data, cfg.attr("stero_far_distance"), py::arg("out") = far);
  torch_lt(data, cfg.attr("stero_min_distance"), py::arg("out") = close);
  bool any_close = close.attr("sum")().attr("item")().cast<double>() > 0.0;
  // The block split reads the input depths, so it is taken before the jitter.
  auto [full, half] = any_close ? block_split(data.attr("lt")(cfg.attr("stero_min_distance")))
                                : std::pair{py::object(py::none()), py::object(py::none())};

  // Non-negative jitter, uniform in [0, bound) with each class's bound: (bound - 0) * u + 0 as the
  // simulator's draw makes it, in the reused draw slot, then data + jitter * mask in one pass per class (the
  // far jitter first, rounded exactly as two masked adds).
  py::object jitter = uniforms.attr("view")(N, H, W, 1);
  auto add_jitter = [&](py::handle mask, const char* bound) {
    py::object scale = py::object(cfg.attr(bound)) - py::float_(0.0);
    draw_uniforms(uniforms).attr("mul_")(scale).attr("add_")(0.0);
    // The one-channel jitter cannot take a mask of several channels in place: other batches fail here.
    if (C != 1) jitter.attr("mul_")(mask);
    data.attr("addcmul_")(jitter, mask);
  };
  add_jitter(far, "stero_far_noise_std");
  // near: neither far nor too close
  py::object near = far.attr("neg_")().attr("add_")(1);
  if (any_close) near.attr("mul_")(close.attr("neg_")().attr("add_")(1));
  add_jitter(near, "stero_near_noise_std");

  full_block_blobs(data, full, cfg.attr("stero_full_block_values"), N, H, W,
                   cfg.attr("stero_full_block_artifacts_prob"), cfg.attr("stero_full_block_height_mean_std"),
                   cfg.attr("stero_full_block_width_mean_std"), device, uniforms);
  half_block_sparks(data, half, N, H, W, cfg.attr("stero_half_block_spark_prob"), cfg.attr("stero_half_block_value"),
                    uniforms);
  return data;
}

py::object depth_sky_artifact_noise(py::object data, py::object cfg, py::handle) {
  check_image(data, "depth_sky_artifact_noise", Takes::Floating);
  auto [N, H, W, C] = unpack4(data);
  py::object device = cfg.attr("device");
  py::object far = data.attr("gt")(cfg.attr("sky_artifacts_far_distance"));
  // A pixel sees the sky when it and every pixel above it in its column are far.
  py::object rows = torch_arange(H, py::arg("device") = device).attr("view")(1, H, 1, 1);
  py::object sky = far.attr("cumsum")(1).attr("gt")(rows);
  py::object inf = data.attr("isinf")();
  py::object finite_sky = inf.attr("logical_not")().attr("logical_and_")(sky);
  py::object inf_sky = inf.attr("logical_and")(sky);
  for (py::handle value : shuffled(cfg.attr("sky_artifacts_values"))) {
    py::object m =
        blob_coverage(N, H, W, py::none(), cfg.attr("sky_artifacts_prob"), cfg.attr("sky_artifacts_height_mean_std"),
                      cfg.attr("sky_artifacts_width_mean_std"), device);
    if (m.is_none()) continue;  // nothing covered: the layer changes no pixel
    py::object buffer = m.attr("neg")().attr("add_")(1).attr("unsqueeze")(-1);
    py::object covered = m.attr("unsqueeze")(-1);
    // x * 1 is x exactly, so scaling by 1 outside the finite sky pixels writes nothing new there
    data.attr("mul_")(torch_where(finite_sky, buffer, 1.0));
    data.attr("masked_fill_")(inf_sky.attr("logical_and")(buffer.attr("lt")(1.0)), 0.0);
    write_where(data, sky, data.attr("add")(covered.attr("mul")(value)));
  }
  return data;
}

py::object stereo_too_close_noise(py::object data, py::object cfg, py::handle) {
  check_image(data, "stereo_too_close_noise", Takes::Floating);
  auto [N, H, W, C] = unpack4(data);
  // Draws on the batch's own device (index included), so a camera on any device uses its generator.
  py::object device = data.attr("device");
  auto [full, half] = block_split(data.attr("lt")(cfg.attr("close_threshold")));
  long P = N * H * W;
  Scratch::Lease lease = work.lease(P, device, torch_get_default_dtype());
  py::object uniforms = lease.tensor().attr("view")(N, H * W);
  full_block_blobs(data, full, cfg.attr("full_block_values"), N, H, W, cfg.attr("full_block_artifacts_prob"),
                   cfg.attr("full_block_height_mean_std"), cfg.attr("full_block_width_mean_std"), device, uniforms);
  half_block_sparks(data, half, N, H, W, cfg.attr("half_block_spark_prob"), cfg.attr("half_block_value"), uniforms);
  return data;
}

}  // namespace

void add_blob_functions(py::module_& m) {
  def<"_add_depth_artifacts(data, artifacts_prob, artifacts_height_mean_std, artifacts_width_mean_std, device, "
      "noise_value=0.0)">(
      m, &add_depth_artifacts,
      "Stamp random soft-edged blobs seeded at positive-depth pixels and blend covered pixels toward\n"
      "`noise_value`; `data` itself when no pixel seeds.");
  def<"depth_artifact_noise(data, cfg, env_ids)">(
      m, &depth_artifact_noise,
      "Depth-artifact blobs with the record's settings (a new batch, or `data` when none is seeded).");
  def<"depth_stero_noise(data, cfg, env_ids)">(
      m, &depth_stero_noise,
      "Stereo depth noise, written into `data`: jitter, full-block blobs and half-block sparks.");
  def<"depth_sky_artifact_noise(data, cfg, env_ids)">(
      m, &depth_sky_artifact_noise,
      "Blob layers of the record's values blended into the pixels that see the sky, in place.");
  def<"stereo_too_close_noise(data, cfg, env_ids)">(
      m, &stereo_too_close_noise,
      "Too-close pixels rewritten in place: blobs in mostly too-close columns, sparks elsewhere.");
  def<"_recognize_top_down_too_close(too_close_mask)">(
      m, &recognize_top_down_too_close,
      "Per batch row, column and channel: more than 60 % of the image rows are too close.");
}

}  // namespace orvo::grainwork
