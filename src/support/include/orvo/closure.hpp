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

// The same, named as the core is (its __module__, __name__ and __qualname__):
// the usual form for a function made per call around a C++ core made once.
//
//   static Lazy core([] {
//     return function<"spawn(inner, /, prim_path, cfg)">(module_name(), &spawn, "Doc.", {},
//                                                        "with_inner.<locals>.spawn");
//   });
//   py::object fn = bind_front(core, py::make_tuple(inner));
py::object bind_front(py::handle core, py::tuple bound);

}  // namespace orvo
