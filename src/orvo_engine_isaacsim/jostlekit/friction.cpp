// Friction randomisation: the engine profile's "friction_dr" block merged with
// the term's own parameters, which may name only what this engine honours.
#include "jostlekit.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orvo::jostlekit {
namespace {

constexpr const char* kFrictionKeys[] = {"static_friction_range", "dynamic_friction_range", "restitution_range",
                                         "num_buckets", "make_consistent"};

// "['a', 'b']": the keys' texts in single quotes, in ascending character-code
// order of those texts (so keys of mixed types still sort, and the error that
// names them comes out).
std::string list_text(py::handle keys) {
  std::vector<std::string> texts;
  for (auto key : keys) texts.push_back(str(key));
  std::sort(texts.begin(), texts.end());  // UTF-8 bytes sort as code points
  std::string text = "[";
  for (size_t i = 0; i < texts.size(); ++i) text += (i ? ", '" : "'") + texts[i] + "'";
  return text + "]";
}

// {**block}: a copy of a mapping; anything else is refused like the host refuses it.
py::dict copy_block(py::handle block) {
  if (!orvo::hasattr(block, "keys"))
    type_error("'" + std::string(Py_TYPE(block.ptr())->tp_name) + "' object is not a mapping");
  return dict_of(block);
}

}  // namespace

void def_friction(py::module_& m) {
  Globals ns(m);
  py::set keys;
  for (const char* key : kFrictionKeys) keys.add(key);
  py::object honoured = steal(PyFrozenSet_New(keys.ptr()));
  m.attr("ISAAC_FRICTION_KEYS") = honoured;

  def<"merge_friction_params(profile, params)">(
      m,
      [honoured](py::object profile, py::object params) {
        py::list offending;
        for (auto key : params) {
          if (!contains(honoured, key)) offending.append(key);
        }
        if (!offending.empty()) {
          value_error("isaacsim randomize_friction does not honor " + list_text(offending) + ". It honors " +
                      list_text(honoured) +
                      ". Isaac-only keys belong in params; mjlab-only keys belong in engine_params['mjlab'].");
        }
        py::dict merged = dict_of(profile);
        if (PyDict_Update(merged.ptr(), params.ptr()) < 0) throw py::error_already_set();
        return merged;
      },
      "The profile's friction block with the term's parameters over it, as a new mapping; the term may name only "
      "ISAAC_FRICTION_KEYS.");

  def<"_randomize_friction(spec, ctx)">(
      m,
      [ns](py::object spec, py::object ctx) {
        py::object func = import_from("isaaclab.envs.mdp", "randomize_rigid_body_material");
        py::object block = ctx.attr("profile").attr("get")("friction_dr", py::dict());
        py::dict profile = copy_block(block);
        py::object term_params = ctx.attr("params")(spec);
        py::object merged = ns["merge_friction_params"](profile, term_params);
        py::dict params;
        params["asset_cfg"] = ctx.attr("entity")(spec.attr("target"));
        // A profile entry named "asset_cfg" would replace the selector, as the
        // merged parameters go in after it.
        for (auto item : merged.attr("items")()) {
          auto [key, value] = unpack<2>(item);
          params[key] = value;
        }
        return ns["_event"](spec, func, params);
      },
      "Builder of the event \"randomize_friction\".");
}

}  // namespace orvo::jostlekit
