/*
 * Fixes the leading arguments of a Python callable and wraps the result under a chosen identity;
 * the two-argument overload takes that identity from the callable itself.
 */
#include "orvo/closure.hpp"

namespace orvo {

py::object bind_front(py::object core, py::tuple bound, const std::string& module, const std::string& name,
                      const std::string& qualname) {
  static Cached partial("functools", "partial");
  py::object doc = getattr_or_none(core, "__doc__");
  // With `bound` = (a, b), calling the result with c runs core(a, b, c).
  py::object fn = native_function(partial(core, *bound), module, name, qualname);
  fn.attr("__doc__") = doc;  // the core's text, not functools.partial's
  return fn;
}

// `core` needs all three name attributes; a bare functools.partial, for one, has no `__name__`.
py::object bind_front(py::handle core, py::tuple bound) {
  static Name n_module("__module__"), n_name("__name__"), n_qualname("__qualname__");
  return orvo::bind_front(py::reinterpret_borrow<py::object>(core), std::move(bound), str(get(core, n_module)),
                          str(get(core, n_name)), str(get(core, n_qualname)));
}

}  // namespace orvo
