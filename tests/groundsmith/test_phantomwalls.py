"""Virtual obstacle attachment of rough terrains."""
import pytest
from orvo_api.spec.task import PhantomwallSpec

gs = pytest.importorskip("orvo_engine_isaacsim.groundsmith")


class Spec:
    def __init__(self, walls):
        self.phantomwalls = walls


class Cfg:
    """An importer configuration that records whether its obstacle mapping was assigned."""

    def __init__(self):
        self.assigned = []

    def __setattr__(self, name, value):
        if name == "phantomwalls":
            self.assigned.append(value)
        object.__setattr__(self, name, value)


def wall(name, kind="greedy_rimpost", **kwargs):
    return PhantomwallSpec(kind=kind, name=name, **kwargs)


@pytest.mark.parametrize("walls", [None, (), []])
def test_no_obstacles_leave_the_configuration_untouched(walls):
    cfg = Cfg()
    assert gs._attach_phantomwalls(cfg, Spec(walls)) is cfg and cfg.assigned == []


def test_obstacles_become_configurations_by_name_in_order(fake_phantomwall):
    cfg = Cfg()
    cfg.phantomwalls = {"old": 1}
    records = iter([wall("b", cylinder_radius=0.3, min_points=7, angle_threshold=45.0), wall("a")])
    assert gs._attach_phantomwalls(cfg, Spec(records)) is cfg
    assert list(cfg.phantomwalls) == ["b", "a"]
    assert cfg.phantomwalls["b"].kwargs == {"cylinder_radius": 0.3, "min_points": 7, "angle_threshold": 45.0}


def test_duplicate_obstacle_names_are_refused(fake_phantomwall):
    cfg = Cfg()
    with pytest.raises(ValueError, match=r"^Virtual obstacle name 'edges' is given more than once\.$"):
        gs._attach_phantomwalls(cfg, Spec([wall("edges"), wall("other"), wall("edges", cylinder_radius=0.5)]))
    assert cfg.assigned == []


@pytest.mark.parametrize("kind", ["cylinder", "Greedy_Rimpost"])
def test_unsupported_obstacle_kind_is_not_implemented_and_nothing_is_attached(fake_phantomwall, kind):
    cfg = Cfg()
    with pytest.raises(NotImplementedError) as err:
        gs._attach_phantomwalls(cfg, Spec([wall("ok"), wall("second", kind=kind)]))
    assert str(err.value) == f"Isaac Sim has no virtual obstacle {kind!r} for 'second'."
    assert cfg.assigned == []
