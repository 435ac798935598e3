// Declared callables: every Python-visible function and method is declared
// once, by its Python header, and everything else comes from that text.
//
//   def<"reset(env, env_ids=None, *, strict: bool = False) -> int">(m, &reset, "Doc.");
//
// The header gives the parameter names, kinds (positional-only before "/",
// keyword-only after "*" or "*args", "*args", "**kwargs"), defaults and
// annotations. From it come the argument binding (with the interpreter's own
// error texts), the inspectable `__signature__` and `__annotations__`, and a
// compile-time check that the C++ function takes one parameter per declared
// one (py::args for "*args", py::kwargs for "**kwargs").
//
// Defaults are evaluated once, when the function is made, like a `def`
// statement's; annotations on first inspection. Both are Python expressions
// over builtins, module names (imported on demand: "torch.Tensor") and the
// names given in `scope` ({{"physics_dt", dt}}).
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvo {
namespace py = pybind11;

// Extra names that a declaration's defaults and annotations may use.
using Scope = std::initializer_list<std::pair<const char*, py::handle>>;

namespace decl {

// ---------------------------------------------------------------------------
// The header text, parsed when compiled
// ---------------------------------------------------------------------------

template <std::size_t N>
struct Text {
  char data[N]{};
  consteval Text(const char (&s)[N]) {  // NOLINT: implicit from a literal on purpose
    for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

enum class Kind : unsigned char { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
  std::string_view name, annotation, default_text;
  Kind kind = Kind::positional_or_keyword;
  bool has_default = false;
};

inline constexpr std::size_t kMaxParams = 24;

struct Header {
  std::string_view name, result;
  std::array<Param, kMaxParams> params{};
  std::size_t count = 0;
};

// Compile-time failures: a malformed header does not compile.
inline void malformed(const char*) {}  // not constexpr: calling it stops compilation

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t'; }
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
constexpr bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}
// Position of the first `stop` character at bracket depth 0 outside quotes, or npos.
constexpr std::size_t find_top(std::string_view s, char stop, std::size_t from = 0) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0 && c == stop) return i;
      --depth;
    } else if (depth == 0 && c == stop) {
      // "=" of a comparison ("==", "<=", "!=") inside a default is not the split
      bool comparison =
          stop == '=' && ((i + 1 < s.size() && s[i + 1] == '=') ||
                          (i > 0 && (s[i - 1] == '=' || s[i - 1] == '<' || s[i - 1] == '>' || s[i - 1] == '!')));
      if (!comparison) return i;
    }
  }
  return std::string_view::npos;
}

constexpr Header parse(std::string_view text) {
  Header h;
  std::size_t open = text.find('(');
  if (open == std::string_view::npos) malformed("declaration has no parameter list");
  h.name = trim(text.substr(0, open));  // empty: named when made ("(spec, ctx)")
  if (!h.name.empty() && !is_identifier(h.name)) malformed("declaration name is not an identifier");
  std::size_t close = find_top(text, ')', open + 1);
  if (close == std::string_view::npos) malformed("unbalanced parentheses");
  std::string_view rest = trim(text.substr(close + 1));
  if (!rest.empty()) {
    if (rest.substr(0, 2) != "->") malformed("only a return annotation may follow the parameters");
    h.result = trim(rest.substr(2));
    if (h.result.empty()) malformed("empty return annotation");
  }
  std::string_view body = text.substr(open + 1, close - open - 1);
  bool keyword_only = false, seen_default = false, star = false;
  std::size_t pos = 0;
  while (!trim(body).empty() && pos <= body.size()) {
    std::size_t comma = find_top(body, ',', pos);
    std::string_view item = trim(body.substr(pos, comma == std::string_view::npos ? body.size() - pos : comma - pos));
    pos = comma == std::string_view::npos ? body.size() + 1 : comma + 1;
    if (item.empty()) {
      if (pos > body.size()) break;  // trailing comma
      malformed("empty parameter");
    }
    if (item == "/") {
      if (keyword_only || h.count == 0) malformed("misplaced '/'");
      for (std::size_t i = 0; i < h.count; ++i) h.params[i].kind = Kind::positional_only;
      continue;
    }
    if (item == "*") {
      if (keyword_only) malformed("second '*'");
      keyword_only = star = true;
      continue;
    }
    if (h.count == kMaxParams) malformed("too many parameters");
    Param p;
    if (item.substr(0, 2) == "**") {
      p.kind = Kind::var_keyword;
      item.remove_prefix(2);
    } else if (item.substr(0, 1) == "*") {
      if (keyword_only) malformed("'*args' after '*'");
      p.kind = Kind::var_positional;
      keyword_only = true;
      item.remove_prefix(1);
    } else if (keyword_only) {
      p.kind = Kind::keyword_only;
    }
    std::size_t eq = find_top(item, '=');
    if (eq != std::string_view::npos) {
      p.has_default = true;
      p.default_text = trim(item.substr(eq + 1));
      if (p.default_text.empty()) malformed("empty default");
      item = trim(item.substr(0, eq));
    }
    std::size_t colon = find_top(item, ':');
    if (colon != std::string_view::npos) {
      p.annotation = trim(item.substr(colon + 1));
      if (p.annotation.empty()) malformed("empty annotation");
      item = trim(item.substr(0, colon));
    }
    p.name = item;
    if (!is_identifier(p.name)) malformed("parameter name is not an identifier");
    if (p.has_default && (p.kind == Kind::var_positional || p.kind == Kind::var_keyword))
      malformed("'*args'/'**kwargs' take no default");
    if (p.kind == Kind::positional_or_keyword) {
      if (seen_default && !p.has_default) malformed("parameter without a default follows a parameter with one");
      seen_default = seen_default || p.has_default;
    }
    if (h.count > 0 && h.params[h.count - 1].kind == Kind::var_keyword) malformed("nothing may follow '**kwargs'");
    for (std::size_t i = 0; i < h.count; ++i)
      if (h.params[i].name == p.name) malformed("duplicate parameter name");
    h.params[h.count++] = p;
  }
  if (star && (h.count == 0 || h.params[h.count - 1].kind != Kind::keyword_only)) {
    bool any = false;
    for (std::size_t i = 0; i < h.count; ++i) any = any || h.params[i].kind == Kind::keyword_only;
    if (!any) malformed("named arguments must follow bare '*'");
  }
  return h;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------

template <typename F>
struct traits : traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct traits<R (*)(A...) noexcept> : traits<R (*)(A...)> {};
template <typename R, typename... A>
struct traits<R(A...)> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) noexcept> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const noexcept> : traits<R (*)(A...)> {};

