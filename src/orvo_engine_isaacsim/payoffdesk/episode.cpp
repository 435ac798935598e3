// reset: the episode reward log of the environments being reset, then their
// episode sums go back to zero and the class-based terms are reset.
#include "orvo/torch.hpp"
#include "payoffdesk.hpp"

namespace orvo::payoffdesk {
namespace {

py::dict reset(py::object self, py::object env_ids) {
  // Indexing uses one checked index tensor; the class-based terms get the same
  // checked ids, or the plain ascending sequence for every environment.
  py::object num_envs = self.attr("num_envs");
  py::object term_ids = checked_env_ids(env_ids, self.attr("device"), num_envs);
  py::object rows = term_ids.is_none() ? env_index(term_ids, self.attr("device"), num_envs) : term_ids;
  if (term_ids.is_none()) term_ids = py::list(builtin("range")(num_envs));

  py::dict log;
  py::object episode_sums = get(self, n_episode_sums);
  if (py::len(episode_sums) > 0) {
    py::object env = get(self, n_env);
    py::object lengths = env.attr("episode_length_buf")[rows];
    // An empty selection has no mean: nothing to log, nothing to zero.
    if (lengths.attr("numel")().cast<long long>() > 0) {
      py::object max_episode_length_s = env.attr("max_episode_length_s");
      // A reset before the first step has length 0: count it as one step.
      py::object steps = lengths.attr("clamp")(py::arg("min") = 1);
      for (py::handle entry : episode_sums.attr("items")()) {
        auto [key, sums] = unpack<2>(entry);
        std::string prefix = "Episode_Reward/" + str(key);
        py::object selected = sums[rows];
        py::object m = torch_mean(selected);
        log[py::str(prefix + "/max_episode_len_s")] = m / max_episode_length_s;
        log[py::str(prefix + "/sum")] = m;
        log[py::str(prefix + "/timestep")] = torch_mean(selected / steps);
        sums[rows] = 0.0;
      }
    }
  }

  for (py::handle group : get(self, n_group_class_term_cfgs).attr("values")()) {
    for (py::handle cfg : group) cfg.attr("func").attr("reset")(py::arg("env_ids") = term_ids);
  }
  return log;
}

}  // namespace

void add_episode(ClassBuilder& b) {
  b.method<
      "reset(self, env_ids: collections.abc.Sequence[int] | torch.Tensor | None = None) "
      "-> dict[str, torch.Tensor]">(
      &reset, "Log and clear the episode sums of `env_ids` (all when None) and reset the class-based terms.");
}

}  // namespace orvo::payoffdesk
