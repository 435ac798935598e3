// Test-only module that exercises the shared C++ layer directly.
#include "orvo/arrays.hpp"
#include "orvo/env_ids.hpp"
#include "orvo/scratch.hpp"
#include "orvo/support.hpp"

namespace {
using namespace orvo;

py::object make_class(py::object base, const std::string& qualname) {
  ClassBuilder b("probe", qualname, {base});
  ClassRef cls = b.ref();
  b.method<"__init__(self, x)">([cls](py::object self, py::object x) {
    cls.super(self).attr("__init__")();
    self.attr("x") = x;
  });
  b.method<"add(self, y)">([](py::object self, py::object y) { return py::object(self.attr("x")) + y; }, "Add y to x.");
  b.method<"kw(self, *args, flag=False, **kwargs)">([](py::object, py::args args, py::object flag, py::kwargs kwargs) {
    kwargs["flag"] = flag;
    return py::make_tuple(args, kwargs);
  });
  b.property<"double(self)">([](py::object self) { return py::object(self.attr("x")) * py::object(py::int_(2)); });
  b.property<"value(self)", "value(self, value)">([](py::object self) { return py::object(self.attr("x")); },
                                                  [](py::object self, py::object v) { self.attr("x") = v; });
  b.staticmethod<"smeth(a)">([](py::object a) { return a; });
  b.classmethod<"cmeth(cls)">([](py::object klass) { return klass; });
  b.method<"kwargs_ok(self, a, b=2)">([](py::object, py::object a, py::object b) { return py::make_tuple(a, b); });
  b.method<"todo(self)">([](py::object) { return py::none(); });
  b.abstract("todo");
  b.attr("CONST", py::int_(7));
  b.annotate("x", py::module_::import("builtins").attr("int"));
  return b.build();
}

}  // namespace

// Declared callables and the Python primitives.
namespace declared {

py::object make_class(py::object base, double limit) {
  ClassBuilder b("probe", "Declared", {base});
  ClassRef cls = b.ref();
  b.method<"__init__(self, x)">([cls](py::object self, py::object x) {
    cls.super(self).attr("__init__")();
    self.attr("x") = x;
  });
  b.method<"scaled(self, factor: float = limit, *, offset=0) -> float">(
      [](py::object self, double factor, py::object offset) {
        return self.attr("x").cast<double>() * factor + offset.cast<double>();
      },
      "Scale x.", {{"limit", py::float_(limit)}});
  b.property<"double(self) -> int">([](py::object self) { return py::object(self.attr("x")) * py::int_(2); },
                                    "Twice x.");
  b.property<"value(self)", "value(self, value)">([](py::object self) { return py::object(self.attr("x")); },
                                                  [](py::object self, py::object v) { self.attr("x") = v; },
                                                  "The value.");
  b.staticmethod<"smeth(a, /)">([](py::object a) { return a; });
  b.classmethod<"cmeth(cls)">([](py::object klass) { return klass; });
  b.method<"todo(self)">([](py::object) {});
  b.abstract("todo");
  return b.build();
}

void define(py::module_& m) {
  def<"pair(a, b=None)">(m, [](py::object a, py::object b) { return py::make_tuple(a, b); }, "Return both.");
  def<"full(a, /, b, c=2, *args, d, e: int = 5, **kwargs) -> tuple">(
      m, [](py::object a, py::object b, py::object c, py::args args, py::object d, int e, py::kwargs kwargs) {
        return py::make_tuple(a, b, c, args, d, e, kwargs);
      });
  def<"typed(n: int, x: float = 1.5, name: str = 'x', flag: bool = False) -> str">(
      m, [](int n, double x, std::string name, bool flag) {
        return name + ":" + std::to_string(n) + ":" + std::to_string(x) + (flag ? ":on" : "");
      });
  def<"posonly(a, b, /, c)">(m, [](py::object, py::object, py::object) {});
  def<"no_params()">(m, []() { return 1; });
  def<"dotted(dtype=torch.float64, kind: torch.Tensor = None)">(m, [](py::object d, py::object) { return d; });
  def<"nested(values: collections.abc.Mapping[str, typing.Any] = None) -> os.path.sep.__class__">(
      m, [](py::object values) { return values; });
  def<"make_declared_class(base, limit: float = 1.0)">(m, &make_class);
  def<"per_call(scale)">(m, [](py::object scale) {
    return function<"scaled(x, factor=scale, *, bias: typing.Any = 0)">(
        "probe", [](py::object x, py::object f, py::object b) { return x * f + b; }, "", {{"scale", scale}},
        "per_call.<locals>.scaled");
  });
  def<"raises(kind)">(m, [](std::string kind) {
    if (kind == "value") value_error("bad value");
    if (kind == "cpp") throw std::out_of_range("far away");
    return py::none();
  });

  def<"unpack2(value)">(m, [](py::object value) {
    auto [a, b] = unpack<2>(value);
    return py::make_tuple(a, b);
  });
  def<"optional_attr(obj, name)">(m, [](py::object obj, py::object name) -> py::object {
    py::object value = get_if_present(obj, name.ptr());
    if (!value) return py::make_tuple(false, py::none());
    return py::make_tuple(true, value);
  });
  def<"interned_table(prefix)">(m, [](std::string prefix) {
    static constexpr const char* kTable[] = {"masses", "coms"};
    return interned_names(kTable, prefix.c_str());
  });
  def<"full_slice_given(ids)">(m, [](py::object ids) { return is_full_slice(ids); });
  def<"float_array(value, what)">(
      m, [](py::object value, std::string what) -> py::object { return as_array<double>(value, what); });
  def<"truth(value)">(m, [](py::object value) { return truthy(value); });
  def<"equals(a, b)">(m, [](py::object a, py::object b) { return equal(a, b); });
  def<"value_equals(a, b)">(m, [](py::object a, py::object b) { return value_equal(a, b); });
  def<"call_fast(fn, a, b)">(m, [](py::object fn, py::object a, py::object b) {
    static KwNames kw_b{"b"};
    return py::make_tuple(call(fn, a), call_kw(fn, kw_b, a, b));
  });
  def<"call_method_fast(obj, a)">(m, [](py::object obj, py::object a) {
    static Name n_append("append");
    static KwNames kw_key{"key"};
    static Name n_sort("sort");
    call_method(obj, n_append, a);
    call_method_kw(obj, n_sort, kw_key, py::none());
    return obj;
  });
  def<"call_listed(fn, *args, **kwargs)">(m, [](py::object fn, py::args args, py::kwargs kwargs) {
    std::vector<PyObject*> items;
    py::list names;
    for (py::handle a : args) items.push_back(a.ptr());
    for (auto [k, v] : kwargs) {
      items.push_back(v.ptr());
      names.append(k);
    }
    py::tuple kwnames = py::tuple(names);
    return call_vector(fn, items, kwnames.empty() ? py::handle() : kwnames);
  });
  def<"call_overlong(fn)">(m, [](py::object fn) {
    std::vector<PyObject*> items{Py_None};
    py::tuple kwnames = py::make_tuple("a", "b");
    return call_vector(fn, items, kwnames);
  });
  def<"on_error(body, on_error)">(
      m, [](py::object body, py::object on_error) { return cleanup([&] { return body(); }, [&] { on_error(); }); });
  def<"within(manager, body)">(m, [](py::object manager, py::object body) {
    py::object seen = py::none();
    bool completed = with(manager, [&] { seen = body(); });
    return py::make_tuple(completed, seen);
  });
  def<"scope_exit(log, fail)">(m, [](py::list log, bool fail) {
    ScopeGuard guard([&] { log.append("cleaned"); });
    if (fail) value_error("failed");
    log.append("done");
  });
}

}  // namespace declared

