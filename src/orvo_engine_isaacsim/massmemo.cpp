// An articulation whose physics view answers centre-of-mass reads from a
// cache: the fetch from the physics engine happens at most once between two
// writes of the bodies' mass properties. Imported after boot.
#include "orvo/closure.hpp"

namespace orvo::massmemo {
namespace {

constexpr const char* kSetters[] = {"set_coms", "set_masses", "set_inertias"};
// Buffers of the articulation data that depend on the centres of mass.
constexpr const char* kStaleBuffers[] = {"_body_com_pose_b", "_root_link_vel_w", "_body_link_vel_w"};

py::object clone(py::handle tensor) {
  static Name n_clone("clone");
  return call_method(tensor, n_clone);
}

void invalidate(py::handle self) {
  static Name n_cached("_cached"), n_data("_data"), n_timestamp("timestamp");
  static Lazy stale([] { return interned_names(kStaleBuffers); });
  set(self, n_cached, py::none());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(stale.ptr()); ++i) {
    // -1.0 lies before any simulation time: the platform recomputes the buffer at its next read.
    // The data is read anew for each buffer.
    py::object buffer = get(self, n_data).attr(PyTuple_GET_ITEM(stale.ptr(), i));
    set(buffer, n_timestamp, py::float_(-1.0));
  }
}

py::object get_coms(py::handle self) {
  static Name n_cached("_cached"), n_read("_read");
  py::object cached = get(self, n_cached);
  if (cached.is_none()) {
    cached = clone(call(get(self, n_read)));
    set(self, n_cached, cached);
  }
  return clone(cached);
}

// The body of every wrapped setter: the cache is emptied whether the write
// succeeds or fails, since a failed write may have changed some rows.
py::object write(py::object memo, py::object setter, py::args args, py::kwargs kwargs) {
  static Name n_invalidate("invalidate");
  py::object result = cleanup([&] { return setter(*args, **kwargs); }, [&] { call_method(memo, n_invalidate); });
  call_method(memo, n_invalidate);
  return result;
}

py::object invalidating_setter(py::handle self, py::handle setter) {
  static Lazy core([] {
    return function<"write(memo, setter, /, *args, **kwargs)">(module_name(), &write, "", {},
                                                               "_Massmemo._invalidating_setter.<locals>.write");
  });
  static Cached wraps("functools", "wraps");
  py::object fn = bind_front(core, py::make_tuple(self, setter));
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
  ClassBuilder b(module_name(), "_Massmemo", {});
  b.doc("Cache of one physics view's centres of mass, emptied by every write of mass properties.");
  // For the framework's snapshots: the cached copy is no state (a restore writes the centres of mass
  // themselves, which empties it), so a snapshot neither holds nor compares it.
  b.snapshot_roles({{"_cached", SnapshotRole::cache}});
  b.method<"__init__(self, view, data)">(&init,
                                         "Install the cache on the view: reads of the centres of mass go through it.");
  b.method<"invalidate(self) -> None">(&invalidate,
                                       "Empty the cache and mark the data's centre-of-mass-dependent buffers stale.");
  b.method<"get_coms(self)">(&get_coms,
                             "A copy of the cached centres of mass, fetched from the view once after each write.");
  b.method<"_invalidating_setter(self, setter)">(
      &invalidating_setter, "Wrap one of the view's write operations so that it empties the cache.");
  return b.build();
}

py::object make_articulation(py::object articulation, py::object massmemo_cls) {
  ClassBuilder b(module_name(), "CachedComArticulation", {articulation});
  b.doc("An articulation whose physics view caches its centres of mass between writes of mass properties.");
  ClassRef cls = b.ref();
  b.method<"_initialize_impl(self) -> None">(
      [cls, massmemo_cls](py::object self) {
        cls.super(self).attr("_initialize_impl")();
        self.attr("_massmemo") = massmemo_cls(self.attr("root_physx_view"), self.attr("data"));
      },
      "Initialise the articulation, then put the centre-of-mass cache on its view.");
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
  set_all(m, {"CachedComArticulation"});
}
