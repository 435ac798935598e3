// An articulation whose physics view answers centre-of-mass reads from a
// cache: the fetch from the physics engine happens at most once between two
// writes of the bodies' mass properties. Imported after boot.
#include "orvo/closure.hpp"

namespace orvo::massmemo {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.massmemo";
constexpr const char* kSetters[] = {"set_coms", "set_masses", "set_inertias"};
// Buffers of the articulation data that depend on the centres of mass.
constexpr const char* kStaleBuffers[] = {"_body_com_pose_b", "_root_link_vel_w", "_body_link_vel_w"};

py::object clone(py::handle tensor) { return tensor.attr(interned("clone"))(); }

void invalidate(py::handle self) {
  self.attr(interned("_cached")) = py::none();
  for (const char* name : kStaleBuffers) {
    // -1.0 lies before any simulation time: the platform recomputes the buffer at its next read.
    self.attr(interned("_data")).attr(name).attr("timestamp") = py::float_(-1.0);
  }
}

py::object get_coms(py::handle self) {
  py::object cached = self.attr(interned("_cached"));
  if (cached.is_none()) {
    cached = clone(self.attr(interned("_read"))());
    self.attr(interned("_cached")) = cached;
  }
  return clone(cached);
}

// The body of every wrapped setter: the cache is emptied whether the write
// succeeds or fails, since a failed write may have changed some rows.
py::object write(py::handle memo, py::handle setter, py::args args, py::kwargs kwargs) {
  py::object result;
  try {
    result = py::reinterpret_borrow<py::object>(setter)(*args, **kwargs);
  } catch (py::error_already_set&) {
    memo.attr("invalidate")();
    throw;
  }
  memo.attr("invalidate")();
  return result;
}

py::object invalidating_setter(py::handle self, py::handle setter) {
  // Made once and kept for the life of the process (safe at shutdown).
  static PyObject* core = make_function(kModule, "_Massmemo._invalidating_setter.<locals>.write", &write,
                                        "write(memo, setter, *args, **kwargs)")
                              .release()
                              .ptr();
  static CachedAttr wraps("functools", "wraps");
  py::object fn = bind_front(py::reinterpret_borrow<py::object>(core), py::make_tuple(self, setter), kModule, "write",
                             "_Massmemo._invalidating_setter.<locals>.write");
  return wraps(setter)(fn);
}

void init(py::handle self, py::handle view, py::handle data) {
  self.attr("_read") = view.attr("get_coms");
  self.attr("_data") = data;
  self.attr("_cached") = py::none();
  view.attr("get_coms") = self.attr("get_coms");
  for (const char* name : kSetters) {
    view.attr(name) = self.attr("_invalidating_setter")(view.attr(name));
  }
}

py::object make_massmemo() {
  ClassBuilder b(kModule, "_Massmemo", {});
  b.doc("Cache of one physics view's centres of mass, emptied by every write of mass properties.");
  b.method(
      "__init__", [](py::object self, py::object view, py::object data) { init(self, view, data); },
      "__init__(self, view, data)", "Install the cache on the view: reads of the centres of mass go through it.",
      py::arg("self"), py::arg("view"), py::arg("data"));
  b.method(
      "invalidate", [](py::object self) { invalidate(self); }, "invalidate(self)",
      "Empty the cache and mark the data's centre-of-mass-dependent buffers stale.", py::arg("self"));
  b.method(
      "get_coms", [](py::object self) { return get_coms(self); }, "get_coms(self)",
      "A copy of the cached centres of mass, fetched from the view once after each write.", py::arg("self"));
  b.method(
      "_invalidating_setter", [](py::object self, py::object setter) { return invalidating_setter(self, setter); },
      "_invalidating_setter(self, setter)", "Wrap one of the view's write operations so that it empties the cache.",
      py::arg("self"), py::arg("setter"));
  return b.build();
}

py::object make_articulation(py::object articulation, py::object massmemo_cls) {
  ClassBuilder b(kModule, "CachedComArticulation", {articulation});
  b.doc("An articulation whose physics view caches its centres of mass between writes of mass properties.");
  ClassRef cls = b.ref();
  b.method(
      "_initialize_impl",
      [cls, massmemo_cls](py::object self) {
        cls.super(self).attr("_initialize_impl")();
        self.attr("_massmemo") = massmemo_cls(self.attr("root_physx_view"), self.attr("data"));
      },
      "_initialize_impl(self)", "Initialise the articulation, then put the centre-of-mass cache on its view.",
      py::arg("self"));
  return b.build();
}

}  // namespace
}  // namespace orvo::massmemo

ORVO_MODULE(massmemo, m) {
  using namespace orvo;
  py::object articulation = import_from("isaaclab.assets.articulation", "Articulation");
  py::object memo = massmemo::make_massmemo();
  m.attr("Articulation") = articulation;
  m.attr("_Massmemo") = memo;
  m.attr("CachedComArticulation") = massmemo::make_articulation(articulation, memo);
  py::list exports;
  exports.append("CachedComArticulation");
  m.attr("__all__") = exports;
}
