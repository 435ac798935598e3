// Functions made at run time that keep Python objects.
//
// A C++ lambda that captures py::objects hides those references from the
// cycle collector: a wrapper stored on an object it also refers to (a patched
// view, a spawn configuration) would then never be freed. `bind_front` keeps
// the captured objects in a functools.partial instead, which the collector
// traverses, and wraps it in a NativeFunction with its own name.
#pragma once

#include "orvo/support.hpp"

namespace orvo {

// A NativeFunction named `name` (qualified name `qualname`, default `name`) in
// `module` that calls `core(*bound, *args, **kwargs)`. Its signature is the
// core's without the bound leading parameters; its __doc__ is the core's.
// Give `core` as a declared function (`function<"header">`) so both read well.
py::object bind_front(py::object core, py::tuple bound, const std::string& module, const std::string& name,
                      const std::string& qualname = {});

}  // namespace orvo
