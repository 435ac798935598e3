// NativeFunction: a Python callable with a __dict__, written against the C API.
//
// Each extension module links its own copy of this type; nothing depends on
// the type's identity, only on its behaviour (call, bind, pickle, inspect).
#include <Python.h>
#include <structmember.h>

#include "native.hpp"
#include "orvo/support.hpp"

namespace orvo {
namespace {

// A finished object has either impl or spec set, and vectorcall matches it: nf_vectorcall forwards
// to impl, nf_declared_call runs spec. The object owns all three pointers: impl and dict as
// references, spec as a plain C++ object that nf_clear deletes.
struct NativeFunctionObject {
  PyObject_HEAD PyObject* impl;  // the callable we forward to (wrapped functions), or null
  decl::Spec* spec;              // the declared body (declared functions), or null
  PyObject* dict;                // __dict__: __name__, __qualname__, __module__, __doc__, ...
  vectorcallfunc vectorcall;
};

// nargsf is handed on untouched, with its PY_VECTORCALL_ARGUMENTS_OFFSET bit, so the wrapped
// callable may still use the slot in front of args.
PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  // nf_clear nulls impl, so a call made while a cycle is being taken apart ends in an error, not
  // in a null dereference.
  if (f->impl == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function without a body");
    return nullptr;
  }
  return PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
}

PyObject* nf_declared_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (f->spec == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function without a body");
    return nullptr;
  }
  // Spec::call takes a plain count, so the flag bit must go: two positional arguments may arrive
  // as 2 with the top bit set and are passed on as 2.
  return f->spec->call(args, PyVectorcall_NARGS(nargsf), kwnames);
}

// An instance of a heap type owns a reference to its type, so the type is visited as well;
// otherwise the collector could not account for a cycle through it. Py_VISIT returns at once when
// visit gives a non-zero result.
int nf_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->impl);
  Py_VISIT(f->dict);
  if (f->spec != nullptr) return f->spec->traverse(visit, arg);
  return 0;
}

// Runs from the collector and again from nf_dealloc, so it must bear being called twice. Each
// pointer is nulled before what it held is released, because that release can run Python code that
// comes back to this object.
int nf_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_CLEAR(f->impl);
  Py_CLEAR(f->dict);
  // The body's captures and defaults may be part of the cycle being broken.
  delete std::exchange(f->spec, nullptr);
  return 0;
}

// Untracking comes first, so the collector never walks an object that is partly torn down. The
// type is read before the memory is freed and its reference dropped last, as tp_free is still
// reached through it.
void nf_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  nf_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Bind like a Python function: a bound method on instance access.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // Access through the class passes a null obj and gets the function itself, as a new reference.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// Gives a borrowed reference, so callers that return it must take their own. Null means no
// namespace or no such key, and no exception is set for either.
PyObject* nf_dict_item(PyObject* self, const char* key) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (f->dict == nullptr) return nullptr;
  return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject* nf_repr(PyObject* self) {
  // The names are plain __dict__ entries that anyone may rebind; %U reads
  // only a str, anything else would be read as one.
  PyObject* q = nf_dict_item(self, "__qualname__");
  // With __qualname__ rebound to 3 and __name__ still "f", the name shown is f; when neither is a
  // str, only the address is shown.
  if (q == nullptr || !PyUnicode_Check(q)) q = nf_dict_item(self, "__name__");
  if (q == nullptr || !PyUnicode_Check(q)) return PyUnicode_FromFormat("<function at %p>", self);
  return PyUnicode_FromFormat("<function %U at %p>", q, self);
}

// Pickled by reference: the unpickler imports __module__ and walks __qualname__.
PyObject* nf_reduce(PyObject* self, PyObject* /*unused*/) {
  PyObject* q = nf_dict_item(self, "__qualname__");
  if (q == nullptr) {
    PyErr_SetString(PyExc_TypeError, "cannot pickle a native function without __qualname__");
    return nullptr;
  }
  // pickle takes a str returned from __reduce__ as the name of a global. The entry is borrowed
  // from __dict__, so the caller needs a reference of its own.
  Py_INCREF(q);
  return q;
}

