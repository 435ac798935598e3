// Test-only module that exercises the shared C++ layer directly.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "orvo/arrays.hpp"
#include "orvo/closure.hpp"
#include "orvo/env_ids.hpp"
#include "orvo/interrupt.hpp"
#include "orvo/records.hpp"
#include "orvo/scratch.hpp"
#include "orvo/support.hpp"
#include "orvo/tensor_checks.hpp"

namespace {
using namespace orvo;

py::object make_class(py::object base, const std::string& qualname) {
  ClassBuilder b("probe", qualname, {base});
  // Taken before the class exists. __init__ captures a copy and resolves it only when called, by
  // which time build() has filled the shared slot.
  ClassRef cls = b.ref();
  b.method<"__init__(self, x)">([cls](py::object self, py::object x) {
    cls.super(self).attr("__init__")();
    self.attr("x") = x;
  });
  b.method<"add(self, y)">([](py::object self, py::object y) { return py::object(self.attr("x")) + y; }, "Add y to x.");
  // `flag` is keyword-only, so it never arrives inside kwargs and can be added there: kw(1,
  // flag=True, z=2) returns ((1,), {'z': 2, 'flag': True}).
  b.method<"kw(self, *args, flag=False, **kwargs)">([](py::object, py::args args, py::object flag, py::kwargs kwargs) {
    kwargs["flag"] = flag;
    return py::make_tuple(args, kwargs);
  });
  // Multiplies by Python's rules, so an x of "ab" gives "abab".
  b.property<"double(self)">([](py::object self) { return py::object(self.attr("x")) * py::object(py::int_(2)); });
  // Getter and setter work on the attribute x itself, so assigning `value` also changes what add()
  // and double see.
  b.property<"value(self)", "value(self, value)">([](py::object self) { return py::object(self.attr("x")); },
                                                  [](py::object self, py::object v) { self.attr("x") = v; });
  b.staticmethod<"smeth(a)">([](py::object a) { return a; });
  b.classmethod<"cmeth(cls)">([](py::object klass) { return klass; });
  b.method<"kwargs_ok(self, a, b=2)">([](py::object, py::object a, py::object b) { return py::make_tuple(a, b); });
  b.method<"todo(self)">([](py::object) { return py::none(); });
  b.abstract("todo");
  b.attr("CONST", py::int_(7));
  // Only an annotation: x gets no class attribute and exists on an instance once __init__ has set
  // it.
  b.annotate("x", py::module_::import("builtins").attr("int"));
  // Stored as the class attribute snapshot_roles: {"x": "lazy", "log": "log", "memo": "cache"}.
  b.snapshot_roles({{"x", SnapshotRole::lazy}, {"log", SnapshotRole::log}, {"memo", SnapshotRole::cache}});
  return b.build();
}

}  // namespace

