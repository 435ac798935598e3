// The multi-group reward manager: every reward group of a task is a reward
// channel of its own, combined by "sum" or "prod", with per-term episode sums.
#pragma once

#include "orvo/support.hpp"

namespace orvo::payoffdesk {

inline constexpr const char* kModule = "orvo_engine_isaacsim.payoffdesk";

// Platform classes taken when the module loads (after the simulator booted),
// kept for the life of the process.
struct Classes {
  PyObject* reward_manager = nullptr;
  PyObject* reward_term_cfg = nullptr;
  PyObject* manager_term_base = nullptr;
};
Classes& classes();

// Attribute names, interned once. The four group mappings are private to the
// class, so they live under their mangled names.
struct Names {
  PyObject* group_term_names;
  PyObject* group_term_cfgs;
  PyObject* group_class_term_cfgs;
  PyObject* group_term_combine_methods;
  PyObject* episode_sums;
  PyObject* reward_buf;
  PyObject* termwise_reward_buf;
  PyObject* env;
  PyObject* weight;
  PyObject* func;
  PyObject* params;
  PyObject* fill_;
  PyObject* underscore;
  PyObject* sum;
  PyObject* prod;
};
Names& names();

py::object steal(PyObject* obj);
py::object get(py::handle obj, PyObject* name);  // getattr with an interned name

// Entries of a group configuration: a dict's items, otherwise the instance
// attributes of the object, in insertion order.
py::list config_entries(py::handle cfg);

// The episode-sum key of a term: group name, "_", term name.
py::object joined_key(py::handle group, py::handle term);

// Class members, grouped by concern.
void add_construction(ClassBuilder& b);  // __init__, active_terms, num_rewards
void add_compute(ClassBuilder& b);       // compute
void add_episode(ClassBuilder& b);       // reset
void add_lookup(ClassBuilder& b);        // get_term_cfg, __str__, get_active_iterable_terms
void add_prepare(ClassBuilder& b);       // _prepare_terms

}  // namespace orvo::payoffdesk
