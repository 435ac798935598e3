"""The main job: load the isaacsim backend through the framework's plugin registries.

Grows into the end-to-end run (compile a small portable task, create and step
its environments) as the compile pipeline lands.
"""
import orvo_engine
from orvo_engine.actuators import ACTUATOR_MODELS

from orvo_engine_isaacsim import jointdock, plugin


def main() -> None:
    plugin.register()
    jointdock.register(ACTUATOR_MODELS)
    print("Registered by the isaacsim plugins:")
    for call in orvo_engine.registration_calls():
        print(f"  {call.operation}{call.args} {call.kwargs or ''}".rstrip())
    for model_id, model in ACTUATOR_MODELS.models.items():
        print(f"  actuator model {model_id}: {sorted(model.capabilities)}")


if __name__ == "__main__":
    main()