// Declared callables and the Python primitives.
namespace declared {

// Resembles the class above, but its signatures also carry types, defaults, return annotations and
// a positional-only marker, and one default comes from a run-time value.
py::object make_class(py::object base, double limit) {
  ClassBuilder b("probe", "Declared", {base});
  ClassRef cls = b.ref();
  b.method<"__init__(self, x)">([cls](py::object self, py::object x) {
    cls.super(self).attr("__init__")();
    self.attr("x") = x;
  });
  // The default `limit` is a name, given its value by the table after the docstring. With a limit
  // of 2.0 and x = 3, scaled() computes 3.0 * 2.0 + 0.0 = 6.0.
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
  // A body returning void, where the other make_class returns None explicitly.
  b.method<"todo(self)">([](py::object) {});
  b.abstract("todo");
  return b.build();
}

void define(py::module_& m) {
  def<"pair(a, b=None)">(m, [](py::object a, py::object b) { return py::make_tuple(a, b); }, "Return both.");
  // One signature with each kind of parameter. full(1, 2, 3, 4, d=5, z=6) returns (1, 2, 3, (4,),
  // 5, 5, {'z': 6}): the 4 overflows into args and e keeps its default.
  def<"full(a, /, b, c=2, *args, d, e: int = 5, **kwargs) -> tuple">(
      m, [](py::object a, py::object b, py::object c, py::args args, py::object d, int e, py::kwargs kwargs) {
        return py::make_tuple(a, b, c, args, d, e, kwargs);
      });
  // The arguments arrive as C++ values, and std::to_string writes six decimals: typed(3) gives
  // "x:3:1.500000", and flag=True appends ":on".
  def<"typed(n: int, x: float = 1.5, name: str = 'x', flag: bool = False) -> str">(
      m, [](int n, double x, std::string name, bool flag) {
        return name + ":" + std::to_string(n) + ":" + std::to_string(x) + (flag ? ":on" : "");
      });
  def<"posonly(a, b, /, c)">(m, [](py::object, py::object, py::object) {});
  def<"no_params()">(m, []() { return 1; });
  // Returns d, so a caller can see which object the dotted default was resolved to.
  def<"dotted(dtype=torch.float64, kind: torch.Tensor = None)">(m, [](py::object d, py::object) { return d; });
  // The comma inside the brackets belongs to the annotation and does not separate parameters.
  def<"nested(values: collections.abc.Mapping[str, typing.Any] = None) -> os.path.sep.__class__">(
      m, [](py::object values) { return values; });
  def<"make_declared_class(base, limit: float = 1.0)">(m, &make_class);
  // Each call makes a new function whose default for `factor` is the object passed in here.
  // per_call(3)(2) gives 2 * 3 + 0 = 6, and a factor passed explicitly replaces the 3.
  def<"per_call(scale)">(m, [](py::object scale) {
    return function<"scaled(x, factor=scale, *, bias: typing.Any = 0)">(
        "probe", [](py::object x, py::object f, py::object b) { return x * f + b; }, "", {{"scale", scale}},
        "per_call.<locals>.scaled");
  });
  def<"raises(kind)">(m, [](std::string kind) {
    if (kind == "value") value_error("bad value");
    // A C++ exception, not a Python one, so it has to be translated on the way out. A kind other
    // than these two returns None.
    if (kind == "cpp") throw std::out_of_range("far away");
    return py::none();
  });

  def<"unpack2(value)">(m, [](py::object value) {
    auto [a, b] = unpack<2>(value);
    return py::make_tuple(a, b);
  });
  def<"optional_attr(obj, name)">(m, [](py::object obj, py::object name) -> py::object {
    py::object value = get_if_present(obj, name.ptr());
    // A null object means the attribute is absent, which keeps (False, None) apart from (True,
    // None) for an attribute that is None.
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
    // fn runs twice, once with `a` alone, so its b needs a default. C++ leaves open which of the
    // two calls runs first.
    return py::make_tuple(call(fn, a), call_kw(fn, kw_b, a, b));
  });
  def<"call_method_fast(obj, a)">(m, [](py::object obj, py::object a) {
    static Name n_append("append");
    static KwNames kw_key{"key"};
    static Name n_sort("sort");
    // Both calls change obj in place: [3, 1] with a = 2 becomes [3, 1, 2] and is returned as [1,
    // 2, 3].
    call_method(obj, n_append, a);
    call_method_kw(obj, n_sort, kw_key, py::none());
    return obj;
  });
  def<"call_listed(fn, *args, **kwargs)">(m, [](py::object fn, py::args args, py::kwargs kwargs) {
    // Laid out for a vector call: positional values first, then the keyword values in the order of
    // their names. call_listed(fn, 1, 2, k=3) yields the items 1, 2, 3 and the names ("k",). The
    // pointers are borrowed, and args and kwargs keep the objects alive during the call.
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
    // One item against two keyword names: taking the names off the items leaves 1 - 2 = -1
    // positional arguments, so the pair describes no possible call.
    std::vector<PyObject*> items{Py_None};
    py::tuple kwnames = py::make_tuple("a", "b");
    return call_vector(fn, items, kwnames);
  });
  def<"on_error(body, on_error)">(
      m, [](py::object body, py::object on_error) { return cleanup([&] { return body(); }, [&] { on_error(); }); });
  def<"within(manager, body)">(m, [](py::object manager, py::object body) {
    // Stays None until body() returns, so there is a value for the tuple even if with() comes back
    // without body() having finished.
    py::object seen = py::none();
    bool completed = with(manager, [&] { seen = body(); });
    return py::make_tuple(completed, seen);
  });
}

}  // namespace declared