template <typename T>
constexpr bool kind_fits(Kind kind) {
  using U = std::remove_cvref_t<T>;
  if (kind == Kind::var_positional) return std::is_same_v<U, py::args>;
  if (kind == Kind::var_keyword) return std::is_same_v<U, py::kwargs>;
  return !std::is_same_v<U, py::args> && !std::is_same_v<U, py::kwargs>;
}

template <const Header& H, typename Args, std::size_t... I>
constexpr bool kinds_fit(std::index_sequence<I...>) {
  return (kind_fits<std::tuple_element_t<I, Args>>(H.params[I].kind) && ...);
}

// The name a conversion failure reports ("must be int, not str").
template <typename T>
constexpr const char* type_label() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<U>)
    return "int";
  else if constexpr (std::is_floating_point_v<U>)
    return "float";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, py::str>)
    return "str";
  else if constexpr (std::is_same_v<U, py::dict> || std::is_same_v<U, py::kwargs>)
    return "dict";
  else if constexpr (std::is_same_v<U, py::tuple> || std::is_same_v<U, py::args>)
    return "tuple";
  else if constexpr (std::is_same_v<U, py::list>)
    return "list";
  else
    return "of the declared type";
}

// What a parameter's C++ type takes, for the error of a failed conversion.
struct Expected {
  const char* label;    // "int", "float", ... ("must be int, not str")
  const char* c_type;   // the C type a number is converted to ("int", "unsigned long"), or null
  signed char integer;  // 1: a signed integer, -1: an unsigned one, 0: not an integer
  unsigned char bits;   // an integer's width
};
template <typename T>
constexpr Expected expected_of() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    constexpr bool is_signed = std::is_signed_v<U>;
    constexpr const char* c_type = sizeof(U) == sizeof(int)     ? (is_signed ? "int" : "unsigned int")
                                   : sizeof(U) == sizeof(long)  ? (is_signed ? "long" : "unsigned long")
                                   : sizeof(U) == sizeof(short) ? (is_signed ? "short" : "unsigned short")
                                                                : (is_signed ? "char" : "unsigned char");
    return {type_label<T>(), c_type, static_cast<signed char>(is_signed ? 1 : -1),
            static_cast<unsigned char>(8 * sizeof(U))};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {type_label<T>(), "double", 0, 0};
  } else {
    return {type_label<T>(), nullptr, 0, 0};
  }
}

struct Spec;

// A declared callable's C++ body: receives one borrowed object per declared
// parameter (a tuple for "*args", a dict for "**kwargs"); returns a new
// reference, or null with a Python error set.
class Body {
 public:
  virtual ~Body() = default;
  virtual PyObject* invoke(const Spec& spec, PyObject* const* slots) = 0;
};

// Raises "<qualname>() argument 'x' must be int, not str"; returns null. A
// number the C type cannot hold raises the interpreter's own OverflowError
// for it, naming the argument: "<qualname>() argument 'n': Python int too
// large to convert to C int".
PyObject* conversion_failed(const Spec& spec, std::size_t index, const Expected& expected, PyObject* given);

