"""The benches' shared timing: paired rounds in alternating order, medians with spread, per-round ratios."""
import pytest

from bench import sides


def test_figure_is_the_median_with_quartiles_and_extremes():
    figure = sides.Figure([5.0, 1.0, 3.0, 2.0, 4.0])
    assert figure == 3.0 and figure * 2 == 6.0  # a float wherever a bench uses it as one
    assert (figure.q1, figure.q3, figure.low, figure.high) == (2.0, 4.0, 1.0, 5.0)
    single = sides.Figure([0.25])
    assert (single.median, single.q1, single.q3, single.low, single.high) == (0.25,) * 5
    with pytest.raises(ValueError):
        sides.Figure([])


def test_rounds_alternate_the_order_and_ratios_pair_each_round(monkeypatch, capsys):
    # Round r of side "a" takes 2 ** r, side "b" half as long: every per-round ratio is 2, although the
    # medians of the two sides taken apart differ by far more than that on the drifting load.
    order, count = [], {"a": 0, "b": 0}

    def fake_per_call(fn, calls):
        name = fn()
        order.append(name)
        seconds = 2.0 ** count[name] * (1.0 if name == "a" else 0.5)
        count[name] += 1
        return seconds

    monkeypatch.setattr(sides, "per_call", fake_per_call)
    timings = sides.time_sides({"a": lambda: "a", "b": lambda: "b"}, side="both", calls=1, rounds=4, label="x",
                               warmup=0)
    assert order == ["a", "b", "b", "a", "a", "b", "b", "a"]
    ratio = timings.ratio("a", "b")
    assert (ratio.median, ratio.low, ratio.high) == (2.0, 2.0, 2.0)
    assert timings["a"] == 3.0 and timings["b"] == 1.5  # medians of 1, 2, 4, 8 and of their halves
    out = capsys.readouterr().out
    assert "4 paired rounds" in out and "a / b  2.00 [2.00-2.00] (2.00-2.00)" in out


@pytest.mark.parametrize("side, calls", [("a", 3), ("none", 0)])
def test_one_side_alone_runs_only_that_side(side, calls):
    ran = []
    result = sides.time_sides({"a": lambda: ran.append("a"), "b": lambda: ran.append("b")}, side=side, calls=3,
                              rounds=5, label="x")
    assert result is None and ran == ["a"] * calls
