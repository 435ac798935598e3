// Monitor term base and its configuration record.
#include "orvo/records.hpp"
#include "watchboard.hpp"

namespace orvo::watchboard {

bool is_monitor_term(PyObject* obj) {
  PyObject* cls = monitor_term.ptr();
  if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls))) return true;
  // Virtual subclasses (ABC.register) take the slow path.
  int r = PyObject_IsInstance(obj, cls);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object as_text(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  PyObject* s = PyObject_Str(obj.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

py::object make_monitor_term() {
  ClassBuilder b(module_name(), "MonitorTerm", {py::reinterpret_borrow<py::object>(manager_term_base.get())});
  ClassRef cls = b.ref();
  b.doc("Base of every monitor term: a diagnostic that reports named values into the step and episode logs.");
  // The configuration class is made after this one: named, as a forward reference.
  b.method<"__init__(self, cfg: 'MonitorTermCfg', env: 'ManagerBasedRLEnv')">(
      [cls](py::object self, py::object cfg, py::object env) {
        cls.super(self).attr("__init__")(cfg, env);
        self.attr("_env") = env;
      },
      "Keep the configuration and the observed environment.");
  b.method<"update(self, *args, **kwargs) -> None">(
      [](py::object, py::args, py::kwargs) {}, "Called once per environment step with `dt`; the base does nothing.");
  b.method<"reset_idx(self, env_ids: collections.abc.Sequence[int] | slice) -> None">(
      [](py::object, py::object) {}, "Latch and clear the per-episode values of `env_ids`; the base does nothing.");
  b.method<"get_log(self, is_episode: bool = False) -> dict[str, float]">(
      [](py::object, py::object) { return py::none(); },
      "The term's log mapping: step values, or the episode values latched by reset_idx.");
  b.abstract("get_log");
  return b.build();
}

py::object make_monitor_term_cfg() {
  // Bound and listed by the module init, beside the term base it names.
  RecordBuilder b(module_name(), "MonitorTermCfg", {py::reinterpret_borrow<py::object>(manager_term_base_cfg.get())});
  b.doc("Configuration of a monitor term: the term class in `func` and its keyword `params`.");
  b.field("func", builtin("type")[monitor_term.get()], missing());  // func: type[MonitorTerm] = MISSING
  return b.build();
}

}  // namespace orvo::watchboard
