// Declared callables at run time: argument binding with the interpreter's own
// error texts, defaults, and the inspectable signature.
#include "native.hpp"

#include <cctype>
#include <cstring>
#include <optional>

#include "orvo/support.hpp"

namespace orvo::decl {
namespace {

constexpr std::size_t kStackSlots = 16;

// A keyword name as text; one that cannot be encoded (a lone surrogate) is written escaped.
std::string name_of(PyObject* name) {
  if (const char* text = PyUnicode_AsUTF8(name)) return text;
  PyErr_Clear();
  py::object escaped = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
  if (!escaped) {
    PyErr_Clear();
    return "?";
  }
  return PyBytes_AS_STRING(escaped.ptr());
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter lists names.
std::string name_list(const std::vector<PyObject*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += name_of(names[i]);
    out += '\'';
  }
  return out;
}

PyObject* fail(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return nullptr;
}

bool same_name(PyObject* a, PyObject* b) { return a == b || (PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0); }

// A literal default without running the evaluator (the common cases).
PyObject* literal(std::string_view text) {
  if (text == "None") Py_RETURN_NONE;
  if (text == "True") Py_RETURN_TRUE;
  if (text == "False") Py_RETURN_FALSE;
  std::size_t digits = text.substr(0, 1) == "-" ? 1 : 0;
  if (digits < text.size() && text.size() < 19 &&
      text.find_first_not_of("0123456789", digits) == std::string_view::npos)
    return PyLong_FromLongLong(std::stoll(std::string(text)));
  return nullptr;
}

}  // namespace

Spec::~Spec() {
  // Freed with the function object, so the interpreter is alive.
  for (ParamSpec& p : params) {
    Py_CLEAR(p.name);
    Py_CLEAR(p.default_value);
  }
  Py_CLEAR(scope);
}

int Spec::traverse(visitproc visit, void* arg) const {
  for (const ParamSpec& p : params) Py_VISIT(p.default_value);
  Py_VISIT(scope);
  return 0;
}

namespace {

// The slot of the parameter a keyword names, or the parameter count when none
// takes it (*args and **kwargs are never named; positional-only ones are not
// reachable by keyword).
std::size_t keyword_slot(const Spec& spec, PyObject* key) {
  const std::size_t n = spec.params.size();
  for (std::size_t i = spec.positional_only; i < n; ++i) {
    Kind kind = spec.params[i].kind;
    if (kind != Kind::var_positional && kind != Kind::var_keyword && same_name(spec.params[i].name, key)) return i;
  }
  return n;
}

// The leading positional arguments into their slots, the rest into a new
// *args tuple when one is declared (too many without one is reported later,
// after the keywords). False with an error set on failure.
bool bind_positional(const Spec& spec, PyObject* const* args, std::size_t nargs, PyObject** slots,
                     py::object& varargs) {
  std::size_t taken = nargs < spec.positional ? nargs : spec.positional;
  for (std::size_t i = 0; i < taken; ++i) slots[i] = args[i];
  if (spec.var_positional < 0) return true;
  varargs = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs - taken)));
  if (!varargs) return false;
  for (std::size_t i = taken; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(varargs.ptr(), static_cast<Py_ssize_t>(i - taken), args[i]);
  }
  slots[spec.var_positional] = varargs.ptr();
  return true;
}