ORVO_MODULE(probe, m) {
  def<"make_class(base, qualname)">(m, &make_class);
  def<"native()">(m, []() {
    return function<"native(a, b=None)">(
        "probe", [](py::object a, py::object b) { return py::make_tuple(a, b); }, "Return both.");
  });
  def<"import_from(module, name)">(
      m, [](std::string mod, std::string name) { return import_from(mod.c_str(), name.c_str()); });
  def<"getattr_or(obj, name, default)">(
      m, [](py::object o, std::string name, py::object d) { return getattr_or(o, name.c_str(), d); });
  def<"quoted(obj)">(m, [](py::object o) { return quoted(o); });
  def<"text(obj)">(m, [](py::object o) { return str(o); });
  def<"raise_platform(module, name, message)">(
      m, [](std::string mod, std::string name, std::string msg) { raise_platform(mod.c_str(), name.c_str(), msg); });
  def<"say(text)">(m, [](py::object text) { orvo::print(text); });
  def<"keywords(a, b=None)">(m, [](py::object a, py::object b) { return py::make_tuple(a, b); });
  def<"picklable(a)">(m, [](py::object a) { return a; });
  def<"env_ids(ids, device, count, what='env_ids')">(
      m, [](py::object ids, py::object device, Py_ssize_t count, std::string what) {
        return checked_env_ids(ids, device, count, what.c_str());
      });
  def<"env_index(ids, device, count)">(
      m, [](py::object ids, py::object device, Py_ssize_t count) { return env_index(ids, device, count); });
  // One kept scratch for the tests: the views handed out outlive their leases, so a test can see which
  // memory each lease had.
  static Scratch scratch;
  def<"scratch(numel, device, dtype)">(m, [](Py_ssize_t numel, py::object device, py::object dtype) {
    return py::reinterpret_borrow<py::object>(scratch.lease(numel, device, dtype).tensor());
  });
  def<"scratch_twice(numel, device, dtype)">(m, [](Py_ssize_t numel, py::object device, py::object dtype) {
    Scratch::Lease first = scratch.lease(numel, device, dtype);
    Scratch::Lease second = scratch.lease(numel, device, dtype);
    return py::make_tuple(first.tensor(), second.tensor());
  });
  def<"scratch_failing(numel, device, dtype)">(m, [](Py_ssize_t numel, py::object device, py::object dtype) {
    Scratch::Lease lease = scratch.lease(numel, device, dtype);
    value_error("failed while leased");
  });
  declared::define(m);
}
