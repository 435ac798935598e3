// Imports, errors, text and class building on top of the C API.
#include "orvo/support.hpp"

namespace orvo {

// ---------------------------------------------------------------------------
// Imports
// ---------------------------------------------------------------------------

py::object import(const char* name) {
  // For a dotted name this gives the submodule itself, not its top package. Null means a Python
  // error is pending, which the throw picks up.
  PyObject* m = PyImport_ImportModule(name);
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object import_from(const char* module, const char* name) {
  // The non-empty fromlist makes the import return the module the dotted path ends in: "os.path"
  // gives os.path, where an empty list would give os. It also lets a package load `name` as a
  // submodule when it has no such attribute yet.
  py::tuple fromlist = py::make_tuple(py::str(name));
  PyObject* m = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
  if (m == nullptr) throw py::error_already_set();
  py::object mod = py::reinterpret_steal<py::object>(m);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // Only a plain absence goes on to the fallbacks; another error, say from a module-level
  // __getattr__, reaches the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  // A submodule that was imported but not bound on its parent.
  std::string full = std::string(module) + "." + name;
  // Reads sys.modules without importing anything. Null can mean absent or failed, so the pending
  // error is checked before the ImportError is built.
  PyObject* sub = PyImport_GetModule(py::str(full).ptr());
  if (sub != nullptr) return py::reinterpret_steal<py::object>(sub);
  if (PyErr_Occurred()) throw py::error_already_set();
  // The host's own message for a failed `from module import name`.
  py::object file = getattr_or_none(mod, "__file__");
  std::string where = file.is_none() ? "unknown location" : str(file);
  std::string msg = "cannot import name " + quoted(std::string_view(name)) + " from " +
                    quoted(std::string_view(module)) + " (" + where + ")";
  // Built as an instance, not a bare message, so that it carries `name` and `path` as the error of
  // an import statement does.
  py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      py::str(msg), py::arg("name") = py::str(module), py::arg("path") = file);
  PyErr_SetObject(PyExc_ImportError, err.ptr());
  throw py::error_already_set();
}

// Tests obj_ again after the import, because another thread may have filled it meanwhile. The
// first value stays, so handles already given out remain valid, and a later one is dropped with
// `value`.
py::handle Cached::fill() const {
  py::object value = import_from(module_, attr_);     // may release the GIL
  if (obj_ == nullptr) obj_ = value.release().ptr();  // kept for the life of the process
  return obj_;
}

// ---------------------------------------------------------------------------
// Errors and text
// ---------------------------------------------------------------------------

void raise(PyObject* exc_type, const std::string& message) {
  // The error has to be set before the throw: error_already_set fetches the pending Python error
  // as it is constructed.
  PyErr_SetObject(exc_type, py::str(message).ptr());
  throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string& message) { raise(exc_type.ptr(), message); }

void raise_from(py::error_already_set& cause, py::handle exc_type, const std::string& message) {
  // Leaves the new error pending with `cause` as its __cause__, so the throw below carries the new
  // error and not the old one.
  py::raise_from(cause, exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise_platform(const char* module, const char* name, const std::string& message) {
  // The class is imported only now. If that fails, the import's own error leaves here and
  // `message` is never raised.
  py::object cls = import_from(module, name);
  raise(cls.ptr(), message);
}

void raise_platform(const char* module, const char* name, const std::string& message, py::error_already_set& cause) {
  py::object cls = import_from(module, name);
  raise_from(cause, cls, message);
}

// ---------------------------------------------------------------------------
// Module globals
// ---------------------------------------------------------------------------

void Globals::bind(const py::module_& m) {
  PyObject* ns = PyModule_GetDict(m.ptr());  // borrowed
  if (ns == nullptr) throw py::error_already_set();
  Py_INCREF(ns);  // never released: copies share it, and it outlives them
  ns_ = ns;
}

// Reads the live module dict on each call, then the builtins, as Python resolves a global name. A
// global rebound after load is therefore seen by the next lookup. bind() has to run first.
py::object Globals::lookup(PyObject* name) const {
  if (ns_ == nullptr) runtime_error("module globals are read before the module is loaded");
  PyObject* value = PyDict_GetItemWithError(ns_, name);  // borrowed
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  // Null without a pending error is a plain miss. Hashing or comparing the key can fail too, and
  // that must not pass for a miss.
  if (PyErr_Occurred()) throw py::error_already_set();
  return detail::builtin_named(name);
}

py::object Globals::operator[](const char* name) const { return lookup(steal(PyUnicode_FromString(name)).ptr()); }
py::object Globals::operator[](Name& name) const { return lookup(name.get()); }

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied; passing the size keeps embedded NUL
  // characters.
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  // Lone surrogates (a file name read with surrogateescape, a "\ud800" from
  // JSON) have no UTF-8 form: written as their escapes, as repr() shows them.
  py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}
namespace {

// The length of an integer the interpreter refuses to write in decimal (one
// of more digits than sys.get_int_max_str_digits() allows): "an integer of
// 5001 digits". Counted exactly, with powers of ten, never by writing it.
std::string digits_text(py::handle value) {
  py::object n = steal(PyNumber_Absolute(value.ptr()));
  // A number of b bits is at least 2**(b-1), so (b-1)*log10(2) estimates the power of ten from
  // below, and the two loops correct it exactly. For 10**5000, b is 16610 and the estimate 4999;
  // 10**5000 still fits and 10**5001 does not, so `below` ends at 5000 and the text says 5001
  // digits.
  const double bits = static_cast<double>(_PyLong_NumBits(n.ptr()));
  long long below = static_cast<long long>((bits - 1.0) * 0.30102999566398120);  // about log10(n)
  auto power = [](long long k) { return steal(PyNumber_Power(py::int_(10).ptr(), py::int_(k).ptr(), Py_None)); };
  auto at_least = [&](long long k) {  // n >= 10**k
    int r = PyObject_RichCompareBool(n.ptr(), power(k).ptr(), Py_GE);
    check(r);
    return r == 1;
  };
  while (below > 0 && !at_least(below)) --below;
  while (at_least(below + 1)) ++below;
  const bool negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1;
  return std::string(negative ? "a negative integer of " : "an integer of ") + std::to_string(below + 1) + " digits";
}

// str() or repr() of `obj` as UTF-8; a plain integer too long for the
// interpreter's decimal conversion comes out as its length in digits.
std::string text_of(py::handle obj, PyObject* (*convert)(PyObject*)) {
  PyObject* text = convert(obj.ptr());
  if (text != nullptr) return utf8(steal(text));
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // Comparing the slots keeps out int subclasses with a str() or repr() of their own, whose
  // ValueError may mean something else and is passed on.
  if (PyLong_Check(obj.ptr()) && type->tp_str == PyLong_Type.tp_str && type->tp_repr == PyLong_Type.tp_repr &&
      PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return digits_text(obj);
  }
  throw py::error_already_set();
}

}  // namespace

std::string quoted(py::handle obj) { return text_of(obj, PyObject_Repr); }
// Goes through a Python str so that quotes and escapes follow repr().
std::string quoted(std::string_view text) { return quoted(py::str(std::string(text))); }
std::string str(py::handle obj) { return text_of(obj, PyObject_Str); }

void set_all(py::module_& m, std::initializer_list<const char*> names) {
  py::list all;
  for (const char* name : names) {
    // Checked while __all__ is built, so the names must be defined on the module before this call;
    // otherwise a wrong one would only show up at a star import.
    if (!orvo::hasattr(m, name))
      attribute_error("module " + quoted(py::str(m.attr("__name__"))) + " has no attribute " +
                      quoted(std::string_view(name)));
    all.append(name);
  }
  m.attr("__all__") = all;
}

bool isinstance(py::handle obj, py::handle cls) {
  // A class may run Python code in __instancecheck__, so -1 (an error) must be told apart from 0
  // (no instance).
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::handle tensor_type() {
  static Cached type("torch", "Tensor");
  return type.get();
}

bool is_tensor(py::handle obj) { return orvo::isinstance(obj, tensor_type()); }

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

ClassRef::Slot::~Slot() {
  // A slot can outlive the interpreter, for example in a static. Its reference is then left alone,
  // since no Python object may be touched after finalization.
  if (weak != nullptr && Py_IsInitialized()) Py_DECREF(weak);
}

py::object ClassRef::get() const {
  if (slot_->weak == nullptr) runtime_error("class is used before it was built");
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* cls = nullptr;
  // Unlike PyWeakref_GetObject below, this hands over a new reference, hence steal here and borrow
  // there.
  if (PyWeakref_GetRef(slot_->weak, &cls) < 0) throw py::error_already_set();
  return cls != nullptr ? steal(cls) : py::none();  // None once the class is gone, as the weak reference reads
#else
  PyObject* cls = PyWeakref_GetObject(slot_->weak);  // borrowed; None once the class is gone
  if (cls == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(cls);
#endif
}

py::object ClassRef::super(py::handle self) const {
  static Name n_super("super");
  // Names the built class, not type(self): for an instance of a subclass, type(self) would find
  // this class's own method again and recurse without end.
  return call(builtin(n_super), get(), self);
}

ClassBuilder::ClassBuilder(std::string module, std::string qualname, std::vector<py::object> bases,
                           py::object metaclass)
    : module_(std::move(module)), qualname_(std::move(qualname)), metaclass_(std::move(metaclass)) {
  bases_ = py::tuple(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) bases_[i] = bases[i];
}

py::object ClassBuilder::make_property(py::object getter, py::object setter, std::string_view doc) {
  // With None as doc, property takes the getter's docstring. A setter of None makes the property
  // read-only.
  return builtin("property")(getter, setter, py::none(),
                             doc.empty() ? py::object(py::none()) : py::str(std::string(doc)));
}

py::object present_as(py::object made, py::handle original) {
  made.attr("__name__") = original.attr("__name__");
  made.attr("__qualname__") = original.attr("__qualname__");
  return made;
}

ClassBuilder& ClassBuilder::abstract(const char* name) {
  // The method must already be in the namespace, or this lookup fails. The mark takes effect only
  // under a metaclass that reads it, such as ABCMeta.
  py::object fn = ns_[name];
  fn.attr("__isabstractmethod__") = true;
  return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* field, py::object type) {
  annotations_[field] = std::move(type);
  return *this;
}

ClassBuilder& ClassBuilder::snapshot_roles(std::initializer_list<std::pair<const char*, SnapshotRole>> roles) {
  py::dict declared;
  for (const auto& [name, role] : roles) {
    declared[name] = role == SnapshotRole::log ? "log" : role == SnapshotRole::lazy ? "lazy" : "cache";
  }
  ns_["snapshot_roles"] = declared;
  return *this;
}

py::object ClassBuilder::build() {
  std::string name = qualname_.substr(qualname_.rfind('.') == std::string::npos ? 0 : qualname_.rfind('.') + 1);
  // Normally the name is what follows the last dot: "f.<locals>.Cls" gives "Cls". A '>' after that
  // dot may mean the dot lies within brackets: "Box<a.B>" would be cut to "B>", so the qualified
  // name is kept whole.
  auto lt = qualname_.rfind('>');  // "f.<locals>.Cls"
  if (lt != std::string::npos && lt > qualname_.rfind('.')) name = qualname_;
  // Without this entry, type() would take __module__ from the globals of whichever Python frame is
  // running.
  ns_["__module__"] = py::str(module_);
  ns_["__qualname__"] = py::str(qualname_);
  if (!annotations_.empty()) ns_["__annotations__"] = annotations_;
  py::object meta = metaclass_;
  if (meta.is_none()) {
    // The most derived metaclass of the bases, as the class statement picks it.
    meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (auto base : bases_) {
      py::object bt = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
      // Moves only towards a more derived metaclass: bases of type, ABCMeta and type end with
      // ABCMeta. Of two unrelated ones the first stays, and type.__new__ then reports the
      // conflict.
      if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(bt.ptr()), reinterpret_cast<PyTypeObject*>(meta.ptr())))
        meta = bt;
    }
  }
  // Creating the class already runs the bases' __init_subclass__, at which point ref_ does not yet
  // refer to the new class. type copies the namespace, so later changes to ns_ do not reach this
  // class.
  py::object cls = meta(py::str(name), bases_, ns_);
  // Weak, so that a method capturing a ClassRef does not keep its own class alive. Copies share
  // the slot, so those captured before build() find the class as well.
  PyObject* weak = PyWeakref_NewRef(cls.ptr(), nullptr);
  if (weak == nullptr) throw py::error_already_set();
  Py_XDECREF(std::exchange(ref_.slot_->weak, weak));  // a second build() refers to the newer class
  return cls;
}

}  // namespace orvo