template <typename F, typename R, typename... A>
class BodyOf final : public Body {
 public:
  explicit BodyOf(F fn) : fn_(std::move(fn)) {}
  PyObject* invoke(const Spec& spec, PyObject* const* slots) override {
    return invoke(spec, slots, std::index_sequence_for<A...>{});
  }

 private:
  template <std::size_t... I>
  PyObject* invoke(const Spec& spec, PyObject* const* slots, std::index_sequence<I...>) {
    std::tuple<py::detail::make_caster<A>...> casters;
    std::size_t failed = sizeof...(A);
    ((failed == sizeof...(A) && !std::get<I>(casters).load(slots[I], true) ? (void)(failed = I) : void()), ...);
    if (failed != sizeof...(A)) {
      constexpr Expected expected[] = {expected_of<A>()..., Expected{"", nullptr, 0, 0}};
      return conversion_failed(spec, failed, expected[failed], slots[failed]);
    }
    if constexpr (std::is_void_v<R>) {
      fn_(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...);
      Py_RETURN_NONE;
    } else {
      return py::detail::make_caster<R>::cast(fn_(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...),
                                              py::return_value_policy::move, py::handle())
          .ptr();
    }
  }
  F fn_;
};

template <typename F, typename R, typename Args>
struct body_type;
template <typename F, typename R, typename... A>
struct body_type<F, R, std::tuple<A...>> {
  using type = BodyOf<F, R, A...>;
};

// What makes a declared callable at run time (support/declare.cpp).
py::object make(const Header& header, std::unique_ptr<Body> body, const std::string& module,
                const std::string& qualname, std::string_view doc, Scope scope);

template <const Header& H, typename F>
std::unique_ptr<Body> body_for(F&& f) {
  using Fn = std::decay_t<F>;
  using Tr = traits<Fn>;
  using Args = typename Tr::args;
  static_assert(std::tuple_size_v<Args> == H.count, "the C++ function must take one parameter per declared parameter");
  static_assert(kinds_fit<H, Args>(std::make_index_sequence<std::tuple_size_v<Args>>{}),
                "declared '*args' must be py::args and '**kwargs' py::kwargs, and only those");
  return std::make_unique<typename body_type<Fn, typename Tr::result, Args>::type>(std::forward<F>(f));
}

template <Text T>
inline constexpr Header header = parse(T.view());

// Joins the module to the process's one count of calls in progress and its
// exit (ORVO_MODULE does, as the module loads). The first module to load
// registers the package's exit function (atexit): it begins the exit
// (exit_begins), then waits, five seconds at most, for the calls in progress
// on other threads to return.
void wait_at_exit(py::module_& m);

}  // namespace decl

// Begins the package's exit, unless an exit function of the package's began it
// already: from then on a declared callable of any module called on a thread
// other than this one (the exiting one) raises RuntimeError. An exit function
// of a module's own calls it first.
void exit_begins();

// Lets a declared function run on any thread once the exit has begun: one that
// a library's thread calls back (a future's done-callback) while the program
// exits, and whose body never releases the interpreter lock (it calls no
// Python), so it always returns at once.
void runs_at_exit(py::handle fn);

// A declared callable (a NativeFunction) that is not bound anywhere yet:
// module-level functions defined at run time, methods of classes made per call.
// Its __qualname__ is `qualname` (default: the declared name); a header without
// a name ("(spec, ctx)") takes its name from the last part of `qualname`.
template <decl::Text T, typename F>
py::object function(const std::string& module, F&& f, std::string_view doc = {}, Scope scope = {},
                    const std::string& qualname = {}) {
  constexpr const decl::Header& h = decl::header<T>;
  return decl::make(h, decl::body_for<h>(std::forward<F>(f)), module, qualname.empty() ? std::string(h.name) : qualname,
                    doc, scope);
}

// Defines module.<declared name>.
template <decl::Text T, typename F>
py::object def(py::module_& m, F&& f, std::string_view doc = {}, Scope scope = {}) {
  constexpr const decl::Header& h = decl::header<T>;
  static_assert(!h.name.empty(), "a header without a name needs the name: def<\"(a, b)\">(m, name, fn)");
  py::object fn = decl::make(h, decl::body_for<h>(std::forward<F>(f)), m.attr("__name__").cast<std::string>(),
                             std::string(h.name), doc, scope);
  m.attr(py::str(std::string(h.name))) = fn;
  return fn;
}

// Defines module.<name> for a name known only at run time: def<"(spec, ctx)">(m, name, fn).
template <decl::Text T, typename F>
py::object def(py::module_& m, const std::string& name, F&& f, std::string_view doc = {}, Scope scope = {}) {
  constexpr const decl::Header& h = decl::header<T>;
  static_assert(h.name.empty(), "the header names the function already");
  py::object fn =
      decl::make(h, decl::body_for<h>(std::forward<F>(f)), m.attr("__name__").cast<std::string>(), name, doc, scope);
  m.attr(py::str(name)) = fn;
  return fn;
}

}  // namespace orvo
