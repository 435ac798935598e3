// Portable command terms: the platform creates command terms from their
// configuration's class_type, so every build makes a CommandTerm subclass that
// drives the portable implementation, and a configuration class naming it.
#include "terms.hpp"

namespace orvo::terms {
namespace {

py::object make_wrapped_command(py::object command_term, py::object impl_factory, py::object params) {
  ClassBuilder b(module_name(), "_portable_command.<locals>.WrappedCommand", {std::move(command_term)});
  ClassRef self_class = b.ref();
  b.method<"__init__(self, cfg, env)">(
      [self_class, impl_factory, params](py::object self, py::object cfg, py::object env) {
        self_class.super(self).attr("__init__")(cfg, env);
        // Every instance gets the build's own parameter mapping, not a copy.
        py::object impl = impl_factory(py::arg("env") = env, py::arg("params") = params);
        self.attr("_impl") = impl;
        self.attr("metrics") = impl.attr("metrics");
      },
      "Build the portable command after the base command term.");
  b.property<"command(self)">([](py::object self) { return py::object(self.attr("_impl").attr("command")); });
  b.method<"_update_metrics(self)">([](py::object self) { return self.attr("_impl").attr("_update_metrics")(); });
  b.method<"_resample_command(self, env_ids)">([](py::object self, py::object env_ids) {
    // The implementation indexes with what it is given and counts it: always an index tensor (None and
    // the full slice name every environment).
    py::object ids = env_index(env_ids, self.attr("device"), self.attr("num_envs"));
    return self.attr("_impl").attr("_resample_command")(ids);
  });
  b.method<"_update_command(self)">([](py::object self) { return self.attr("_impl").attr("_update_command")(); });
  add_forwarding_reset(b, "The implementation's reset when it has one, else the base command term's.");
  b.method<"__getattr__(self, name)">(
      [](py::object self, py::object name) {
        // Only the instance dictionary is read, never attribute lookup: while
        // the base constructor runs there is no _impl yet, and asking for it
        // here must not come back into this method.
        py::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        PyObject* impl = PyDict_GetItemWithError(dict.ptr(), py::str("_impl").ptr());  // borrowed
        if (impl == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (impl == nullptr || impl == Py_None) {
          PyErr_SetObject(PyExc_AttributeError, name.ptr());
          throw py::error_already_set();
        }
        return steal(PyObject_GetAttr(impl, name.ptr()));
      },
      "Attributes the wrapper lacks are read from the implementation.");
  return present_as(b.build(), impl_factory);
}

}  // namespace

py::object make_portable_command() {
  return function<"_portable_command(spec, ctx)">(
      module_name(),
      [](py::object spec, py::object ctx) {
        py::object command_term = import_from("isaaclab.managers", "CommandTerm");
        py::object command_term_cfg = import_from("isaaclab.managers", "CommandTermCfg");
        py::object params = ctx.attr("params")(spec);
        if (!contains(params, "resampling_time_range"))
          value_error("A portable command must declare resampling_time_range.");
        py::object impl_factory = spec.attr("func");

        py::object wrapped = make_wrapped_command(command_term, impl_factory, params);

        RecordBuilder c(module_name(), "_portable_command.<locals>.PortableCommandCfg", {command_term_cfg});
        c.field("class_type", builtin("type"), wrapped);
        py::object cfg_class = c.build();

        py::object resampling_time_range = params[py::str("resampling_time_range")];
        bool debug_vis = py::bool_(params.attr("get")("debug_vis", false));
        return cfg_class(py::arg("resampling_time_range") = resampling_time_range, py::arg("debug_vis") = debug_vis);
      },
      "Builder of the portable kind \"command\".");
}

}  // namespace orvo::terms
