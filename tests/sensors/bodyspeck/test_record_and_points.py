"""The volume-points record and the grid point generator with its configuration."""
import dataclasses
import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data import BodyspeckData
from orvo_engine_isaacsim.sensors.bodyspeck.dotsower import grid3d_dotsower
from orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg import DotsowerCfg, Grid3dDotsowerCfg

FIELDS = ["pos_w", "quat_w", "vel_w", "ang_vel_w", "point_num_each_body", "points_pos_w", "points_vel_w",
          "penetration_offset"]


def test_make_zero_shapes_types_and_separate_storage():
    data = BodyspeckData.make_zero(2, 3, 1000)
    assert [f.name for f in dataclasses.fields(data)] == FIELDS
    shapes = {"pos_w": (2, 3, 3), "quat_w": (2, 3, 4), "vel_w": (2, 3, 3), "ang_vel_w": (2, 3, 3),
              "points_pos_w": (2, 3, 1000, 3), "points_vel_w": (2, 3, 1000, 3), "penetration_offset": (2, 3, 1000, 3)}
    for name, shape in shapes.items():
        tensor = getattr(data, name)
        assert tensor.shape == shape and tensor.dtype == torch.float32 and tensor.device.type == "cpu"
        assert not tensor.any(), name  # quat_w too: not the identity
    assert data.point_num_each_body == 1000 and type(data.point_num_each_body) is int
    data.vel_w.fill_(1.0)
    assert all(not getattr(data, n).any() for n in shapes if n != "vel_w")


def test_make_zero_binds_like_a_python_function():
    data = BodyspeckData.make_zero(num_envs=1, num_bodies=0, point_num_each_body=2, dtype=torch.float64)
    assert data.pos_w.shape == (1, 0, 3) and data.points_pos_w.dtype == torch.float64
    for call in [lambda: BodyspeckData.make_zero(1, 2), lambda: BodyspeckData.make_zero(1, 2, 3, "cpu", None, 9),
                 lambda: BodyspeckData.make_zero(1, 2, 3, bogus=1), lambda: BodyspeckData.make_zero(1, 2, 3, num_envs=1)]:
        with pytest.raises(TypeError):
            call()


def test_record_requires_every_field_in_any_keyword_order():
    data = BodyspeckData.make_zero(1, 1, 1)
    values = {name: getattr(data, name) for name in reversed(FIELDS)}
    by_name = BodyspeckData(**values)
    by_position = BodyspeckData(*[getattr(data, n) for n in FIELDS])
    assert all(getattr(by_name, n) is getattr(by_position, n) for n in FIELDS)
    del values["quat_w"]
    with pytest.raises(TypeError, match="quat_w"):
        BodyspeckData(**values)


def test_default_grid_rows():
    cfg = Grid3dDotsowerCfg()
    assert cfg.func is grid3d_dotsower
    points = cfg.func(cfg)
    assert points.shape == (1000, 3) and points.dtype == torch.get_default_dtype()
    s = 7 / 9
    expected = {0: (-1, -1, -1), 1: (-1, -1, -s), 9: (-1, -1, 1), 10: (-1, -s, -1), 100: (-s, -1, -1), 999: (1, 1, 1)}
    for row, value in expected.items():
        torch.testing.assert_close(points[row], torch.tensor(value, dtype=points.dtype))
    assert torch.equal(points, grid3d_dotsower(dotsower_cfg=cfg))


