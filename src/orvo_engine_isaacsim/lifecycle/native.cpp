// Native physics properties of the scene's articulations and rigid objects,
// read and written through their physics views ("native_properties" entry).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lifecycle.hpp"
#include "orvo/torch.hpp"

namespace orvo::lifecycle {

namespace {

constexpr const char* kKinds[] = {"articulations", "propkit"};
constexpr size_t kBodyCount = std::size(kBodyProperties);
constexpr size_t kCandidateCount = kBodyCount + std::size(kJointProperties);

// The candidates of both tables in order (bodies, then joints), as interned names.
py::object candidate_names(const char* prefix) {
  std::vector<const char*> texts(std::begin(kBodyProperties), std::end(kBodyProperties));
  texts.insert(texts.end(), std::begin(kJointProperties), std::end(kJointProperties));
  return interned_names(texts, prefix);
}
static Lazy property_names([] { return candidate_names(""); });
static Lazy getter_names([] { return candidate_names("get_"); });
static Lazy setter_names([] { return candidate_names("set_"); });
static Lazy kind_names([] { return interned_names(kKinds); });

bool is_shape_property(const char* name) {
  for (const char* p : kShapeProperties) {
    if (std::strcmp(p, name) == 0) return true;
  }
  return false;
}

bool offers(py::handle fn) { return fn && PyCallable_Check(fn.ptr()); }

#if defined(__x86_64__) && defined(__GNUC__)
// One clone per instruction set, picked when the module loads: the widest vectors keep the most
// memory reads in flight, which decides the speed of a scan over data that is not in the cache.
#define VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VECTOR_CLONES
#endif

// Whether none of `count` IEEE words at `x` is a NaN: every exponent bit set and a non-zero fraction,
// i.e. magnitude bits above those of infinity. Signed words of the values' width (a magnitude is never
// negative), so the largest magnitude is found in vectors.
template <typename S>
VECTOR_CLONES bool free_of_nan(const S* x, size_t count, S magnitude, S infinity) {
  S top = 0;
  for (size_t i = 0; i < count; ++i) top = std::max<S>(top, static_cast<S>(x[i] & magnitude));
  return top <= infinity;
}
#undef VECTOR_CLONES

// Whether `n` bytes at `a` and `b` are identical IEEE words of which none is a NaN. Block by block, each
// compared by the C library (as fast as the memory delivers) and then scanned for NaNs while it is still
// in the nearest cache; the first difference ends it.
template <typename S>
bool same_words_without_nan(const void* a, const void* b, size_t n, S magnitude, S infinity) {
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  constexpr size_t kBlock = 8192;
  for (size_t start = 0; start < n; start += kBlock) {
    size_t length = std::min(n - start, kBlock);
    if (std::memcmp(x + start, y + start, length) != 0) return false;
    if (!free_of_nan(reinterpret_cast<const S*>(x + start), length / sizeof(S), magnitude, infinity)) return false;
  }
  return true;
}

// How the values of a dtype lie in memory: their size in bytes, and their IEEE word (complex values are
// pairs of such words), none for dtypes whose bytes decide alone. Dtypes not listed (quantized, bit
// and narrow float kinds) are left to the tensor library's `equal`.
enum class Words { none, f16, bf16, f32, f64 };
struct Layout {
  const Cached* dtype;
  size_t size;
  Words words;
  bool complex;
};
const Layout kLayouts[] = {
    {&torch_float32, 4, Words::f32, false},  {&torch_float64, 8, Words::f64, false},
    {&torch_float16, 2, Words::f16, false},  {&torch_bfloat16, 2, Words::bf16, false},
    {&torch_complex64, 8, Words::f32, true}, {&torch_complex128, 16, Words::f64, true},
    {&torch_complex32, 4, Words::f16, true}, {&torch_bool, 1, Words::none, false},
    {&torch_uint8, 1, Words::none, false},   {&torch_int8, 1, Words::none, false},
    {&torch_int16, 2, Words::none, false},   {&torch_int32, 4, Words::none, false},
    {&torch_int64, 8, Words::none, false},
};

const Layout* layout_of(PyObject* dtype) {
  for (const Layout& layout : kLayouts) {
    if (layout.dtype->get().ptr() == dtype) return &layout;  // dtypes are singletons
  }
  return nullptr;
}

// A plain dense tensor in processor memory whose bytes are its values: exactly the tensor type (a
// subclass may answer differently), strided, contiguous, not negated (nor conjugate, for complex
// values). Its data, or null when the bytes do not decide.
const void* plain_cpu_data(py::handle t, const Layout& layout) {
  static Name n_layout("layout"), n_is_cpu("is_cpu"), n_is_contiguous("is_contiguous"), n_is_conj("is_conj"),
      n_is_neg("is_neg"), n_data_ptr("data_ptr");
  if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject*>(tensor_type().ptr())) return nullptr;
  if (!get(t, n_layout).is(torch_strided.get()) || !truthy(get(t, n_is_cpu))) return nullptr;
  if (!truthy(call_method(t, n_is_contiguous)) || truthy(call_method(t, n_is_neg))) return nullptr;
  if (layout.complex && truthy(call_method(t, n_is_conj))) return nullptr;
  void* data = PyLong_AsVoidPtr(call_method(t, n_data_ptr).ptr());
  if (data == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return data;
}

// True when `value` (of `numel` elements) and `target` have one shape and dtype and hold identical bytes
// and no NaN: then they are equal by the tensor library's `equal`, found with one memory comparison
// instead of an element-wise pass. False decides nothing: the caller then asks `equal` (+0 and -0 differ
// in bytes but compare equal; a NaN is never equal to itself).
bool same_bytes(py::handle value, py::handle target, size_t numel) {
  static Name n_dtype("dtype"), n_shape("shape");
  py::object dtype = get(value, n_dtype);
  if (!get(target, n_dtype).is(dtype)) return false;
  const Layout* layout = layout_of(dtype.ptr());
  if (layout == nullptr || !equal(get(value, n_shape), get(target, n_shape))) return false;
  const void* a = plain_cpu_data(value, *layout);
  if (a == nullptr) return false;
  const void* b = plain_cpu_data(target, *layout);
  if (b == nullptr) return false;
  size_t bytes = numel * layout->size;
  if (bytes == 0) return true;
  const Words words = layout->words;
  return without_gil([&] {
    switch (words) {
      case Words::f32:
        return same_words_without_nan<int32_t>(a, b, bytes, 0x7fffffff, 0x7f800000);
      case Words::f64:
        return same_words_without_nan<int64_t>(a, b, bytes, 0x7fffffffffffffffll, 0x7ff0000000000000ll);
      case Words::f16:
        return same_words_without_nan<int16_t>(a, b, bytes, 0x7fff, 0x7c00);
      case Words::bf16:
        return same_words_without_nan<int16_t>(a, b, bytes, 0x7fff, 0x7f80);
      case Words::none:
        return std::memcmp(a, b, bytes) == 0;
    }
    return false;
  });
}

}  // namespace

py::dict native_property_views(py::handle self) {
  static Name n_scene("scene"), n_root_physx_view("root_physx_view");
  py::object scene = get(env_of(self), n_scene);
  py::dict views;
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    py::handle kind = PyTuple_GET_ITEM(kind_names.ptr(), k);
    py::dict of_kind;
    py::object assets = get_if_present(scene, kind.ptr());
    if (assets) {
      for (py::handle name : mapping_keys(assets)) set_item(of_kind, name, get(item(assets, name), n_root_physx_view));
    }
    set_item(views, kind, of_kind);
  }
  return views;
}

