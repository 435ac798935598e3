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

#include "grainwork.hpp"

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

// Columns whose too-close pixels are more than 60 % of the image rows.
py::object recognize_top_down_too_close(py::object too_close_mask) {
  long H = py::tuple(too_close_mask.attr("shape"))[1].cast<long>();
  return too_close_mask.attr("sum")(py::arg("dim") = 1, py::arg("keepdim") = true).attr("gt")(H * 0.6);
}

// Blobs of every value of a fresh random ordering, composited: each pass blends its value over what the
// earlier passes left (0 outside every blob), so no pass erases another. Written into `data` at `region`;
// an empty list leaves `data` as it is. Every pass consumes the blob routine's draws, seeded or not.
void full_block_blobs(py::handle data, py::handle region, py::handle values, long N, long H, long W, py::handle prob,
                      py::handle height_mean_std, py::handle width_mean_std, py::handle device) {
  py::list order = shuffled(values);
  if (order.empty()) return;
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

// Half-block pixels: `value` where a uniform draw falls below `prob`, 0 elsewhere.
void half_block_sparks(py::handle data, py::handle region, long N, long H, long W, py::handle prob, py::handle value,
                       py::handle device) {
  py::object draws = torch_rand_float(0.0, 1.0, py::make_tuple(N, H * W), py::arg("device") = device);
  py::object spark = draws.attr("view")(N, H, W, 1).attr("lt")(prob).attr("to")(torch_float32.get());
  py::object written = spark.attr("mul_")(
      torch_tensor(value, py::arg("dtype") = torch_float32.get(), py::arg("device") = spark.attr("device")));
  write_where(data, region, written.attr("to")(data.attr("device")));
}

py::object depth_stero_noise(py::object data, py::object cfg, py::handle) {
  check_image(data, "depth_stero_noise", Takes::Floating);
  auto [N, H, W, C] = unpack4(data);
  py::object device = cfg.attr("device");
  py::object far = data.attr("gt")(cfg.attr("stero_far_distance"));
  py::object close = data.attr("lt")(cfg.attr("stero_min_distance"));
  py::object near = far.attr("logical_or")(close).attr("logical_not_")();
  // Non-negative jitter: uniform in [0, bound), far and near pixels each with their own bound.
  for (auto [mask, bound] : {std::pair{far, "stero_far_noise_std"}, std::pair{near, "stero_near_noise_std"}}) {
    py::object jitter = torch_rand_float(0.0, cfg.attr(bound), py::make_tuple(N, H * W), py::arg("device") = device);
    data.attr("add_")(jitter.attr("view")(N, H, W, 1).attr("mul_")(mask));
  }
  py::object blocks = recognize_top_down_too_close(close);
  py::object full = blocks.attr("logical_and")(close);
  py::object half = blocks.attr("logical_not")().attr("logical_and")(close);
  full_block_blobs(data, full, cfg.attr("stero_full_block_values"), N, H, W,
                   cfg.attr("stero_full_block_artifacts_prob"), cfg.attr("stero_full_block_height_mean_std"),
                   cfg.attr("stero_full_block_width_mean_std"), device);
  half_block_sparks(data, half, N, H, W, cfg.attr("stero_half_block_spark_prob"), cfg.attr("stero_half_block_value"),
                    device);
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
  py::object close = data.attr("lt")(cfg.attr("close_threshold"));
  py::object blocks = recognize_top_down_too_close(close);
  py::object full = blocks.attr("logical_and")(close);
  py::object half = blocks.attr("logical_not")().attr("logical_and")(close);
  full_block_blobs(data, full, cfg.attr("full_block_values"), N, H, W, cfg.attr("full_block_artifacts_prob"),
                   cfg.attr("full_block_height_mean_std"), cfg.attr("full_block_width_mean_std"), device);
  half_block_sparks(data, half, N, H, W, cfg.attr("half_block_spark_prob"), cfg.attr("half_block_value"), device);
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
