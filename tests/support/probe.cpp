// Test-only module that exercises the shared C++ layer directly.
#include "orvo/support.hpp"

namespace {
using namespace orvo;

py::object make_class(py::object base, const std::string& qualname) {
  ClassBuilder b("probe", qualname, {base});
  ClassRef cls = b.ref();
  b.method("__init__", [cls](py::object self, py::object x) {
    cls.super(self).attr("__init__")();
    self.attr("x") = x;
  }, "__init__(self, x)");
  b.method("add", [](py::object self, py::object y) { return py::object(self.attr("x")) + y; }, "add(self, y)",
           "Add y to x.");
  b.method("kw", [](py::object, py::args args, py::kwargs kwargs) { return py::make_tuple(args, kwargs); },
           "kw(self, *args, flag=False, **kwargs)");
  b.property("double", [](py::object self) { return py::object(self.attr("x")) * py::object(py::int_(2)); });
  b.property("value", [](py::object self) { return py::object(self.attr("x")); },
             [](py::object self, py::object v) { self.attr("x") = v; });
  b.staticmethod("smeth", [](py::object a) { return a; }, "smeth(a)");
  b.classmethod("cmeth", [](py::object klass) { return klass; }, "cmeth(cls)");
  b.method("kwargs_ok", [](py::object, py::object a, py::object b) { return py::make_tuple(a, b); },
           "kwargs_ok(self, a, b=2)", "", py::arg("self"), py::arg("a"), py::arg("b") = 2);
  b.method("todo", [](py::object) { return py::none(); }, "todo(self)");
  b.abstract("todo");
  b.attr("CONST", py::int_(7));
  b.annotate("x", py::module_::import("builtins").attr("int"));
  return b.build();
}

}  // namespace

ORVO_MODULE(probe, m) {
  def(m, "make_class", &make_class, "make_class(base, qualname)");
  def(m, "native", []() {
    return make_function("probe", "native", [](py::object a, py::object b) { return py::make_tuple(a, b); },
                         "native(a, b=None)", "Return both.");
  }, "native()");
  def(m, "import_from", [](std::string mod, std::string name) { return import_from(mod.c_str(), name.c_str()); },
      "import_from(module, name)");
  def(m, "getattr_or", [](py::object o, std::string name, py::object d) { return getattr_or(o, name.c_str(), d); },
      "getattr_or(obj, name, default)");
  def(m, "quoted", [](py::object o) { return quoted(o); }, "quoted(obj)");
  def(m, "raise_platform", [](std::string mod, std::string name, std::string msg) {
    raise_platform(mod.c_str(), name.c_str(), msg);
  }, "raise_platform(module, name, message)");
  def(m, "say", [](py::object text) { orvo::print(text); }, "say(text)");
  def(m, "keywords", [](py::object a, py::object b) { return py::make_tuple(a, b); }, "keywords(a, b=None)", "",
      py::arg("a"), py::arg("b") = py::none());
  def(m, "picklable", [](py::object a) { return a; }, "picklable(a)");
}
