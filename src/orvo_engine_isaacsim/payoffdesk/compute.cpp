// compute: one reward per group and environment, every environment step.
//
// Runs on every step, so it talks to Python through the C API: interned
// names, one argument tuple per call, in-place tensor operators. Weight,
// function and parameters are read from the term configurations on every
// call, so a caller's change to a configuration takes effect on the next step.
#include <string>
#include <vector>

#include "payoffdesk.hpp"

namespace orvo::payoffdesk {
namespace {

PyObject* zero_float() {
  static PyObject* z = PyFloat_FromDouble(0.0);  // never released
  return z;
}

PyObject* zero_int() {
  static PyObject* z = PyLong_FromLong(0);  // never released
  return z;
}

bool is_zero_weight(PyObject* weight) {
  if (PyFloat_CheckExact(weight)) return PyFloat_AS_DOUBLE(weight) == 0.0;
  int r = PyObject_RichCompareBool(weight, zero_int(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// func(env, **params)
py::object call_term(PyObject* func, PyObject* env_args, PyObject* params) {
  if (PyDict_Check(params)) return steal(PyObject_Call(func, env_args, params));
  if (params == Py_None || !hasattr(params, "keys")) {
    // Worded as the host words func(env, **params): "module.qualname()", or
    // str(func) for a callable without a qualified name.
    py::object qualname = getattr_or(func, "__qualname__", py::none());
    std::string shown;
    if (qualname.is_none()) {
      shown = str(func);
    } else {
      py::object module = getattr_or(func, "__module__", py::none());
      bool builtin = module.is_none() || (PyUnicode_Check(module.ptr()) && str(module) == "builtins");
      shown = (builtin ? "" : str(module) + ".") + str(qualname) + "()";
    }
    type_error(shown + " argument after ** must be a mapping, not " + Py_TYPE(params)->tp_name);
  }
  py::object kwargs = steal(PyDict_New());
  if (PyDict_Merge(kwargs.ptr(), params, 1) < 0) throw py::error_already_set();
  return steal(PyObject_Call(func, env_args, kwargs.ptr()));
}

// mapping[key] for our own dicts, any mapping otherwise.
py::object item(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return steal(PyObject_GetItem(mapping, key));
}

void in_place(binaryfunc op, PyObject* target, PyObject* operand) { steal(op(target, operand)); }

struct Group {
  py::object name;
  py::object cfgs;
  bool prod;
};

// The combine method of a group: "sum" when none is recorded.
bool combines_by_product(PyObject* methods, PyObject* group) {
  Names& n = names();
  py::object method;
  if (PyDict_CheckExact(methods)) {
    PyObject* value = PyDict_GetItemWithError(methods, group);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (value == nullptr) return false;
    method = py::reinterpret_borrow<py::object>(value);
  } else {
    method = py::reinterpret_borrow<py::object>(methods).attr("get")(py::handle(group));
    if (method.is_none()) return false;
  }
  if (PyUnicode_Check(method.ptr())) {
    if (PyUnicode_Compare(method.ptr(), n.sum) == 0) return false;
    if (PyUnicode_Compare(method.ptr(), n.prod) == 0) return true;
  }
  value_error("Invalid term combine method: " + str(method));
}

py::object compute(py::object self, py::object dt_obj) {
  Names& n = names();
  PyObject* dt = dt_obj.ptr();
  py::object group_names = get(self, n.group_term_names);
  py::object group_cfgs = get(self, n.group_term_cfgs);
  py::object methods = get(self, n.group_term_combine_methods);
  py::object reward_buf = get(self, n.reward_buf);
  py::object termwise = get(self, n.termwise_reward_buf);
  py::object episode_sums = get(self, n.episode_sums);
  py::object env = get(self, n.env);
  py::object env_args = steal(PyTuple_Pack(1, env.ptr()));

  // Pass 1: every group reward restarts (0 for a sum, dt for a product)
  // before any term runs.
  std::vector<Group> groups;
  for (py::handle group : group_cfgs) {
    bool prod = combines_by_product(methods.ptr(), group.ptr());
    py::object buf = item(reward_buf.ptr(), group.ptr());
    steal(PyObject_CallMethodOneArg(buf.ptr(), n.fill_, prod ? dt : zero_float()));
    groups.push_back({py::reinterpret_borrow<py::object>(group), item(group_cfgs.ptr(), group.ptr()), prod});
  }

  // Pass 2: accumulate the terms of non-zero weight, group by group.
  for (const Group& g : groups) {
    py::object term_names = item(group_names.ptr(), g.name.ptr());
    py::object buf = item(reward_buf.ptr(), g.name.ptr());
    py::object terms_buf = item(termwise.ptr(), g.name.ptr());
    py::object cfg_seq = steal(PySequence_Fast(g.cfgs.ptr(), "group term configurations must be a sequence"));
    py::object name_seq = steal(PySequence_Fast(term_names.ptr(), "group term names must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cfg_seq.ptr()) && i < PySequence_Fast_GET_SIZE(name_seq.ptr());
         ++i) {
      py::object cfg = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(cfg_seq.ptr(), i));
      py::object term = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(name_seq.ptr(), i));
      py::object weight = get(cfg, n.weight);
      if (is_zero_weight(weight.ptr())) continue;
      py::object func = get(cfg, n.func);
      py::object params = get(cfg, n.params);
      py::object raw = call_term(func.ptr(), env_args.ptr(), params.ptr());
      py::object value = steal(PyNumber_Multiply(raw.ptr(), weight.ptr()));
      py::object scaled = steal(PyNumber_Multiply(value.ptr(), dt));
      if (g.prod) {
        in_place(PyNumber_InPlaceMultiply, buf.ptr(), value.ptr());
      } else {
        in_place(PyNumber_InPlaceAdd, buf.ptr(), scaled.ptr());
      }
      if (PyObject_SetItem(terms_buf.ptr(), term.ptr(), value.ptr()) < 0) throw py::error_already_set();
      py::object sum = item(episode_sums.ptr(), joined_key(g.name, term).ptr());
      in_place(PyNumber_InPlaceAdd, sum.ptr(), scaled.ptr());
    }
  }
  return reward_buf;
}

}  // namespace

void add_compute(ClassBuilder& b) {
  b.method<"compute(self, dt)">(
      &compute, "Compute every group's reward for a step of `dt` seconds; returns the group-to-tensor mapping.");
}

}  // namespace orvo::payoffdesk
