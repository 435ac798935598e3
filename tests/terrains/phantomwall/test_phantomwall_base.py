"""The obstacle interface: the configuration base and the abstract obstacle."""
from __future__ import annotations

import inspect

import pytest

from isaaclab.utils import MISSING

from orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base import PhantomwallBase, PhantomwallCfg

OPERATIONS = {
    "generate": ("mesh",),
    "disable_visualizer": (),
    "visualize": (),
    "get_points_penetration_offset": ("points",),
}


def obstacle_class(omit: str | None = None):
    namespace = {name: (lambda self, *args, **kwargs: "derived") for name in OPERATIONS if name != omit}
    return type("Obstacle", (PhantomwallBase,), namespace)


def test_cfg_fields_are_required_and_in_order():
    cfg = PhantomwallCfg()
    assert list(PhantomwallCfg.__dataclass_fields__) == ["class_type", "visualizer"]
    assert cfg.class_type is MISSING and cfg.visualizer is MISSING


def test_constructor_keeps_the_very_configuration():
    cfg = PhantomwallCfg()
    obstacle = obstacle_class()(cfg)
    assert obstacle.cfg is cfg
    cfg.class_type = int
    assert obstacle.cfg.class_type is int
    assert obstacle_class()(cfg=cfg).cfg is cfg


@pytest.mark.parametrize("omit", [None, *OPERATIONS])
def test_only_a_class_overriding_all_four_operations_is_constructible(omit):
    cls = obstacle_class(omit)
    if omit is None:
        cls(PhantomwallCfg())
    else:
        with pytest.raises(TypeError, match=omit):
            cls(PhantomwallCfg())
    with pytest.raises(TypeError):
        PhantomwallBase(PhantomwallCfg())


@pytest.mark.parametrize("name, args", OPERATIONS.items())
def test_base_operations_raise_not_implemented(name, args):
    obstacle = obstacle_class()(PhantomwallCfg())
    with pytest.raises(NotImplementedError) as excinfo:
        getattr(PhantomwallBase, name)(obstacle, *[object()] * len(args))
    assert str(excinfo.value) == "This method should be implemented by subclasses."


def test_signatures_take_the_interface_names_and_default_device():
    assert str(inspect.signature(PhantomwallBase.generate)).startswith("(self, mesh")
    assert inspect.signature(PhantomwallBase.generate).parameters["device"].default == "cpu"
    assert list(inspect.signature(PhantomwallBase.get_points_penetration_offset).parameters) == ["self", "points"]
    assert list(inspect.signature(PhantomwallBase.__init__).parameters) == ["self", "cfg"]
    # by name too
    obstacle = obstacle_class()(cfg=PhantomwallCfg())
    with pytest.raises(NotImplementedError):
        PhantomwallBase.generate(obstacle, mesh=None, device="cpu")
