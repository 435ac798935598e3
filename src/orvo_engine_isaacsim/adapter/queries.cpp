// What engine "isaacsim" offers and requires: thin delegations to the term
// registry, the scene-asset functions and the framework, plus the merge of a
// task's engine profile. None of them needs the simulator.
#include "adapter.hpp"

namespace orvo::adapter {

void add_queries(ClassBuilder& b) {
  // Asked afresh on every call: registrations may still change the set.
  b.method<"capabilities(self)">([](py::object) { return globals["TERMS"].attr("capabilities")(); },
                                 "The capability set of the backend's term registry.");

  b.method<"robot_spec(self, asset_id)">(
      [](py::object, py::object asset_id) {
        return import_from("orvo_engine_isaacsim.assets", "robot_spec")(asset_id);
      },
      "The portable robot specification of a robot asset for this engine.");

  b.method<"asset_conformance(self, asset_id)">(
      [](py::object, py::object asset_id) {
        return import_from("orvo_engine_isaacsim.assets", "asset_conformance")(asset_id);
      },
      "The conformance report of a robot asset for this engine.");

  b.method<"actuator_requirements(self, spec)">(
      [](py::object, py::object spec) {
        return import_from("orvo_engine.actuators", "task_actuator_requirements")(spec, globals["TERMS"]);
      },
      "The actuator requirements of a task against the term registry.");

  b.method<"rigid_object_conformance(self, ref)">(
      [](py::object, py::object ref) {
        return import_from("orvo_engine_isaacsim.propkit", "rigid_object_conformance")(ref);
      },
      "The conformance report of a rigid object for this engine.");

  b.method<"profile(self, spec)">(
      [](py::object self, py::object spec) {
        // One level deep: the defaults are never changed, nested values are
        // shared, and a nested value of the task replaces the default whole.
        // dict(defaults): a new mapping also when the defaults already are a dict.
        py::dict merged = dict_of(globals["PROFILE_DEFAULTS"]);
        py::object entry = spec.attr("sim").attr("profiles").attr("get")(self.attr("name"), py::dict());
        merged.attr("update")(entry);
        return merged;
      },
      "The task's engine profile: the profile defaults updated by the task's own.");
}

void add_contract_report(ClassBuilder& b) {
  b.method<"contract_report(self, spec)">(
      [](py::object self, py::object spec) {
        run_validation(spec);
        return globals["contract_report"](spec, py::arg("engine") = self.attr("name"),
                                          py::arg("registry") = globals["TERMS"],
                                          py::arg("capabilities") = self.attr("capabilities")());
      },
      "Check the task against this engine's rules, then return the framework's contract report.");
}

}  // namespace orvo::adapter
