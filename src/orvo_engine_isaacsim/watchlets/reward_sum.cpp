// RewardSumMonitorTerm: the mean reward of the latest step, per reward group
// when the reward manager keeps groups.
#include "watchlets.hpp"

namespace orvo::watchlets::reward_sum {
namespace {

Name n_payoffdesk("payoffdesk"), n_reward_buf("_reward_buf");

py::object reward_buffer(py::handle env) { return get(get(env, n_payoffdesk), n_reward_buf); }

void construct(const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  set(self, n_reward_buf, reward_buffer(env));
}

py::dict get_log(py::object self, py::object is_episode) {
  py::dict log;
  if (truthy(is_episode)) return log;
  // Read from the reward manager itself: a snapshot restore rebinds the
  // term's own attribute to a copy the manager no longer writes.
  py::object buffer = reward_buffer(get(self, n_env));
  if (!PyDict_Check(buffer.ptr())) {
    log["rewards"] = call_method(buffer, n_mean);
    return log;
  }
  for (py::handle pair : buffer.attr("items")()) {
    auto [group, rewards] = unpack<2>(pair);
    log[group] = call_method(rewards, n_mean);
  }
  return log;
}

}  // namespace

py::object make_term() {
  ClassBuilder b(module_name(), "RewardSumMonitorTerm", {monitor_term_base()});
  ClassRef cls = b.ref();
  b.doc("Mean reward of the latest step over all environments, one value per reward group.");
  b.method<"__init__(self, cfg, env)">(
      [cls](py::object self, py::object cfg, py::object env) { construct(cls, self, cfg, env); },
      "Take the reward manager's reward buffer.");
  b.method<"get_log(self, is_episode=False)">(
      &get_log, "The mean reward per group (or under \"rewards\"); nothing for the episode log.");
  return b.build();
}

}  // namespace orvo::watchlets::reward_sum