@pytest.mark.parametrize(
    "fields, check",
    [
        ({"x_num": 2, "y_num": 3, "z_num": 4},
         lambda p: p.shape == (24, 3) and torch.equal(p[:4, 2], torch.linspace(-1, 1, 4))
         and bool((p[:4, 1] == -1).all()) and bool((p[:12, 0] == -1).all())),
        ({"x_num": 1, "x_max": 5.0}, lambda p: bool((p[:, 0] == -1).all())),
        ({"y_min": 2.0, "y_max": -2.0, "y_num": 3}, lambda p: torch.equal(p[::10, 1][:3], torch.tensor([2.0, 0.0, -2.0]))),
        ({"z_min": 0.5, "z_max": 0.5, "z_num": 3}, lambda p: bool((p[:, 2] == 0.5).all())),
        ({"x_min": 0, "x_max": 2, "x_num": 3}, lambda p: p.dtype.is_floating_point),
        # A 0-d array or tensor and a NumPy scalar stand for their number.
        ({"x_min": np.array(-2.0), "x_max": torch.tensor(2.0), "x_num": np.array(3), "y_num": torch.tensor(1)},
         lambda p: p.shape == (30, 3) and torch.equal(p[::10, 0], torch.tensor([-2.0, 0.0, 2.0]))),
        ({"z_min": np.float32(0.5), "z_max": torch.tensor(1.5, dtype=torch.float64), "z_num": np.int64(2)},
         lambda p: p.shape == (200, 3) and torch.equal(p[:2, 2], torch.tensor([0.5, 1.5]))),
    ],
)
def test_grid_variants(fields, check):
    cfg = Grid3dDotsowerCfg(**fields)
    assert check(cfg.func(cfg))


IN_FLOAT32 = "a finite number that torch.float32 holds (at most 3.4028234663852886e+38 in size)"
# No single number, whatever NumPy or torch would make of it: an array or a tensor of rank 1 or more, of one element
# too, and a tensor without values.
NO_SINGLE_REAL = {"vector-tensor": torch.tensor([1.0, 2.0]), "one-element-array": np.array([1.0]),
                  "one-element-tensor": torch.tensor([1.0]), "one-element-matrix": torch.tensor([[1.0]]),
                  "meta-tensor": torch.tensor(1.0, device="meta")}
NO_SINGLE_INTEGER = {"vector-tensor": torch.tensor([3, 4]), "one-element-array": np.array([3]),
                     "one-element-tensor": torch.tensor([3]), "one-element-matrix": torch.tensor([[3]]),
                     "meta-tensor": torch.tensor(3, device="meta")}
BOUNDS = ["x_min", "x_max", "y_min", "y_max", "z_min", "z_max"]