// The keyword arguments into their slots, or into **kwargs (`varkw`, null
// when none is declared). False with the interpreter's error set on failure.
bool bind_keywords(const Spec& spec, PyObject* const* values, PyObject* kwnames, PyObject** slots,
                   const py::object& varkw) {
  const std::size_t n = spec.params.size();
  std::vector<PyObject*> positional_as_keyword;
  std::size_t nkw = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  for (std::size_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
    PyObject* value = values[k];
    std::size_t found = keyword_slot(spec, key);
    if (found == n) {
      if (varkw) {
        if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return false;
        continue;
      }
      bool posonly = false;
      for (std::size_t i = 0; i < spec.positional_only; ++i) posonly = posonly || same_name(spec.params[i].name, key);
      if (posonly) {
        positional_as_keyword.push_back(key);
        continue;
      }
      fail(PyExc_TypeError, spec.qualname + "() got an unexpected keyword argument '" + name_of(key) + "'");
      return false;
    }
    if (slots[found] != nullptr) {
      fail(PyExc_TypeError, spec.qualname + "() got multiple values for argument '" + name_of(key) + "'");
      return false;
    }
    slots[found] = value;
  }
  if (positional_as_keyword.empty()) return true;
  std::string names;  // one quoted list, as the interpreter writes it
  for (std::size_t i = 0; i < positional_as_keyword.size(); ++i)
    names += (i ? ", " : "") + name_of(positional_as_keyword[i]);
  fail(PyExc_TypeError,
       spec.qualname + "() got some positional-only arguments passed as keyword arguments: '" + names + "'");
  return false;
}

// The interpreter's error for more positional arguments than declared,
// counting the keyword-only ones given as it does.
PyObject* too_many_positional(const Spec& spec, std::size_t nargs, PyObject* const* slots) {
  std::size_t kwonly_given = 0;
  for (std::size_t i = 0; i < spec.params.size(); ++i)
    if (spec.params[i].kind == Kind::keyword_only && slots[i] != nullptr) ++kwonly_given;
  const std::size_t positional = spec.positional, defaults = spec.defaults;
  std::string takes = defaults > 0
                          ? "from " + std::to_string(positional - defaults) + " to " + std::to_string(positional)
                          : std::to_string(positional);
  bool plural = defaults > 0 || positional != 1;
  std::string given = std::to_string(nargs);
  if (kwonly_given > 0)
    given += std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " + std::to_string(kwonly_given) +
             " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
  return fail(PyExc_TypeError, spec.qualname + "() takes " + takes + " positional argument" + (plural ? "s" : "") +
                                   " but " + given + (nargs == 1 && kwonly_given == 0 ? " was" : " were") + " given");
}

// The interpreter's error for the required parameters of [from, to) left
// without a value by `fill_defaults`.
void report_missing(const Spec& spec, PyObject* const* slots, std::size_t from, std::size_t to, bool keyword_only) {
  std::vector<PyObject*> missing;
  for (std::size_t i = from; i < to; ++i) {
    const ParamSpec& p = spec.params[i];
    if (slots[i] == nullptr && (!keyword_only || p.kind == Kind::keyword_only)) missing.push_back(p.name);
  }
  fail(PyExc_TypeError, spec.qualname + "() missing " + std::to_string(missing.size()) + " required " +
                            (keyword_only ? "keyword-only" : "positional") + " argument" +
                            (missing.size() > 1 ? "s" : "") + ": " + name_list(missing));
}

// Defaults fill the empty slots of [from, to) (of the keyword-only ones only,
// when `keyword_only`). False with the error set when a required one is left.
bool fill_defaults(const Spec& spec, PyObject** slots, std::size_t from, std::size_t to, bool keyword_only) {
  bool complete = true;
  for (std::size_t i = from; i < to; ++i) {
    const ParamSpec& p = spec.params[i];
    if (slots[i] != nullptr || (keyword_only && p.kind != Kind::keyword_only)) continue;
    if (p.default_value != nullptr)
      slots[i] = p.default_value;
    else
      complete = false;
  }
  if (!complete) report_missing(spec, slots, from, to, keyword_only);
  return complete;
}

}  // namespace

