// Configuration records: classes that the platform's `configclass` turns into
// dataclasses (mutable defaults copied for every instance, fields without a
// value marked MISSING). A record is declared field by field, each field's
// name, annotation and class default in one call, as the class body would
// read in Python:
//
//   RecordBuilder b(m, "GaussianBlurCfg", {base});
//   b.doc("Gaussian blur of every image.");
//   b.field("kernel_size", builtin("int"), py::int_(3));  // kernel_size: int = 3
//   b.field("func", callable, missing());                 // func: Callable = MISSING
//   py::object cls = b.build();  // configclass(...), bound as m.GaussianBlurCfg, listed in __all__
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvo/support.hpp"

namespace orvo {

// The platform's marker of a field that has no value yet (`isaaclab.utils.MISSING`),
// looked up when asked.
py::object missing();

class RecordBuilder {
 public:
  // A record of module `m`: build() binds it as m.<name> and appends the name to m.__all__.
  RecordBuilder(const py::module_& m, const char* name, std::vector<py::object> bases = {});
  // A record made at run time and bound nowhere (a class made per call):
  // `module` is the dotted module name, `qualname` the class's qualified name.
  RecordBuilder(std::string module, std::string qualname, std::vector<py::object> bases = {});

  RecordBuilder& doc(std::string_view text);
  // `name: type = value` in the class body.
  RecordBuilder& field(const char* name, py::handle type, py::object value);
  // `name: type` without a class default (configclass gives the field MISSING).
  RecordBuilder& field(const char* name, py::handle type);
  // Anything else the class body holds (a method, a plain attribute).
  ClassBuilder& body() { return builder_; }

  // configclass(the class), bound and listed as the constructor says; returns it.
  py::object build();

 private:
  py::object module_;  // the module object, or null for a record bound nowhere
  std::string name_;
  ClassBuilder builder_;
};

}  // namespace orvo