@pytest.mark.parametrize("fields, error, message", [
    ({"x_min": float("nan")}, ValueError, f"A grid's x_min must be {IN_FLOAT32}, got nan."),
    ({"y_max": float("inf")}, ValueError, f"A grid's y_max must be {IN_FLOAT32}, got inf."),
    ({"z_min": -float("inf"), "z_max": 0.0}, ValueError, f"A grid's z_min must be {IN_FLOAT32}, got -inf."),
    ({"x_max": np.float32("nan")}, ValueError, f"A grid's x_max must be {IN_FLOAT32}, got {np.float32('nan')!r}."),
    ({"y_min": "0"}, TypeError, "A grid's y_min must be a real number, got '0'."),
    ({"z_max": True}, TypeError, "A grid's z_max must be a real number, got True."),
    ({"y_num": -2**70}, ValueError, f"A grid's y_num must be a positive integer, got {-2**70}."),
    ({"x_num": -1}, ValueError, "A grid's x_num must be a positive integer, got -1."),
    # A count of 0 leaves the grid without any point, however large the others.
    ({"x_num": 0}, ValueError, "A grid's x_num must be a positive integer, got 0."),
    ({"z_num": np.int64(0), "x_num": 10**30}, ValueError,
     "A grid's z_num must be a positive integer, got np.int64(0)."),
    ({"z_num": 2.0}, TypeError, "A grid's z_num must be an integer, got 2.0."),
    ({"x_num": "3"}, TypeError, "A grid's x_num must be an integer, got '3'."),
    ({"y_num": True}, TypeError, "A grid's y_num must be an integer, got True."),
    # Truth values of every kind, as Python's own are.
    ({"x_min": np.True_}, TypeError, "A grid's x_min must be a real number, got np.True_."),
    ({"y_max": torch.tensor(True)}, TypeError, "A grid's y_max must be a real number, got tensor(True)."),
    ({"z_min": np.array(False)}, TypeError, "A grid's z_min must be a real number, got array(False)."),
    ({"x_num": torch.tensor(True)}, TypeError, "A grid's x_num must be an integer, got tensor(True)."),
    ({"y_num": torch.tensor([True])}, TypeError, "A grid's y_num must be an integer, got tensor([True])."),
    ({"z_num": np.True_}, TypeError, "A grid's z_num must be an integer, got np.True_."),
    ({"z_num": torch.tensor(2.0)}, TypeError, "A grid's z_num must be an integer, got tensor(2.)."),
    # Bounds the points' dtype cannot hold, or that lie farther apart than it holds.
    ({"x_max": 1e39}, ValueError, f"A grid's x_max must be {IN_FLOAT32}, got 1e+39."),
    ({"x_max": 1e39, "x_num": 1}, ValueError, f"A grid's x_max must be {IN_FLOAT32}, got 1e+39."),
    ({"y_min": -3.4028235e38}, ValueError, f"A grid's y_min must be {IN_FLOAT32}, got -3.4028235e+38."),
    ({"y_max": 10**400}, ValueError, f"A grid's y_max must be {IN_FLOAT32}, got {10**400}."),
    ({"z_min": -10**5000}, ValueError, f"A grid's z_min must be {IN_FLOAT32}, got a negative integer of 5001 digits."),
    ({"x_min": -2e38, "x_max": 2e38, "x_num": 3}, ValueError, f"A grid's x_max - x_min must be {IN_FLOAT32}, got 4e+38."),
] + [({field: value}, TypeError, f"A grid's {field} must be a real number, got {value!r}.")
     for field in BOUNDS for value in NO_SINGLE_REAL.values()]
  + [({field: value}, TypeError, f"A grid's {field} must be an integer, got {value!r}.")
     for field in ("x_num", "y_num", "z_num") for value in NO_SINGLE_INTEGER.values()],
    ids=["nan", "inf", "-inf", "numpy-nan", "text-bound", "bool-bound", "beyond-int64", "negative", "zero-count",
         "zero-count-beside-a-huge-one", "float-count", "text-count", "bool-count", "numpy-bool-bound",
         "bool-tensor-bound", "bool-array-bound", "bool-tensor-count", "bool-vector-count", "numpy-bool-count",
         "float-tensor-count", "beyond-float32", "beyond-float32-one-point", "just-beyond-float32",
         "huge-int-bound", "too-long-int-bound", "span-beyond-float32"]
    + [f"{field}-{kind}" for field in BOUNDS for kind in NO_SINGLE_REAL]
    + [f"{field}-{kind}" for field in ("x_num", "y_num", "z_num") for kind in NO_SINGLE_INTEGER])
def test_grid_fields_that_make_no_grid_are_refused_naming_them(fields, error, message):
    with pytest.raises(error) as refused:
        grid3d_dotsower(Grid3dDotsowerCfg(**fields))
    assert str(refused.value) == message


def test_grid_counts_and_bounds_of_other_number_types():
    cfg = Grid3dDotsowerCfg(x_num=np.int64(2), y_num=np.uint8(3), z_num=4, x_min=np.float64(0.5), y_max=torch.tensor(2))
    points = grid3d_dotsower(cfg)
    assert points.shape == (24, 3) and points.dtype == torch.get_default_dtype()
    assert bool((points[:12, 0] == 0.5).all()) and float(points[:, 1].max()) == 2.0


def test_generator_arguments_and_base_configuration():
    with pytest.raises(TypeError):
        grid3d_dotsower()
    with pytest.raises(TypeError):
        grid3d_dotsower(Grid3dDotsowerCfg(), Grid3dDotsowerCfg())
    assert DotsowerCfg().func is dataclasses.MISSING


