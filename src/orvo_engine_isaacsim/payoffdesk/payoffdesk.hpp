// The multi-group reward manager: every reward group of a task is a reward
// channel of its own, combined by "sum" or "prod", with per-term episode sums.
#pragma once

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"

namespace orvo::payoffdesk {

// Platform classes, taken when the module loads (after the simulator booted).
inline Cached reward_manager("isaaclab.managers", "RewardManager");
inline Cached reward_term_cfg("isaaclab.managers", "RewardTermCfg");
inline Cached manager_term_base("isaaclab.managers", "ManagerTermBase");

// Attribute names. The four group mappings are private to the class, so
// they live under their mangled names.
inline Name n_group_term_names("_MultiPayoffdesk__group_term_names");
inline Name n_group_term_cfgs("_MultiPayoffdesk__group_term_cfgs");
inline Name n_group_class_term_cfgs("_MultiPayoffdesk__group_class_term_cfgs");
inline Name n_group_term_combine_methods("_MultiPayoffdesk__group_term_combine_methods");
inline Name n_episode_sums("_episode_sums");
inline Name n_reward_buf("_reward_buf");
inline Name n_termwise_reward_buf("_termwise_reward_buf");
inline Name n_env("_env");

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