py::dict capture_native_properties(py::handle self) {
  static Name n_views("_native_property_views"), n_max_shapes("max_shapes"), n_detach("detach"), n_clone("clone");
  py::object views = call_method(self, n_views);
  py::dict tree;
  for (py::handle kind_key : mapping_keys(views)) {
    py::object kind = py::str(kind_key);
    py::object of_kind = item(views, kind_key);
    py::dict assets;
    // Rigid objects never contribute joint properties, whatever their view offers.
    size_t count = text_is(kind, "articulations") ? kCandidateCount : kBodyCount;
    for (py::handle name : mapping_keys(of_kind)) {
      py::object view = item(of_kind, name);
      py::dict captured;
      for (size_t i = 0; i < count; ++i) {
        const char* prop = i < kBodyCount ? kBodyProperties[i] : kJointProperties[i - kBodyCount];
        if (is_shape_property(prop)) {
          py::object max_shapes = get_if_present(view, n_max_shapes);
          if (max_shapes && equal(max_shapes, py::int_(0))) continue;  // the view has no collision shapes to report
        }
        // Both looked up before either is tested; the setter is only probed.
        py::object getter = get_if_present(view, PyTuple_GET_ITEM(getter_names.ptr(), i));
        py::object setter = get_if_present(view, PyTuple_GET_ITEM(setter_names.ptr(), i));
        if (!offers(getter) || !offers(setter)) continue;
        py::object value = call(getter);
        if (!is_tensor(value)) {
          snapshot_error("Isaac native property " + str(kind) + "." + str(name) + "." + prop + " is not a tensor.");
        }
        set_item(captured, PyTuple_GET_ITEM(property_names.ptr(), i),
                 call_method(call_method(value, n_detach), n_clone));
      }
      set_item(assets, name, captured);
    }
    set_item(tree, kind_key, assets);
  }
  return tree;
}

void restore_native_properties(py::handle self, py::handle state, py::handle current) {
  static Name n_views("_native_property_views"), n_device("device"), n_to("to"), n_contiguous("contiguous"),
      n_numel("numel"), n_equal("equal"), n_shape("shape");
  static KwNames kw_arange{"dtype", "device"};
  static Name set_prefix("set_");
  py::object views = call_method(self, n_views);
  for (py::handle kind : mapping_keys(views)) {
    py::object of_kind = item(views, kind);
    for (py::handle name : mapping_keys(of_kind)) {
      py::object view = item(of_kind, name);
      py::object live_props = item(item(current, kind), name);
      py::object saved_props = item(item(state, kind), name);
      bool restored_com = false;
      for (py::handle prop_key : mapping_keys(live_props)) {
        py::object target = item(live_props, prop_key);
        py::object device = get(target, n_device);
        py::object value = call_method(call_method(item(saved_props, prop_key), n_to, device), n_contiguous);
        Py_ssize_t numel = PyLong_AsSsize_t(call_method(value, n_numel).ptr());
        if (numel == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (numel == 0) continue;
        py::object prop = py::str(prop_key);
        // Inertias are taken relative to the centre of mass: once the centres of mass of this
        // asset were written, its inertias are written too even when they compare equal.
        bool force = restored_com && text_is(prop, "inertias");
        if (!force &&
            (same_bytes(value, target, static_cast<size_t>(numel)) || truthy(call_method(value, n_equal, target)))) {
          continue;
        }
        py::object first = item(get(value, n_shape), py::int_(0));
        py::object indices = call_kw(torch_arange, kw_arange, first, torch_int32.get(), device);
        py::object setter =
            steal(PyObject_GetAttr(view.ptr(), steal(PyUnicode_Concat(set_prefix.get(), prop.ptr())).ptr()));
        call(setter, value, indices);
        if (text_is(prop, "coms")) restored_com = true;
      }
    }
  }
}

}  // namespace orvo::lifecycle
