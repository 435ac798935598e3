// Observation, reward, termination and curriculum builders, and the class that
// adapts a portable term class to the platform's class-based term protocol.
#include "terms.hpp"

namespace orvo::terms {

void add_forwarding_reset(ClassBuilder& b, std::string_view doc) {
  ClassRef self_class = b.ref();
  b.method<"reset(self, env_ids=None)">(
      [self_class](py::object self, py::object env_ids) -> py::object {
        // Refused here, before the implementation sees them; passed on as checked.
        py::object ids = checked_env_ids(env_ids, self.attr("device"), self.attr("num_envs"));
        py::object impl_reset = getattr_or_none(self.attr("_impl"), "reset");
        if (PyCallable_Check(impl_reset.ptr())) return impl_reset(ids);
        return self_class.super(self).attr("reset")(ids);
      },
      doc);
}
namespace {

bool is_class(const Globals& ns, py::handle obj) { return ns["isclass"](obj).cast<bool>(); }

bool is_subclass(py::handle cls, py::handle base) {
  int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  check(r);
  return r == 1;
}

// The term's `func`, with a portable class adapted by _as_isaac_manager_term.
py::object resolve_func(const Globals& ns, py::handle spec) {
  py::object func = spec.attr("func");
  if (is_class(ns, func)) func = ns["_as_isaac_manager_term"](func);
  return func;
}

// A new class deriving from ManagerTermBase that builds the portable class
// with (cfg, env) and forwards calls and resets to it. Wrapping, not copying:
// nothing of the implementation is reachable but its call and its reset.
py::object as_isaac_manager_term(const Globals& ns, py::object cls) {
  py::object base = import_from("isaaclab.managers", "ManagerTermBase");
  // Read before anything is made: a class without a readable call signature
  // gets no wrapper.
  py::object call_signature = ns["signature"](cls.attr("__call__"));

  ClassBuilder b(module_name(), "_as_isaac_manager_term.<locals>.Wrapped", {base});
  ClassRef self_class = b.ref();
  b.method<"__init__(self, cfg, env)">(
      [self_class, cls](py::object self, py::object cfg, py::object env) {
        self_class.super(self).attr("__init__")(cfg, env);
        self.attr("_impl") = cls(cfg, env);
      },
      "Build the portable term with (cfg, env) after the base term.");
  add_forwarding_reset(b, "The portable term's reset when it has one, else the base term's.");
  b.method<"__call__(self, *args, **kwargs)">(
      [](py::object self, py::args args, py::kwargs kwargs) {
        // Called every step: hand the caller's tuple and dict on as they are.
        py::object impl = self.attr("_impl");
        return steal(PyObject_Call(impl.ptr(), args.ptr(), kwargs.size() ? kwargs.ptr() : nullptr));
      },
      "Call the portable term.");
  py::object wrapped = b.build();

  // The platform checks a term class's parameters against its call signature.
  wrapped.attr("__call__").attr("__signature__") = call_signature;
  return present_as(wrapped, cls);
}

}  // namespace

py::object make_import_cfgs() {
  return function<"_import_cfgs()">(
      module_name(),
      []() {
        py::dict cfgs;
        cfgs["obs"] = import_from("isaaclab.managers", "ObservationTermCfg");
        cfgs["reward"] = import_from("isaaclab.managers", "RewardTermCfg");
        cfgs["done"] = import_from("isaaclab.managers", "TerminationTermCfg");
        return cfgs;
      },
      "The platform's observation, reward and termination term configuration classes.");
}

py::object make_as_isaac_manager_term(const Globals& ns) {
  return function<"_as_isaac_manager_term(cls: type) -> type">(
      module_name(), [ns](py::object cls) { return as_isaac_manager_term(ns, cls); },
      "A new ManagerTermBase class that wraps the portable term class `cls`.");
}

py::object make_observation(const Globals& ns) {
  return function<"_observation(spec, ctx)">(
      module_name(),
      [ns](py::object spec, py::object ctx) {
        py::object cfgs = ns["_import_cfgs"]();
        py::object func = resolve_func(ns, spec);
        py::object params = ctx.attr("params")(spec);
        py::object noise = ctx.attr("noise")(spec.attr("noise"));
        py::object scale = spec.attr("scale");
        py::object clip = spec.attr("clip");
        py::object history_length = spec.attr("history_length");
        return cfgs[py::str("obs")](py::arg("func") = func, py::arg("params") = params, py::arg("noise") = noise,
                                    py::arg("scale") = scale, py::arg("clip") = clip,
                                    py::arg("history_length") = history_length);
      },
      "Builder of the portable kind \"observation\".");
}

py::object make_reward(const Globals& ns) {
  return function<"_reward(spec, ctx)">(
      module_name(),
      [ns](py::object spec, py::object ctx) {
        py::object func = resolve_func(ns, spec);
        py::object cfgs = ns["_import_cfgs"]();
        py::object weight = spec.attr("weight");
        py::object params = ctx.attr("params")(spec);
        return cfgs[py::str("reward")](py::arg("func") = func, py::arg("weight") = weight, py::arg("params") = params);
      },
      "Builder of the portable kind \"reward\".");
}

py::object make_termination(const Globals& ns) {
  return function<"_termination(spec, ctx)">(
      module_name(),
      [ns](py::object spec, py::object ctx) {
        py::object func = resolve_func(ns, spec);
        py::object cfgs = ns["_import_cfgs"]();
        py::object time_out = spec.attr("time_out");
        py::object params = ctx.attr("params")(spec);
        return cfgs[py::str("done")](py::arg("func") = func, py::arg("time_out") = time_out,
                                     py::arg("params") = params);
      },
      "Builder of the portable kind \"termination\".");
}

py::object make_curriculum(const Globals& ns) {
  return function<"_curriculum(spec, ctx)">(
      module_name(),
      [ns](py::object spec, py::object ctx) {
        py::object cfg_class = import_from("isaaclab.managers", "CurriculumTermCfg");
        py::object term_base = import_from("isaaclab.managers", "ManagerTermBase");
        py::object func = spec.attr("func");
        // A class that already is a platform term is handed over as it is.
        if (is_class(ns, func) && !is_subclass(func, term_base)) func = ns["_as_isaac_manager_term"](func);
        py::object params = ctx.attr("params")(spec);
        return cfg_class(py::arg("func") = func, py::arg("params") = params);
      },
      "Builder of the portable kind \"curriculum\".");
}

}  // namespace orvo::terms