PyObject* Spec::call(PyObject* const* args, std::size_t nargs, PyObject* kwnames) const {
  if (!runs_at_exit && refused_at_exit())
    return fail(PyExc_RuntimeError, qualname +
                                        "() was called on a thread that the interpreter ends as the program exits, "
                                        "and is not run.");
  const std::size_t n = params.size();
  PyObject* stack[kStackSlots] = {};
  std::vector<PyObject*> heap;
  PyObject** slots = stack;
  if (n > kStackSlots) {
    heap.assign(n, nullptr);
    slots = heap.data();
  }
  py::object varargs, varkw;  // the only new references among the slots

  if (!bind_positional(*this, args, nargs, slots, varargs)) return nullptr;
  if (var_keyword >= 0) {
    varkw = py::reinterpret_steal<py::object>(PyDict_New());
    if (!varkw) return nullptr;
    slots[var_keyword] = varkw.ptr();
  }
  if (!bind_keywords(*this, args + nargs, kwnames, slots, varkw)) return nullptr;
  if (nargs > positional && var_positional < 0) return too_many_positional(*this, nargs, slots);
  if (!fill_defaults(*this, slots, 0, positional, false) || !fill_defaults(*this, slots, positional, n, true))
    return nullptr;

  if (!body) return fail(PyExc_SystemError, qualname + "() has no body");
  std::optional<CallInProgress> in_progress;
  try {
    in_progress.emplace();
    return body->invoke(*this, slots);
  } catch (ThreadEnd&) {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

namespace {

// The interpreter's own OverflowError text for `given`, a number that the C
// type of `expected` cannot hold; empty when that is not why it failed.
std::string overflow_text(const Expected& expected, PyObject* given) {
  if (expected.c_type == nullptr || PyBool_Check(given)) return {};
  if (expected.integer == 0) {  // a float: the interpreter's float(int) error
    if (!PyLong_Check(given) || !(PyFloat_AsDouble(given) == -1.0 && PyErr_Occurred())) return {};
    std::string text = PyErr_ExceptionMatches(PyExc_OverflowError) ? str(py::error_already_set().value()) : "";
    PyErr_Clear();
    return text;
  }
  if (PyFloat_Check(given) || !PyIndex_Check(given)) return {};
  PyObject* index = PyNumber_Index(given);
  if (index == nullptr) {
    PyErr_Clear();
    return {};
  }
  py::object owned = py::reinterpret_steal<py::object>(index);
  int beyond = 0;  // +1 above, -1 below what a long long holds
  const long long v = PyLong_AsLongLongAndOverflow(index, &beyond);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return {};
  }
  const std::string too_large = std::string("Python int too large to convert to C ") + expected.c_type;
  const int bits = expected.bits;
  if (expected.integer > 0) {
    const bool fits = beyond == 0 && (bits >= 64 || (v >= -(1LL << (bits - 1)) && v < (1LL << (bits - 1))));
    return fits ? std::string() : too_large;
  }
  if (beyond < 0 || (beyond == 0 && v < 0)) return "can't convert negative value to unsigned int";
  if (beyond == 0) return bits >= 64 || v < (1LL << bits) ? std::string() : too_large;
  // Above a long long: only a 64-bit unsigned type may still hold it.
  if (bits < 64 || (PyLong_AsUnsignedLongLong(index) == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    return too_large;
  }
  return {};
}

}  // namespace

PyObject* conversion_failed(const Spec& spec, std::size_t index, const Expected& expected, PyObject* given) {
  std::string name = index < spec.params.size() ? name_of(spec.params[index].name) : "?";
  const std::string overflow = overflow_text(expected, given);
  if (!overflow.empty()) return fail(PyExc_OverflowError, spec.qualname + "() argument '" + name + "': " + overflow);
  return fail(PyExc_TypeError, spec.qualname + "() argument '" + name + "' must be " + expected.label + ", not " +
                                   Py_TYPE(given)->tp_name);
}

py::object evaluate(std::string_view expression, PyObject* scope) {
  if (PyObject* value = literal(expression)) return py::reinterpret_steal<py::object>(value);
  std::string text(expression);
  py::dict locals;
  if (scope != nullptr) locals.attr("update")(py::handle(scope));
  // Module names the expression starts a dotted path with ("torch.Tensor"),
  // imported now unless builtins or the scope already have that name.
  py::object builtins = import("builtins");
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!start || (i > 0 && (text[i - 1] == '.' || (text[i - 1] >= '0' && text[i - 1] <= '9')))) {
      if (c == '\'' || c == '"') {  // skip string literals
        std::size_t end = text.find(c, i + 1);
        i = end == std::string::npos ? text.size() : end + 1;
      } else if (start) {  // an attribute name ("abc" of "collections.abc"): skipped whole
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    std::string word = text.substr(i, j - i);
    if (j < text.size() && text[j] == '.' && !locals.contains(word.c_str()) && !orvo::hasattr(builtins, word.c_str())) {
      PyObject* module = PyImport_ImportModule(word.c_str());
      if (module == nullptr) throw py::error_already_set();
      locals[word.c_str()] = py::reinterpret_steal<py::object>(module);
    }
    i = j;
  }
  py::dict globals;
  globals["__builtins__"] = builtins;
  PyObject* code = Py_CompileString(text.c_str(), "<declaration>", Py_eval_input);
  if (code == nullptr) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(code);
  return steal(PyEval_EvalCode(code, globals.ptr(), locals.ptr()));
}

py::object Spec::signature() const {
  static Cached parameter("inspect", "Parameter");
  static Cached signature_type("inspect", "Signature");
  static Name n_empty("empty");
  py::handle param_type = parameter.get();
  py::object empty = get(param_type, n_empty);
  static const char* const kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                      "VAR_KEYWORD"};
  py::list items;
  for (const ParamSpec& p : params) {
    py::object kind = param_type.attr(kinds[static_cast<int>(p.kind)]);
    py::object dflt = p.default_value ? py::reinterpret_borrow<py::object>(p.default_value) : empty;
    py::object annotation = p.annotation.empty() ? empty : evaluate(p.annotation, scope);
    items.append(param_type(py::handle(p.name), kind, py::arg("default") = dflt, py::arg("annotation") = annotation));
  }
  py::object result_annotation = result.empty() ? empty : evaluate(result, scope);
  return signature_type(items, py::arg("return_annotation") = result_annotation);
}

py::dict Spec::annotations() const {
  py::dict out;
  for (const ParamSpec& p : params)
    if (!p.annotation.empty()) out[py::handle(p.name)] = evaluate(p.annotation, scope);
  if (!result.empty()) out["return"] = evaluate(result, scope);
  return out;
}

py::object make(const Header& header, std::unique_ptr<Body> body, const std::string& module,
                const std::string& qualname, std::string_view doc, Scope scope) {
  auto spec = std::make_unique<Spec>();
  spec->qualname = qualname;
  if (scope.size() > 0) {
    py::dict names;
    for (const auto& [name, value] : scope) names[name] = value;
    spec->scope = names.release().ptr();
  }
  spec->params.reserve(header.count);
  for (std::size_t i = 0; i < header.count; ++i) {
    const Param& p = header.params[i];
    ParamSpec ps;
    std::string pname(p.name);
    ps.name = steal(PyUnicode_InternFromString(pname.c_str())).release().ptr();
    ps.kind = p.kind;
    ps.annotation = std::string(p.annotation);
    spec->params.push_back(std::move(ps));
    if (p.has_default) spec->params.back().default_value = evaluate(p.default_text, spec->scope).release().ptr();
    if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) {
      ++spec->positional;
      if (p.has_default) ++spec->defaults;
    }
    if (p.kind == Kind::positional_only) ++spec->positional_only;
    if (p.kind == Kind::var_positional) spec->var_positional = static_cast<std::ptrdiff_t>(i);
    if (p.kind == Kind::var_keyword) spec->var_keyword = static_cast<std::ptrdiff_t>(i);
  }
  spec->result = std::string(header.result);
  spec->body = std::move(body);
  std::string name(header.name);
  if (name.empty()) name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
  return native_function(std::move(spec), module, name, qualname, doc);
}

}  // namespace orvo::decl
