// compute: one reward per group and environment, every environment step.
//
// Runs on every step, so it talks to Python through the C API: cached names,
// one argument tuple per step, in-place tensor operators. Weight, function
// and parameters are read from the term configurations on every call, so a
// caller's change to a configuration takes effect on the next step.
#include <string>
#include <vector>

#include "payoffdesk.hpp"

namespace orvo::payoffdesk {
namespace {

Lazy zero_float([] { return py::object(py::float_(0.0)); });

bool is_zero_weight(py::handle weight) {
  if (PyFloat_CheckExact(weight.ptr())) return PyFloat_AS_DOUBLE(weight.ptr()) == 0.0;
  return equal(weight, py::int_(0));
}

// func(env, **params)
py::object call_term(PyObject* func, PyObject* env_args, PyObject* params) {
  if (PyDict_Check(params)) return steal(PyObject_Call(func, env_args, params));
  if (params == Py_None || !hasattr(params, "keys")) {
    // Worded as the host words func(env, **params): "module.qualname()", or
    // str(func) for a callable without a qualified name.
    py::object qualname = getattr_or_none(func, "__qualname__");
    std::string shown;
    if (qualname.is_none()) {
      shown = str(func);
    } else {
      py::object module = getattr_or_none(func, "__module__");
      bool builtin = module.is_none() || text_is(module, "builtins");
      shown = (builtin ? "" : str(module) + ".") + str(qualname) + "()";
    }
    type_error(shown + " argument after ** must be a mapping, not " + Py_TYPE(params)->tp_name);
  }
  return steal(PyObject_Call(func, env_args, dict_of(params).ptr()));
}

struct Group {
  py::object name;
  py::object cfgs;
  bool prod;
};

// The combine method of a group: "sum" when none is recorded.
bool combines_by_product(py::handle methods, py::handle group) {
  static Name n_get("get");
  py::object method;
  if (PyDict_CheckExact(methods.ptr())) {
    PyObject* value = PyDict_GetItemWithError(methods.ptr(), group.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (value == nullptr) return false;
    method = py::reinterpret_borrow<py::object>(value);
  } else {
    method = call_method(methods, n_get, group);
    if (method.is_none()) return false;
  }
  if (text_is(method, "sum")) return false;
  if (text_is(method, "prod")) return true;
  value_error("Invalid term combine method: " + str(method));
}

py::object compute(py::object self, py::object dt_obj) {
  static Name n_fill_("fill_"), n_weight("weight"), n_func("func"), n_params("params");
  PyObject* dt = dt_obj.ptr();
  py::object group_names = get(self, n_group_term_names);
  py::object group_cfgs = get(self, n_group_term_cfgs);
  py::object methods = get(self, n_group_term_combine_methods);
  py::object reward_buf = get(self, n_reward_buf);
  py::object termwise = get(self, n_termwise_reward_buf);
  py::object episode_sums = get(self, n_episode_sums);
  py::object env = get(self, n_env);
  py::object env_args = steal(PyTuple_Pack(1, env.ptr()));

  // Pass 1: every group reward restarts (0 for a sum, dt for a product)
  // before any term runs.
  std::vector<Group> groups;
  for (py::handle group : group_cfgs) {
    bool prod = combines_by_product(methods, group);
    call_method(item(reward_buf, group), n_fill_, prod ? py::handle(dt) : zero_float.get());
    groups.push_back({py::reinterpret_borrow<py::object>(group), item(group_cfgs, group), prod});
  }

  // Pass 2: accumulate the terms of non-zero weight, group by group.
  for (const Group& g : groups) {
    py::object term_names = item(group_names, g.name);
    py::object buf = item(reward_buf, g.name);
    py::object terms_buf = item(termwise, g.name);
    py::object cfg_seq = steal(PySequence_Fast(g.cfgs.ptr(), "group term configurations must be a sequence"));
    py::object name_seq = steal(PySequence_Fast(term_names.ptr(), "group term names must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cfg_seq.ptr()) && i < PySequence_Fast_GET_SIZE(name_seq.ptr());
         ++i) {
      py::object cfg = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(cfg_seq.ptr(), i));
      py::object term = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(name_seq.ptr(), i));
      py::object weight = get(cfg, n_weight);
      if (is_zero_weight(weight)) continue;
      py::object func = get(cfg, n_func);
      py::object params = get(cfg, n_params);
      py::object raw = call_term(func.ptr(), env_args.ptr(), params.ptr());
      py::object value = raw * weight;
      py::object scaled = value * py::handle(dt);
      if (g.prod) {
        buf *= value;
      } else {
        buf += scaled;
      }
      set_item(terms_buf, term, value);
      py::object sum = item(episode_sums, joined_key(g.name, term));
      sum += scaled;
    }
  }
  return reward_buf;
}

}  // namespace

void add_compute(ClassBuilder& b) {
  b.method<"compute(self, dt: float) -> dict[str, torch.Tensor]">(
      &compute, "Compute every group's reward for a step of `dt` seconds; returns the group-to-tensor mapping.");
}

}  // namespace orvo::payoffdesk