// The helpers every module shares: globals, builtins, records, run-time
// functions, dtype dispatch, id counts, membership, the lock and errors.
namespace shared {

void define(py::module_& m) {
  // Captured by value in global_value; copies share the module's dict. Each call looks the name up
  // anew, so globals set after loading are found, and "len" falls through to the builtin.
  Globals globals(m);
  def<"global_value(name)">(m, [globals](std::string name) { return globals[name.c_str()]; });
  def<"builtin_value(name)">(m, [](std::string name) { return builtin(name.c_str()); });
  def<"module_name()">(m, [] { return module_name(); });

  // Captures its own reference to the module, because `m` is only a reference parameter and the
  // callable runs long after define() has returned. Every call binds ProbeCfg on the module again
  // and appends its name to __all__ once more.
  def<"make_record(base)">(m, [module = py::module_(m)](py::object base) {
    RecordBuilder b(module, "ProbeCfg", {base});
    b.doc("A probe record.");
    b.field("size", builtin("int"), py::int_(3));
    b.field("sizes", builtin("list")[builtin("int")], list_of<int>({1, 2}));
    // func has the MISSING marker as its default, while label below has an annotation and no value
    // at all.
    b.field("func", builtin("object"), missing());
    b.field("label", builtin("str"));
    return b.build();
  });
  def<"make_local_record()">(m, [] {
    // Built from strings, so the class is bound to no module and is only returned. Its __name__ is
    // "LocalCfg", the part after the last dot.
    RecordBuilder b("probe", "maker.<locals>.LocalCfg");
    b.field("x", builtin("float"), py::float_(0.5));
    return b.build();
  });
  def<"present_as(made, original)">(m, &present_as);

  def<"scaled_by(factor)">(m, [](py::object factor) {
    // One static core serves all calls, and bind_front puts the call's own factor in front.
    // scaled_by(3)(2, offset=1) gives 2 * 3 + 1 = 7.
    static Lazy core([] {
      return function<"scaled(factor, /, x, *, offset=0)">(
          "probe", [](py::object f, py::object x, py::object offset) { return x * f + offset; }, "Scale x.", {},
          "scaled_by.<locals>.scaled");
    });
    return bind_front(core, py::make_tuple(factor));
  });

  def<"float_kind(values)">(m, [](py::array values) {
    // Reports which T the dispatch chose for the array's dtype.
    return dispatch_floating(values, []<typename T>() { return std::is_same_v<T, float> ? "float" : "double"; });
  });
  def<"count_of(ids)">(m, [](py::object ids) { return count_of(ids); });
  def<"size_of(value)">(m, [](py::object value) { return size_of(value); });
  def<"contains(container, key)">(m, [](py::object container, py::object key) { return contains(container, key); });
  def<"dict_of(mapping)">(m, &dict_of);

  // Waits, the lock released, until another thread sets flag[0]; false after `seconds`.
  def<"wait_released(flag, seconds: float)">(m, [](py::array_t<unsigned char> flag, double seconds) {
    // Fetched while the lock is still held, since mutable_data() raises for a read-only array. The
    // by-value `flag` keeps the memory alive during the wait.
    volatile unsigned char* cell = flag.mutable_data();
    return without_gil([&] {
      // A fixed deadline on the steady clock, so neither the sleeps nor a change of the wall clock
      // lengthen the wait. With zero or negative seconds the loop never runs and the result is
      // false, whatever the flag holds.
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        // An atomic load, because another thread writes the byte while this one polls it.
        // atomic_ref takes a plain reference, hence the cast. Nothing in this loop may use the
        // Python API.
        if (std::atomic_ref<unsigned char>(*const_cast<unsigned char*>(cell)).load() != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
  });
  // then(), while this frame alone holds what make() returned.
  def<"holding(make, then)">(m, [](py::object make, py::object then) {
    // Needs a name: a temporary would be destroyed before then() runs.
    py::object held = make();
    return then();
  });
  // The exception leaves while the lock is released, so the lock has to be taken back during
  // unwinding, before a Python error can be made of it.
  def<"throw_released()">(m, [] { without_gil([] { throw std::out_of_range("far away"); }); });

  def<"raise_from(cause, kind, message)">(m, [](py::object cause, py::object kind, std::string message) {
    try {
      // Expected to raise. If it returns normally, nothing is raised and the caller gets None.
      cause();
    } catch (py::error_already_set& error) {
      raise_from(error, kind, message);
    }
  });
  def<"raise_platform_from(cause, module, name, message)">(
      m, [](py::object cause, std::string module, std::string name, std::string message) {
        try {
          cause();
        } catch (py::error_already_set& error) {
          // The class is imported inside the handler; if that import fails, its error is raised in
          // place of `message`.
          raise_platform(module.c_str(), name.c_str(), message, error);
        }
      });

  // body() under a held interrupt, released after it unless `release` is false (the scope is then left
  // without release(), as an early return leaves it). `before()`, when given, runs just before the hold
  // begins, with no check of signals between: a signal that comes during it is pending as the hold begins.
  def<"held(body, release: bool = True, before=None)">(m, [](py::object body, bool release, py::object before) {
    if (!before.is_none()) before();
    HeldInterrupt held;
    // If body() raises, unwinding also leaves the scope without release(), whatever the `release`
    // argument says.
    py::object result = body();
    if (release) held.release();
    return result;
  });

  def<"small(n: int)">(m, [](int n) { return n; });
  // Three widths and signs in one call: -1 fits n but neither u nor b, and 2**63 fits only b.
  def<"wide(n: int, u: int, b: int)">(
      m, [](std::int64_t n, unsigned u, std::uint64_t b) { return py::make_tuple(n, u, b); });
  def<"real(x: float)">(m, [](double x) { return x; });
}

}  // namespace shared

ORVO_MODULE(probe, m) {
  def<"make_class(base, qualname)">(m, &make_class);
  def<"native()">(m, []() {
    // Builds a function object on each call and returns it, where def adds one to the module.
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
    // The lease is a temporary that ends with this statement. Borrowing takes a reference of its
    // own first, so the returned view stays alive after it.
    return py::reinterpret_borrow<py::object>(scratch.lease(numel, device, dtype).tensor());
  });
  def<"scratch_twice(numel, device, dtype)">(m, [](Py_ssize_t numel, py::object device, py::object dtype) {
    Scratch::Lease first = scratch.lease(numel, device, dtype);
    // `first` is still held, so the scratch is busy and this lease gets a newly allocated tensor:
    // the two results do not share memory.
    Scratch::Lease second = scratch.lease(numel, device, dtype);
    return py::make_tuple(first.tensor(), second.tensor());
  });
  def<"scratch_failing(numel, device, dtype)">(m, [](Py_ssize_t numel, py::object device, py::object dtype) {
    Scratch::Lease lease = scratch.lease(numel, device, dtype);
    // Throws with the lease held, so the lease ends through unwinding; a later scratch() call can
    // show whether the kept memory is handed out again.
    value_error("failed while leased");
  });
  // Both add to the same module as the names above. The make_class of `declared` is reached as
  // make_declared_class, beside the other one.
  declared::define(m);
  shared::define(m);
}
