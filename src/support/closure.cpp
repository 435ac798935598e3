#include "orvo/closure.hpp"

namespace orvo {

py::object bind_front(py::object core, py::tuple bound, const std::string& module, const std::string& name,
                      const std::string& qualname) {
  static Cached partial("functools", "partial");
  py::object doc = getattr_or_none(core, "__doc__");
  py::object fn = native_function(partial(core, *bound), module, name, qualname);
  fn.attr("__doc__") = doc;  // the core's text, not functools.partial's
  return fn;
}

}  // namespace orvo
