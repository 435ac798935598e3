// Native physics properties of the scene's articulations and rigid objects,
// read and written through their physics views ("native_properties" entry).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lifecycle.hpp"

namespace orvo::lifecycle {

namespace {

constexpr const char* kKinds[] = {"articulations", "propkit"};

bool is_shape_property(const char* name) {
  for (const char* p : kShapeProperties) {
    if (std::string(p) == name) return true;
  }
  return false;
}

std::vector<const char*> candidates(const std::string& kind) {
  std::vector<const char*> out(std::begin(kBodyProperties), std::end(kBodyProperties));
  // Rigid objects never contribute joint properties, whatever their view offers.
  if (kind == "articulations") out.insert(out.end(), std::begin(kJointProperties), std::end(kJointProperties));
  return out;
}

bool offers(py::handle fn) { return !fn.is(missing()) && PyCallable_Check(fn.ptr()); }

// A plain dense tensor in processor memory whose bytes are its values: exactly the tensor type (a
// subclass may answer differently), strided, contiguous, neither conjugate nor negated, not quantized.
bool plain_cpu_bytes(py::handle t) {
  static Cached tensor_type("torch", "Tensor");
  static Cached strided("torch", "strided");
  if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject*>(tensor_type.get().ptr())) return false;
  if (!py::object(t.attr("layout")).is(strided.get())) return false;
  if (!equal(t.attr("device").attr("type"), py::str("cpu"))) return false;
  return truthy(t.attr("is_contiguous")()) && !truthy(t.attr("is_conj")()) && !truthy(t.attr("is_neg")()) &&
         !truthy(t.attr("is_quantized"));
}

// Whether `n` bytes at `a` and `b` are identical IEEE words of which none is a NaN (every exponent bit set
// and a non-zero fraction, i.e. the magnitude bits above those of infinity): one pass over both, in blocks
// that stop at the first difference. Signed words of the values' width (the magnitudes are never
// negative): the baseline instruction set compares those in vectors.
template <typename S>
bool same_words_without_nan(const void* a, const void* b, size_t n, S magnitude, S infinity) {
  const S* x = static_cast<const S*>(a);
  const S* y = static_cast<const S*>(b);
  constexpr size_t kBlock = 1024;
  for (size_t start = 0, count = n / sizeof(S); start < count; start += kBlock) {
    size_t end = std::min(count, start + kBlock);
    S differ = 0, nan = 0;
    for (size_t i = start; i < end; ++i) {
      differ |= x[i] ^ y[i];
      nan |= static_cast<S>((x[i] & magnitude) > infinity);
    }
    if (differ != 0 || nan != 0) return false;
  }
  return true;
}

// How the values of a dtype lie in memory: 0 when they are no floating point (bytes decide alone),
// the IEEE word width when they are (complex values are pairs of such words), -1 when unknown here.
int float_width(const std::string& dtype) {
  if (dtype == "torch.float32" || dtype == "torch.complex64") return 4;
  if (dtype == "torch.float64" || dtype == "torch.complex128") return 8;
  if (dtype == "torch.float16" || dtype == "torch.complex32") return 2;
  if (dtype == "torch.bfloat16") return -2;  // half width, other exponent
  if (dtype.find("float") != std::string::npos || dtype.find("complex") != std::string::npos) return -1;
  return 0;
}

// True when `value` and `target` have one shape and dtype and hold identical bytes and no NaN: then they are
// equal by the tensor library's `equal`, found with one memory comparison instead of an element-wise
// pass. False decides nothing: the caller then asks `equal` (+0 and -0 differ in bytes but compare
// equal; a NaN is never equal to itself).
bool same_bytes(py::handle value, py::handle target) {
  if (!plain_cpu_bytes(value) || !plain_cpu_bytes(target)) return false;
  py::object dtype = value.attr("dtype");
  if (!equal(dtype, target.attr("dtype")) || !equal(value.attr("shape"), target.attr("shape"))) return false;
  int width = float_width(py::str(dtype).cast<std::string>());
  if (width < 0 && width != -2) return false;
  auto bytes = value.attr("nbytes").cast<size_t>();
  if (bytes != target.attr("nbytes").cast<size_t>()) return false;
  auto* a = reinterpret_cast<const void*>(value.attr("data_ptr")().cast<uintptr_t>());
  auto* b = reinterpret_cast<const void*>(target.attr("data_ptr")().cast<uintptr_t>());
  if (bytes == 0) return true;
  switch (width) {
    case 4:
      return same_words_without_nan<int32_t>(a, b, bytes, 0x7fffffff, 0x7f800000);
    case 8:
      return same_words_without_nan<int64_t>(a, b, bytes, 0x7fffffffffffffffll, 0x7ff0000000000000ll);
    case 2:
      return same_words_without_nan<int16_t>(a, b, bytes, 0x7fff, 0x7c00);
    case -2:
      return same_words_without_nan<int16_t>(a, b, bytes, 0x7fff, 0x7f80);
    default:
      return std::memcmp(a, b, bytes) == 0;
  }
}

}  // namespace

