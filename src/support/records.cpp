/*
 * Builds configuration classes on top of ClassBuilder and finishes them with configclass from
 * isaaclab.utils. Fields collect as annotations, with a class attribute where a default is given,
 * until build() creates and decorates the class. A builder made from a module also binds the
 * result there and appends its name to __all__, once per build() call.
 */
#include "orvo/records.hpp"

namespace orvo {

py::object missing() { return import_from("isaaclab.utils", "MISSING"); }

RecordBuilder::RecordBuilder(const py::module_& m, const char* name, std::vector<py::object> bases)
    : module_(m), name_(name), builder_(str(m.attr("__name__")), name, std::move(bases)) {}

RecordBuilder::RecordBuilder(std::string module, std::string qualname, std::vector<py::object> bases)
    : builder_(std::move(module), std::move(qualname), std::move(bases)) {}

RecordBuilder& RecordBuilder::doc(std::string_view text) {
  builder_.doc(text);
  return *this;
}

RecordBuilder& RecordBuilder::field(const char* name, py::handle type, py::object value) {
  builder_.annotate(name, py::reinterpret_borrow<py::object>(type));
  builder_.attr(name, std::move(value));
  return *this;
}

RecordBuilder& RecordBuilder::field(const char* name, py::handle type) {
  builder_.annotate(name, py::reinterpret_borrow<py::object>(type));
  return *this;
}

py::object RecordBuilder::build() {
  py::object cls = import_from("isaaclab.utils", "configclass")(builder_.build());
  // Null when the builder was made from strings: the class is then only returned.
  if (module_) {
    module_.attr(name_.c_str()) = cls;
    py::object all = getattr_or_none(module_, "__all__");
    if (all.is_none()) {
      all = py::list();
      module_.attr("__all__") = all;
    }
    all.attr("append")(name_);
  }
  return cls;
}

}  // namespace orvo