@pytest.mark.parametrize("make, sizes", [
    (lambda: BodyspeckData.make_zero(2, 10**9, 1000), "num_envs=2, num_bodies=1000000000, point_num_each_body=1000"),
    (lambda: BodyspeckData.make_zero(10**40, 1, 0), "num_envs=" + str(10**40)),
    (lambda: grid3d_dotsower(Grid3dDotsowerCfg(x_num=10**9, y_num=10**9, z_num=10**9)),
     "x_num=1000000000, y_num=1000000000, z_num=1000000000"),
], ids=["record", "record-beyond-int64", "grid"])
def test_sizes_no_memory_can_hold_are_refused_naming_them(make, sizes):
    # granted by an overcommitting kernel, such a block kills the process while it is zero-filled
    with pytest.raises(ValueError, match=re.escape(sizes)) as refused:
        make()
    assert "of memory of device 'cpu'" in str(refused.value)


# Asks, in a process whose address space is capped a little above what it already maps, for a block just below
# the machine's physical memory (an overcommitting kernel grants that) and above the memory available now. Were
# it let through, it would fail in the allocator rather than be granted and zero-filled. Prints the count asked
# for and the error, or "skip" where the system does not say how much is available or nearly all of it is.
CAPPED_REQUEST = """
import os, resource, sys
from orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_data import BodyspeckData
from orvo_engine_isaacsim.sensors.bodyspeck.dotsower import grid3d_dotsower
from orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg import Grid3dDotsowerCfg

def meminfo(name):
    try:
        with open("/proc/meminfo") as lines:
            return next((int(line.split()[1]) * 1024 for line in lines if line.startswith(name + ":")), None)
    except OSError:
        return None

mapped = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
size = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") - 2**24
available = meminfo("MemAvailable")
if available is None or available > size - 2**28:
    print("skip")
    sys.exit()
try:
    if sys.argv[1] == "record":  # 4 (13 + 9 P) bytes
        count = (size // 4 - 13) // 9
        BodyspeckData.make_zero(1, 1, count)
    else:  # 4 (2 + 4 z) bytes
        count = (size // 4 - 2) // 4
        grid3d_dotsower(Grid3dDotsowerCfg(x_num=1, y_num=1, z_num=count))
except Exception as error:
    print(count, type(error).__name__, error)
else:
    print(count, "granted")
"""


@pytest.mark.parametrize("kind, sizes", [
    ("record", "num_envs=1, num_bodies=1, point_num_each_body={}"),
    ("grid", "x_num=1, y_num=1, z_num={}"),
], ids=["record", "grid"])
def test_sizes_beyond_the_memory_available_now_are_refused_naming_them(kind, sizes):
    run = subprocess.run([sys.executable, "-c", CAPPED_REQUEST, kind], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    if run.stdout == "skip\n":
        pytest.skip("the system does not report the memory available now, or nearly all of it is available")
    count, error = run.stdout.split(" ", 1)
    assert error.startswith("ValueError ") and sizes.format(count) in error, run.stdout
    assert "of memory of device 'cpu' available now" in error, run.stdout


def test_device_bound_is_the_memory_its_torch_module_reports_free(monkeypatch):
    """An accelerator's bound is what its own torch module reports free now, with what torch's caching allocator
    holds unused, not its total memory (stand-in device functions: this machine has no accelerator)."""
    gib = 2**30
    monkeypatch.setattr(torch.cuda, "get_device_properties", lambda device: SimpleNamespace(total_memory=16 * gib))
    monkeypatch.setattr(torch.cuda, "mem_get_info", lambda device: (2 * gib, 16 * gib))
    monkeypatch.setattr(torch.cuda, "memory_reserved", lambda device: 5 * gib)
    monkeypatch.setattr(torch.cuda, "memory_allocated", lambda device: 4 * gib)
    p = 8 * gib // 36  # 8 GB: within the total, beyond the 2 GB free and the 1 GB held unused
    with pytest.raises(ValueError, match=re.escape(f"point_num_each_body={p} needs 8.0 GB, more than the 3.0 GB of "
                                                   "memory of device 'cuda:0' available now.")):
        BodyspeckData.make_zero(1, 1, p, device=torch.device("cuda", 0))


def test_sizes_are_not_bounded_where_nothing_is_stored():
    data = BodyspeckData.make_zero(2, 10**9, 1000, device="meta")
    assert data.points_pos_w.shape == (2, 10**9, 1000, 3)