py::dict native_property_views(py::handle self) {
  py::object scene = env_of(self).attr("scene");
  py::dict views;
  for (const char* kind : kKinds) {
    py::dict of_kind;
    py::object assets = getattr_or(scene, kind, missing());
    if (!assets.is(missing())) {
      for (py::handle name : mapping_keys(assets)) of_kind[name] = assets[name].attr("root_physx_view");
    }
    views[kind] = of_kind;
  }
  return views;
}

py::dict capture_native_properties(py::handle self) {
  py::object views = self.attr("_native_property_views")();
  py::dict tree;
  for (py::handle kind_key : mapping_keys(views)) {
    std::string kind = py::str(kind_key).cast<std::string>();
    py::object of_kind = views[kind_key];
    py::dict assets;
    std::vector<const char*> props = candidates(kind);
    for (py::handle name : mapping_keys(of_kind)) {
      py::object view = of_kind[name];
      py::dict captured;
      for (const char* prop : props) {
        if (is_shape_property(prop)) {
          py::object max_shapes = getattr_or(view, "max_shapes", missing());
          if (!max_shapes.is(missing())) {
            int zero = PyObject_RichCompareBool(max_shapes.ptr(), py::int_(0).ptr(), Py_EQ);
            if (zero < 0) throw py::error_already_set();
            if (zero) continue;  // the view has no collision shapes to report
          }
        }
        // Both looked up before either is tested; the setter is only probed.
        py::object getter = getattr_or(view, ("get_" + std::string(prop)).c_str(), missing());
        py::object setter = getattr_or(view, ("set_" + std::string(prop)).c_str(), missing());
        if (!offers(getter) || !offers(setter)) continue;
        py::object value = getter();
        if (!is_tensor(value)) {
          snapshot_error("Isaac native property " + kind + "." + py::str(name).cast<std::string>() + "." + prop +
                         " is not a tensor.");
        }
        captured[prop] = value.attr("detach")().attr("clone")();
      }
      assets[name] = captured;
    }
    tree[kind_key] = assets;
  }
  return tree;
}

void restore_native_properties(py::handle self, py::handle state, py::handle current) {
  static Cached arange("torch", "arange");
  static Cached int32("torch", "int32");
  py::object views = self.attr("_native_property_views")();
  for (py::handle kind : mapping_keys(views)) {
    py::object of_kind = views[kind];
    for (py::handle name : mapping_keys(of_kind)) {
      py::object view = of_kind[name];
      py::object live_props = current[kind][name];
      py::object saved_props = state[kind][name];
      bool restored_com = false;
      for (py::handle prop_key : mapping_keys(live_props)) {
        std::string prop = py::str(prop_key).cast<std::string>();
        py::object target = live_props[prop_key];
        py::object device = target.attr("device");
        py::object value = saved_props[prop_key].attr("to")(device).attr("contiguous")();
        if (value.attr("numel")().cast<long long>() == 0) continue;
        // Inertias are taken relative to the centre of mass: once the centres of mass of this
        // asset were written, its inertias are written too even when they compare equal.
        bool force = prop == "inertias" && restored_com;
        if (!force && (same_bytes(value, target) || value.attr("equal")(target).cast<bool>())) continue;
        py::object first = value.attr("shape")[py::int_(0)];
        py::object indices = arange(first, py::arg("dtype") = int32.get(), py::arg("device") = device);
        view.attr(("set_" + prop).c_str())(value, indices);
        if (prop == "coms") restored_com = true;
      }
    }
  }
}

}  // namespace orvo::lifecycle