// __signature__ defaults to the wrapped callable's; assigning one replaces it.
PyObject* nf_get_signature(PyObject* self, void* /*closure*/) {
  // The __dict__ entry holds an assigned signature as well as one computed by an earlier read, so
  // either is returned without evaluating anything again.
  PyObject* sig = nf_dict_item(self, "__signature__");
  if (sig != nullptr) {
    Py_INCREF(sig);
    return sig;
  }
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  PyObject* result = nullptr;
  if (f->spec != nullptr) {
    try {
      result = f->spec->signature().release().ptr();
    } catch (ThreadEnd&) {
      // Caught ahead of the other handlers so that neither can turn it into a Python error.
      throw;
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    } catch (...) {
      // Works only inside a catch block: it rethrows the current C++ exception to find the Python
      // error to set for it.
      py::detail::try_translate_exceptions();
      return nullptr;
    }
  } else if (f->impl != nullptr) {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (inspect == nullptr) return nullptr;
    result = PyObject_CallMethod(inspect, "signature", "O", f->impl);
    Py_DECREF(inspect);
  } else {
    PyErr_SetString(PyExc_ValueError, "native function without a body has no signature");
  }
  if (result == nullptr) return nullptr;
  // Stored so that the next read finds it above. The dict takes its own reference, which leaves
  // the one in result for the caller.
  if (f->dict != nullptr && PyDict_SetItemString(f->dict, "__signature__", result) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// Shared by the setters of __signature__ and __annotations__. A null value is how Python passes
// `del f.attr`: the entry goes, a missing one is no error, and the next read computes the value
// again.
int nf_set_dict_item(PyObject* self, const char* key, PyObject* value) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (f->dict == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function without a namespace");
    return -1;
  }
  if (value == nullptr) {
    if (PyDict_DelItemString(f->dict, key) < 0) PyErr_Clear();
    return 0;
  }
  return PyDict_SetItemString(f->dict, key, value);
}

int nf_set_signature(PyObject* self, PyObject* value, void* /*closure*/) {
  return nf_set_dict_item(self, "__signature__", value);
}

// __annotations__: what the declaration annotates, until assigned.
PyObject* nf_get_annotations(PyObject* self, void* /*closure*/) {
  PyObject* known = nf_dict_item(self, "__annotations__");
  if (known != nullptr) {
    Py_INCREF(known);
    return known;
  }
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  PyObject* result = nullptr;
  try {
    // A wrapped function has no spec and starts with an empty dict. Whichever dict is made is
    // stored below, so changes a caller makes to it are seen by later reads.
    result = (f->spec != nullptr ? f->spec->annotations() : py::dict()).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  if (nf_set_dict_item(self, "__annotations__", result) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

int nf_set_annotations(PyObject* self, PyObject* value, void* /*closure*/) {
  return nf_set_dict_item(self, "__annotations__", value);
}

// Has no setter in nf_getset, so Python code can read the wrapped callable but not replace it.
PyObject* nf_get_wrapped_impl(PyObject* self, void* /*closure*/) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (f->impl == nullptr) Py_RETURN_NONE;  // declared functions call their C++ body directly
  Py_INCREF(f->impl);
  return f->impl;
}

PyMethodDef nf_methods[] = {
    {"__reduce__", nf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The generic __dict__ accessors find the namespace through the __dictoffset__ member declared in
// nf_members.
PyGetSetDef nf_getset[] = {
    {"__signature__", nf_get_signature, nf_set_signature, nullptr, nullptr},
    {"__annotations__", nf_get_annotations, nf_set_annotations, nullptr, nullptr},
    {"__native_impl__", nf_get_wrapped_impl, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads these two special names to fill the type's dict and vectorcall offsets;
// they must keep pointing at the struct's fields.
PyMemberDef nf_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call sends calls made through tp_call to the object's own vectorcall pointer, so
// both ways of calling run the same code.
PyType_Slot nf_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(nf_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(nf_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(nf_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(nf_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(nf_repr)},
    {Py_tp_methods, nf_methods},
    {Py_tp_getset, nf_getset},
    {Py_tp_members, nf_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
// bound method. That holds only as long as nf_descr_get binds obj as the first argument.
PyType_Spec nf_spec = {
    "orvo_engine_isaacsim.native_function",
    sizeof(NativeFunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,  // made only here, never empty
    nf_slots,
};

// Made once per module, with the GIL held, and kept for the life of the process.
PyTypeObject* nf_type = nullptr;

PyTypeObject* native_function_type() {
  if (nf_type == nullptr) nf_type = reinterpret_cast<PyTypeObject*>(steal(PyType_FromSpec(&nf_spec)).release().ptr());
  return nf_type;
}

// PyObject_GC_New sets up only the object header and leaves the object untracked. The fields are
// nulled here so that nf_dealloc can run on a half-built object; the caller fills them and then
// calls PyObject_GC_Track.
NativeFunctionObject* new_native_function() {
  PyTypeObject* tp = native_function_type();
  auto* f = PyObject_GC_New(NativeFunctionObject, tp);
  if (f == nullptr) throw py::error_already_set();
  f->impl = nullptr;
  f->spec = nullptr;
  f->dict = nullptr;
  f->vectorcall = nf_vectorcall;
  return f;
}

// An empty qualname falls back to name: "f" with "" gives __qualname__ "f".
void set_names(py::dict d, const std::string& module, const std::string& name, const std::string& qualname) {
  d["__name__"] = py::str(name);
  d["__qualname__"] = py::str(qualname.empty() ? name : qualname);
  d["__module__"] = py::str(module);
}

}  // namespace

namespace decl {

// The new object is owned by self before anything can throw. The spec leaves its unique_ptr only
// once the dict exists, so it has one owner at each step, and tracking waits until the fields the
// collector visits are set.
py::object native_function(std::unique_ptr<Spec> spec, const std::string& module, const std::string& name,
                           const std::string& qualname, std::string_view doc) {
  NativeFunctionObject* f = new_native_function();
  py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  f->dict = PyDict_New();
  if (f->dict == nullptr) throw py::error_already_set();
  f->spec = spec.release();
  f->vectorcall = nf_declared_call;
  PyObject_GC_Track(self.ptr());
  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  set_names(d, module, name, qualname);
  d["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(std::string(doc)));
  return self;
}

}  // namespace decl

void runs_at_exit(py::handle fn) {
  // The type is compared before the cast, since the cast of a foreign object would read unrelated
  // memory. A function made by the wrapping overload has no spec and is refused too.
  if (!PyObject_TypeCheck(fn.ptr(), native_function_type()) ||
      reinterpret_cast<NativeFunctionObject*>(fn.ptr())->spec == nullptr)
    type_error("runs_at_exit() needs a declared function");
  reinterpret_cast<NativeFunctionObject*>(fn.ptr())->spec->runs_at_exit = true;
}

py::object native_function(py::object impl, const std::string& module, const std::string& name,
                           const std::string& qualname) {
  if (!impl) type_error("native_function() needs a callable");
  NativeFunctionObject* f = new_native_function();
  py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  // The object takes over the caller's reference here; nf_clear gives it up.
  f->impl = impl.release().ptr();
  f->dict = PyDict_New();
  if (f->dict == nullptr) throw py::error_already_set();
  PyObject_GC_Track(self.ptr());
  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  set_names(d, module, name, qualname);
  // Read once, at creation: a later change to the wrapped callable's __doc__ does not show here.
  d["__doc__"] = getattr_or_none(py::handle(f->impl), "__doc__");
  return self;
}

}  // namespace orvo
