// NativeFunction: a Python callable with a __dict__, written against the C API.
//
// Each extension module links its own copy of this type; nothing depends on
// the type's identity, only on its behaviour (call, bind, pickle, inspect).
#include <structmember.h>

#include "orvo/support.hpp"

namespace orvo {
namespace {

struct NativeFunctionObject {
  PyObject_HEAD
  PyObject* impl;  // the callable we forward to
  PyObject* dict;  // __dict__: __name__, __qualname__, __module__, __doc__, ...
  vectorcallfunc vectorcall;
};

PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  return PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
}

int nf_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->impl);
  Py_VISIT(f->dict);
  return 0;
}

int nf_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_CLEAR(f->impl);
  Py_CLEAR(f->dict);
  return 0;
}

void nf_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  nf_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Bind like a Python function: a bound method on instance access.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* nf_dict_item(PyObject* self, const char* key) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (f->dict == nullptr) return nullptr;
  return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject* nf_repr(PyObject* self) {
  // The names are plain __dict__ entries that anyone may rebind; %U reads
  // only a str, anything else would be read as one.
  PyObject* q = nf_dict_item(self, "__qualname__");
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
  Py_INCREF(q);
  return q;
}

// __signature__ defaults to the wrapped callable's; assigning one replaces it.
PyObject* nf_get_signature(PyObject* self, void* /*closure*/) {
  PyObject* sig = nf_dict_item(self, "__signature__");
  if (sig != nullptr) {
    Py_INCREF(sig);
    return sig;
  }
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  PyObject* inspect = PyImport_ImportModule("inspect");
  if (inspect == nullptr) return nullptr;
  PyObject* result = PyObject_CallMethod(inspect, "signature", "O", f->impl);
  Py_DECREF(inspect);
  if (result == nullptr) return nullptr;
  if (f->dict != nullptr && PyDict_SetItemString(f->dict, "__signature__", result) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

int nf_set_signature(PyObject* self, PyObject* value, void* /*closure*/) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (value == nullptr) {
    if (PyDict_DelItemString(f->dict, "__signature__") < 0) PyErr_Clear();
    return 0;
  }
  return PyDict_SetItemString(f->dict, "__signature__", value);
}

PyObject* nf_get_wrapped_impl(PyObject* self, void* /*closure*/) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_INCREF(f->impl);
  return f->impl;
}

PyMethodDef nf_methods[] = {
    {"__reduce__", nf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef nf_getset[] = {
    {"__signature__", nf_get_signature, nf_set_signature, nullptr, nullptr},
    {"__native_impl__", nf_get_wrapped_impl, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef nf_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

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

PyType_Spec nf_spec = {
    "orvo_engine_isaacsim.native_function",
    sizeof(NativeFunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    nf_slots,
};

PyTypeObject* native_function_type() {
  // Made once per module and kept for the life of the process.
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&nf_spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

py::object native_function(py::object impl, const std::string& module, const std::string& name,
                           const std::string& qualname) {
  PyTypeObject* tp = native_function_type();
  auto* f = PyObject_GC_New(NativeFunctionObject, tp);
  if (f == nullptr) throw py::error_already_set();
  f->impl = impl.release().ptr();
  f->dict = PyDict_New();
  f->vectorcall = nf_vectorcall;
  py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  if (f->dict == nullptr) throw py::error_already_set();
  PyObject_GC_Track(self.ptr());
  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  d["__name__"] = py::str(name);
  d["__qualname__"] = py::str(qualname.empty() ? name : qualname);
  d["__module__"] = py::str(module);
  // The wrapped function's docstring starts with its signature header; the
  // signature is served by __signature__, so __doc__ keeps only the text.
  py::object doc = getattr_or_none(py::handle(f->impl), "__doc__");
  if (py::isinstance<py::str>(doc)) {
    std::string text = doc.cast<std::string>();
    auto pos = text.find("\n--\n\n");
    if (pos != std::string::npos) text = text.substr(pos + 5);
    doc = text.empty() ? py::object(py::none()) : py::object(py::str(text));
  }
  d["__doc__"] = doc;
  return self;
}

}  // namespace orvo
