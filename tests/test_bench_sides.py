"""The benches' shared timing: paired rounds in alternating order, medians with spread, per-round ratios."""
import ast
import os
import subprocess
import sys
from pathlib import Path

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


@pytest.mark.parametrize("argv, side, calls", [([], "both", 10), (["--side", "a"], "a", 200),
                                               (["--side", "none"], "none", 200),
                                               (["--side", "a", "--calls", "7"], "a", 7)])
def test_shared_command_line_gives_calls_for_the_side_chosen(argv, side, calls):
    import torch

    before = torch.get_num_threads()
    try:
        args = sides.read_args(sides.command_line("doc", ("a", "b"), rounds=5, calls=(10, 200)), argv)
        assert (args.side, args.calls, args.rounds, args.threads) == (side, calls, 5, 1)
        assert torch.get_num_threads() == 1
    finally:
        torch.set_num_threads(before)


@pytest.mark.parametrize("argv", [["--side", "c"], ["--threads", "0"], ["--rounds", "x"]])
def test_shared_command_line_refuses_what_cannot_run(argv):
    with pytest.raises(SystemExit) as raised:
        sides.read_args(sides.command_line("doc", ("a", "b"), rounds=5), argv)
    assert raised.value.code == 2


def test_every_bench_runs_by_its_documented_command():
    # Each bench's docstring names the command that runs it, and the bench reads the shared options: its
    # --help runs its whole import and option set-up (one process for all of them, the imports shared).
    root = Path(__file__).resolve().parent.parent
    benches = sorted((root / "bench").glob("*_bench.py"))
    for path in benches:
        name = path.name.removesuffix("_bench.py")
        doc = ast.get_docstring(ast.parse(path.read_text()))
        assert f"Run: tools/bench {name}" in doc, path.name
    script = (
        "import runpy, sys\n"
        "for path in sys.argv[1:]:\n"
        "    sys.argv = [path, '--help']\n"
        "    try:\n"
        "        runpy.run_path(path, run_name='__main__')\n"
        "    except SystemExit as done:\n"
        "        assert done.code == 0, (path, done.code)\n"
        "    else:\n"
        "        raise AssertionError(path + ' ran instead of printing its help')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", script, *map(str, benches)], cwd=root, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    for option in ("--side", "--threads", "--rounds"):
        assert run.stdout.count(option) >= len(benches), option
