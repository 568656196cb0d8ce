"""The whole chain of examples/chain.py: thread-count and batch invariance, and its theta-gradients."""

import _thread
import argparse
import bdb
import contextlib
import copy
import dataclasses
import json
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import warnings
from fractions import Fraction

import numpy as np
import pytest

from examples import chain as C
from examples import demo
from examples import model as M
from examples.chain import Chain, RefusedAndFailed, caller_rows
from tests.helpers import ASAN, child_pythonpath, needs_an_address_space_limit


def subset(src, rows):
    return M.Sources(*(a[rows] for a in (src.thetas, src.f_min, src.inclination, src.azimuth)))


def test_same_bits_at_1_and_8_threads(across_threads):
    out = across_threads(
        """
        from examples import model as M
        from examples.chain import Chain
        m = M.build_model()
        chain = Chain(m)
        o = chain(M.sources(m, 4, seed=3, below_every=2))  # two rows extended by a PN pack
        assert o.engaged.sum() == 2
        out["hp"], out["hc"] = o.hp, o.hc
        g = chain(M.sources(m, 3, seed=4, below_every=0), grad=True)
        out["dhp"], out["dhc"] = g.dhp, g.dhc
        """
    )
    assert np.isfinite(out["hp"]).all() and np.abs(out["hp"]).max() > 0.01
    assert out["dhp"].shape[:2] == (3, 3)


@pytest.mark.parametrize("grad", [False, True], ids=["values", "gradients"])
def test_batch_equals_rows(chain_model, grad):
    """Each row of a batch is, bit for bit, the same source point run alone: its own grid is the batch
    grid's tail (both end at mr_hi with the same step), and the batch's earlier samples are dead."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 8, seed=11, below_every=0 if grad else 4)
    batch = chain(src, grad=grad)
    assert grad or batch.engaged.sum() == 2
    for b in range(8):
        row = chain(subset(src, [b]), grad=grad)
        n = row.t.size
        assert row.t.tobytes() == batch.t[-n:].tobytes()
        pairs = [(row.hp[0], batch.hp[b]), (row.hc[0], batch.hc[b])]
        if grad:
            pairs += [(row.dhp[0], batch.dhp[b]), (row.dhc[0], batch.dhc[b])]
        for one, many in pairs:
            assert one.tobytes() == many[..., -n:].tobytes(), f"row {b}"
            assert not many[..., :-n].any(), f"row {b} before its start"


@pytest.mark.parametrize("latest_first", [False, True], ids=["drawn", "latest-start-first"])
@pytest.mark.parametrize("grad", [False, True], ids=["values", "gradients"])
def test_blocks_equal_the_whole_batch(chain_model, grad, latest_first):
    """Blocks of rows (here 3, 3 and 1) give bit for bit what one block of the whole batch gives: each
    block's grid is the tail of the batch's, and its windows, packs and join are its rows' own.  With the
    latest starts first, every block's grid is longer than the ones before, so the results written so far
    are widened (moved to the new grid's tail) at every block."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 7, seed=12, below_every=0 if grad else 3)
    if latest_first:
        src = subset(src, np.argsort(-chain(src, block_rows=1).tau0, kind="stable"))
    whole = chain(src, grad=grad, block_rows=7)
    blocked = chain(src, grad=grad, block_rows=3)
    assert grad or whole.engaged.sum() == 3
    if latest_first:
        starts = [blocked.tau0[r].min() for r in (slice(0, 3), slice(3, 6), slice(6, 7))]
        assert starts[0] > starts[1] > starts[2], "each block must start before the ones before it"
    names = ["t", "hp", "hc", "n0", "n1", "tau0", "engaged", "variance", "join_start"]
    names += ["dhp", "dhc"] if grad else []
    for name in names:
        a, b = np.asarray(getattr(whole, name)), np.asarray(getattr(blocked, name))
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), name


def test_rows_that_start_long_before_merger_go_in_smaller_blocks(chain_model, monkeypatch):
    """A block holds at most BLOCK_SAMPLES rows times grid samples (estimated from each row's f_min): here a
    budget of about three of these rows' grids cuts the batch into smaller blocks, with the bits of one."""
    src = M.sources(chain_model, 7, seed=12, below_every=3)
    whole = Chain(chain_model)(src)
    monkeypatch.setattr(C, "BLOCK_SAMPLES", 3 * whole.t.size)
    chain = Chain(chain_model)
    blocks, block = [], chain._block
    monkeypatch.setattr(chain, "_block", lambda rows, *args: blocks.append(rows) or block(rows, *args))
    cut = chain(src)
    assert 1 < len(blocks) < 7 and [r for b in blocks for r in range(7)[b]] == list(range(7)), blocks
    for name in ["t", "hp", "hc", "n0", "n1", "tau0", "engaged", "variance", "join_start"]:
        a, b = np.asarray(getattr(whole, name)), np.asarray(getattr(cut, name))
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), name


@pytest.mark.parametrize("dt", [0.0, -1.0, np.nan, np.inf])
def test_the_step_must_be_positive_and_finite(chain_model, dt):
    with pytest.raises(ValueError, match=re.escape(f"dt must be positive and finite, got {dt!r}")):
        Chain(chain_model, dt=dt)


def test_gradients_match_central_differences(chain_model):
    """d(hp, hc)/dtheta from theta_contract_grad, evaluate_time_grad, mr_segment_grad and imr_join_grad
    against central differences of the whole chain, with the grid, windows and masks unchanged by the
    steps (the points are away from the samples where starts and windows switch)."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 3, seed=5, below_every=0)
    out = chain(src, grad=True)
    for j, step in enumerate((1e-5, 1e-5, 1e-5)):
        up, down = copy.deepcopy(src), copy.deepcopy(src)
        up.thetas[:, j] += step
        down.thetas[:, j] -= step
        hi, lo = chain(up), chain(down)
        for o in (hi, lo):
            assert o.t.size == out.t.size and o.join_start == out.join_start
            assert (o.n0 == out.n0).all() and (o.n1 == out.n1).all(), "a step moved a window"
        for got, a, b in ((out.dhp, hi.hp, lo.hp), (out.dhc, hi.hc, lo.hc)):
            fd = (a - b) / (2 * step)
            err = np.abs(fd - got[:, j]).max(axis=1) / np.abs(got[:, j]).max(axis=1)
            assert (err < 1e-6).all(), (j, err)


def keep(s):
    """No change to the sources."""


def field(name, value):
    return lambda s: setattr(s, name, value)


NOT_A_BOOL = r"^{}: expected a bool, got {}$"
NOT_REAL = r"^{}: expected real numbers, got {}$"
NOT_AN_INT = r"^block_rows: expected a whole number \(int\), got {}$"

# Values of grad and extrapolate (before, read by truthiness), block_rows and dt, with their type's name.
GRAD_NOT_BOOL = [("False", "str"), ("no", "str"), ([0], "list"), (0, "int"), (1, "int"), (None, "NoneType")]
BLOCK_ROWS_NOT_INT = [(1.5, "float"), (2.0, "float"), ("abc", "str"), (None, "NoneType"), (np.nan, "float")]
BLOCK_ROWS_NOT_INT += [(np.inf, "float"), (True, "bool"), (np.float64(4.0), "float64")]
DT_NOT_REAL = [(None, "NoneType"), ("1.0", "str"), (1 + 0j, "complex"), (True, "bool"), (np.array(1.0), "ndarray")]


def objects(*values):
    """An object array of these values, as a table of mixed columns gives it."""
    a = np.empty(len(values), object)
    a[:] = values
    return a


def object_thetas(s, value):
    """thetas as an object array of Python floats, with one element set to value."""
    s.thetas = np.array(s.thetas.tolist(), object)
    s.thetas[1, 2] = value


TOO_LARGE = r"^{}: expected real numbers within float64's range \(±1\.8e\+308\), got a larger {}$"
STAGE_NAME = r"cannot be called with a stage's name \(too many positional arguments\)"
AN_INSTANCE = r": pass an instance, StageTimer\(\)"
NOT_A_CONTEXT = r"^timer: {} gave NoneType for stage 'gpr', not a context manager$"


# (change to the sources, arguments (dt: the Chain's, the others the call's), error, its text): each
# refused before any engine call, naming the argument.  Before they were checked, a complex value or a
# string read as float64 lost its imaginary part or was parsed, a flag was read by truthiness ("False"
# extrapolated), block_rows went through int() (1.5 ran as 1) and a bad dt or timer failed later
# without its name (a timer class or one giving no context manager at the first stage, as
# "StageTimer.__init__() takes 1 positional argument" or "'NoneType' object does not support the context
# manager protocol").  Objects that are not real numbers are named by their type, a bool among numbers
# (which NumPy reads as 0 or 1) too, and an int beyond float64 is a ValueError, not an OverflowError.
REFUSED_INPUTS = [
    (field("f_min", np.array([0.007, 0.007])), {}, ValueError, r"f_min: expected float64 \(3,\) or a scalar"),
    (field("thetas", np.zeros((3, 2))), {}, ValueError, "thetas must be"),
    (field("azimuth", np.zeros((1, 3))), {}, ValueError, r"azimuth: expected float64 \(3,\) or a scalar"),
    (field("f_min", 0.007 + 0j), {}, TypeError, NOT_REAL.format("f_min", "complex128")),
    (field("inclination", 0.7 + 0.1j), {}, TypeError, NOT_REAL.format("inclination", "complex128")),
    (field("azimuth", np.full(3, 1.9 + 0j)), {}, TypeError, NOT_REAL.format("azimuth", "complex128")),
    (field("f_min", "0.007"), {}, TypeError, NOT_REAL.format("f_min", "<U5")),
    (field("inclination", None), {}, TypeError, NOT_REAL.format("inclination", "NoneType")),
    (field("f_min", objects(0.007, "0.007", 0.007)), {}, TypeError, NOT_REAL.format("f_min", "str")),
    (field("inclination", [0.7, None, 0.7]), {}, TypeError, NOT_REAL.format("inclination", "NoneType")),
    (field("azimuth", objects(1.9, 1.9 + 0j, 1.9)), {}, TypeError, NOT_REAL.format("azimuth", "complex")),
    (field("azimuth", objects(1.9, np.complex128(1.9), 1.9)), {}, TypeError, NOT_REAL.format("azimuth", "complex128")),
    (field("f_min", objects(0.007, True, 0.007)), {}, TypeError, NOT_REAL.format("f_min", "bool")),
    (field("inclination", [0.7, np.True_, 0.7]), {}, TypeError, NOT_REAL.format("inclination", "bool")),
    # A 0-d bool array (what np.asarray(flag) gives) or a bool array among a list's or a tuple's numbers: before,
    # read as 1.0 (or refused as "ndarray" among objects).
    (field("inclination", [np.array(True), 0.7, 0.7]), {}, TypeError, NOT_REAL.format("inclination", "bool")),
    (field("azimuth", (np.array(True), 1.9, 1.9)), {}, TypeError, NOT_REAL.format("azimuth", "bool")),
    (field("f_min", [0.0078, Fraction(78, 10**4), np.array(False)]), {}, TypeError, NOT_REAL.format("f_min", "bool")),
    (field("azimuth", objects(1.9, np.array(True), 1.9)), {}, TypeError, NOT_REAL.format("azimuth", "bool")),
    (
        lambda s: setattr(s, "thetas", [np.ones(3, bool), *s.thetas[1:]]),
        {},
        TypeError,
        NOT_REAL.format("thetas", "bool"),
    ),
    (field("inclination", objects(0.7, [0.7], 0.7)), {}, TypeError, NOT_REAL.format("inclination", "list")),
    (lambda s: object_thetas(s, "0.1"), {}, TypeError, NOT_REAL.format("thetas", "str")),
    (lambda s: object_thetas(s, None), {}, TypeError, NOT_REAL.format("thetas", "NoneType")),
    (field("f_min", 10**400), {}, ValueError, TOO_LARGE.format("f_min", "int")),
    (field("azimuth", [1.9, -(10**400), 1.9]), {}, ValueError, TOO_LARGE.format("azimuth", "int")),
    (lambda s: object_thetas(s, Fraction(10**400, 3)), {}, ValueError, TOO_LARGE.format("thetas", "Fraction")),
    (field("azimuth", np.full(3, True)), {}, TypeError, NOT_REAL.format("azimuth", "bool")),
    (lambda s: setattr(s, "thetas", s.thetas + 0j), {}, TypeError, NOT_REAL.format("thetas", "complex128")),
    (field("f_min", [0.007, [0.007, 0.007], 0.007]), {}, ValueError, "^f_min: setting an array element"),
    *[(keep, {"grad": v}, TypeError, NOT_A_BOOL.format("grad", t)) for v, t in GRAD_NOT_BOOL],
    *[(keep, {"extrapolate": v}, TypeError, NOT_A_BOOL.format("extrapolate", t)) for v, t in GRAD_NOT_BOOL[:4]],
    *[(keep, {"block_rows": v}, TypeError, NOT_AN_INT.format(t)) for v, t in BLOCK_ROWS_NOT_INT],
    (keep, {"block_rows": 0}, ValueError, "^block_rows must be at least 1$"),
    (keep, {"block_rows": np.int64(-2)}, ValueError, "^block_rows must be at least 1$"),
    (keep, {"timer": 5}, TypeError, "^timer: expected a callable or None, got int$"),
    (keep, {"timer": "stages"}, TypeError, "^timer: expected a callable or None, got str$"),
    (keep, {"timer": C.StageTimer}, TypeError, f"^timer: the class StageTimer {STAGE_NAME}{AN_INSTANCE}$"),
    (keep, {"timer": lambda: C.RUN}, TypeError, f"^timer: <lambda> {STAGE_NAME}$"),
    (keep, {"timer": lambda name: None}, TypeError, NOT_A_CONTEXT.format("<lambda>")),
    (keep, {"timer": print}, TypeError, NOT_A_CONTEXT.format("print")),
    *[(keep, {"dt": v}, TypeError, f"^dt: expected a real number, got {t}$") for v, t in DT_NOT_REAL],
]


def case_id(case):
    """The arguments a case sets, or the field its message names."""
    change, kwargs, kind, message = case
    given = ", ".join(f"{k}={getattr(v, '__name__', None) or repr(v)}" for k, v in kwargs.items())
    return given or f"{message.lstrip('^').split(':')[0]}-{kind.__name__}"


@pytest.mark.parametrize("change, kwargs, kind, message", REFUSED_INPUTS, ids=[case_id(c) for c in REFUSED_INPUTS])
def test_refused_inputs(chain_model, change, kwargs, kind, message):
    src = M.sources(chain_model, 3, seed=2, below_every=0)
    change(src)
    kwargs = dict(kwargs)
    gpr = SeenRows(chain_model.gpr)
    with pytest.raises(kind, match=message) as e:
        Chain(dataclasses.replace(chain_model, gpr=gpr), dt=kwargs.pop("dt", 1.0))(src, **kwargs)
    assert type(e.value) is kind
    assert not gpr.seen, "refused after an engine call"


@pytest.mark.parametrize("src", [None, (np.ones((1, 3)), 0.007, 0.7, 1.9), {"thetas": np.ones((1, 3))}])
def test_sources_of_another_type_are_refused_by_name(chain_model, src):
    with pytest.raises(TypeError, match=r"^src: expected Sources \(thetas, f_min, inclination, azimuth\), got "):
        Chain(chain_model)(src)


@pytest.mark.parametrize("model", [None, "model", {"breaks": np.arange(3.0)}])
def test_a_model_of_another_type_is_refused_by_name(model):
    with pytest.raises(TypeError, match=r"^model: expected a Model \(examples.model.build_model\), got "):
        Chain(model)


def test_numpy_flags_and_counts_are_taken(chain_model):
    """NumPy's booleans, integers and reals stand for Python's, with the same bits."""
    src = M.sources(chain_model, 5, seed=2, below_every=0)
    plain = Chain(chain_model, dt=1)(src, grad=True, block_rows=2, extrapolate=False)
    numpy = Chain(chain_model, dt=np.float32(1.0))(src, grad=np.True_, block_rows=np.int32(2), extrapolate=np.False_)
    for name in ("t", "hp", "hc", "dhp", "dhc"):
        assert getattr(plain, name).tobytes() == getattr(numpy, name).tobytes(), name


@pytest.mark.parametrize("way", ["objects", "scalars", "0-d arrays"])
def test_real_numbers_held_as_objects_give_the_bits_of_their_floats(chain_model, way):
    """Real numbers held as objects (a Fraction, a list holding one, the object arrays of a table of mixed
    columns, for thetas, f_min and the angles), as NumPy scalars, as Python ints or as 0-d arrays among a
    list's numbers give the bits of the float64 arrays of float(x), as dt is taken; before, objects were
    refused ("got object"), and 0-d arrays beside a Fraction ("got ndarray")."""
    src = M.sources(chain_model, 4, seed=2)
    thetas = np.array(src.thetas.tolist(), object)  # Python floats
    thetas[0, 0], thetas[1, 0], thetas[2, 1], thetas[3, 2] = 2, Fraction(5, 2), np.float32(0.25), Fraction(-1, 3)
    if way == "objects":
        held = (thetas, [Fraction(77, 10000), 0.0078, np.float64(0.0076), np.float32(0.0079)])
        held += (objects(0.7, 1, Fraction(3, 4), np.float16(0.5)), objects(*src.azimuth.tolist()))
    elif way == "scalars":
        held = (thetas, Fraction(77, 10000), np.float32(0.7), 2)
    else:
        held = ([[np.array(x) for x in row] for row in thetas], [np.array(0.0077), Fraction(78, 10**4), 0.0076, 0.0079])
        held += ((np.array(0.7), np.array(1), 0.8, np.array(np.float16(0.5))), np.array(1.9))
    plain = [np.array([[float(x) for x in row] for row in thetas])]
    plain += [np.array([float(x) for x in a]) if np.ndim(a) else np.full(4, float(a)) for a in held[1:]]
    chain = Chain(chain_model)
    got, want = chain(M.Sources(*held)), chain(M.Sources(*plain))
    for name in ("t", "hp", "hc", "tau0"):
        assert getattr(got, name).tobytes() == getattr(want, name).tobytes(), name


class CountingTimer(C.StageTimer):
    """A StageTimer that keeps the stage name of each call."""

    def __init__(self):
        super().__init__()
        self.called = []

    def __call__(self, name):
        self.called.append(name)
        return super().__call__(name)


def test_a_timer_is_called_once_per_stage_and_each_result_checked(chain_model):
    """The timer is tried on the first stage before any engine call, and what it gave there times that
    stage: each stage of each block (two here) is called and timed once, as before the check.  A timer
    that gives a context manager only for some stages is named at the first other."""
    src = M.sources(chain_model, 4, seed=2, below_every=0)
    chain = Chain(chain_model)
    timer = CountingTimer()
    timed = chain(src, grad=True, block_rows=2, timer=timer)
    names = [stage.name for stage in C.STAGES + C.GRADIENT_STAGES]
    assert timer.called == names * 2 and sorted(timer.seconds) == sorted(names)
    untimed = chain(src, grad=True, block_rows=2)
    for name in ("t", "hp", "hc", "dhp", "dhc"):
        assert getattr(timed, name).tobytes() == getattr(untimed, name).tobytes(), name

    def sometimes(name):
        return None if name == "span_pack64" else C.RUN

    with pytest.raises(TypeError, match=r"^timer: sometimes gave NoneType for stage 'span_pack64', not a context"):
        chain(src, timer=sometimes)


def clock_gone(name):
    """A timer that fails at a later stage, with an error of its own."""
    if name == "span_pack64":
        raise RuntimeError("the clock is gone")
    return C.RUN


@pytest.mark.parametrize(
    "timer, named, stage",
    [
        (int, "the class int", "gpr"),
        (float, "the class float", "gpr"),
        (math.sqrt, "sqrt", "gpr"),
        (time.sleep, "sleep", "gpr"),
        (clock_gone, "clock_gone", "span_pack64"),
    ],
    ids=["int", "float", "math.sqrt", "time.sleep", "later-stage"],
)
def test_a_timers_own_error_names_it(chain_model, timer, named, stage):
    """A timer that takes a stage's name but fails on it: its own error reaches the caller as it is (type
    and text, as timer(stage) raises it alone), with a note naming the timer and the stage; at the first
    stage before any engine call.  Before, "invalid literal for int() with base 10: 'gpr'" or "must be real
    number, not str", with no word of the timer."""
    with pytest.raises(Exception) as alone:
        timer(stage)
    gpr = SeenRows(chain_model.gpr)
    chain = Chain(dataclasses.replace(chain_model, gpr=gpr))
    with pytest.raises(Exception) as e:
        chain(M.sources(chain_model, 2, seed=2, below_every=0), timer=timer)
    assert type(e.value) is type(alone.value) and str(e.value) == str(alone.value)
    assert e.value.__notes__ == [f"timer: raised by {named}, called with stage {stage!r}"]
    assert bool(gpr.seen) == (stage != "gpr")


def test_a_grid_too_long_is_refused_by_dt(chain_model):
    """A step so small that the grid's times alone would not fit in memory is refused naming dt and the
    samples the grid would need, before any is allocated (NumPy's "Maximum allowed size exceeded" or
    "Unable to allocate" before); a small step whose grid fits runs."""
    src = M.sources(chain_model, 1, seed=2, below_every=0)
    need = r"(\d\.\d\de\+\d+|more than 1e308)"
    grid = rf"the grid from -\d+\.?\d* to 80 would need {need} samples, more than the machine's memory holds"
    for dt in (5e-324, 1e-300, 1e-9):
        with warnings.catch_warnings(), pytest.raises(ValueError, match=rf"^dt={dt!r}: {grid}$"):
            warnings.simplefilter("error")  # no overflow on the way
            Chain(chain_model, dt=dt)(src)
    fine = Chain(chain_model, dt=1 / 64)(src)
    coarse = Chain(chain_model)(src)
    assert fine.t.size > 60 * coarse.t.size and np.isfinite(fine.hp).all()


def bad(field, row, value, col=None):
    """Set src.<field>[row] (or [row, col]) to value."""
    return lambda s: getattr(s, field).__setitem__(row if col is None else (row, col), value)


OUT_OF_MEMORY = "out of memory while building the extension pack"  # the pack builder's words
PAST_THE_END = "f_min at or above the fits' end (f22 at their last phase)"

# Each bad row at a position other than 0 of a batch of 9 (rows 0, 4, 8 below the fits' reach), the
# message naming it by the caller's index.  Unchecked, each came back as a row of zeros or NaN, a silent
# extrapolation, or a row starting at the fits' end instead of at f_min.
BAD_ROWS = {
    "nan-theta": ([bad("thetas", 5, np.nan, 1)], "rows [5]: theta not finite"),
    "inf-q": ([bad("thetas", 3, np.inf, 0)], "rows [3]: theta not finite"),
    "q-not-positive": ([bad("thetas", 6, -2.0, 0), bad("thetas", 8, 0.0, 0)], "rows [6, 8]: q not positive"),
    "nan-f_min": ([bad("f_min", 5, np.nan)], "rows [5]: f_min not finite"),
    "f_min-zero": ([bad("f_min", 5, 0.0)], "rows [5]: f_min not positive"),
    "inf-inclination": ([bad("inclination", 7, np.inf)], "rows [7]: inclination not finite"),
    "nan-azimuth": ([bad("azimuth", 2, np.nan)], "rows [2]: azimuth not finite"),
    "q-outside": ([bad("thetas", 5, 4.2, 0), bad("thetas", 4, 0.9, 0)], "rows [4, 5]: q outside [1, 4]"),
    "chi-outside": ([bad("thetas", 1, 0.51, 2)], "rows [1]: chi2z outside [-0.5, 0.5]"),
    # An extension pack that far below the fits' reach took hundreds of MB a row, a batch of them every
    # byte of the machine, before the span refused the row.
    "f_min-below-the-span": (
        [bad("f_min", 5, 1e-4)],
        "rows [5]: f_min below 0.0005306: every start leaves the allowed span [-1000000.0, 80.0]",
    ),
    "f_min-past-the-end": ([bad("f_min", 5, 0.0102)], f"rows [5]: {PAST_THE_END}"),
    "two-reasons": (
        [bad("thetas", 2, np.nan, 0), bad("f_min", 7, 0.02)],
        f"rows [2]: theta not finite; rows [7]: {PAST_THE_END}",
    ),
    # With extrapolate=True: theta outside the domain passes (q = 6 of row 2), a spin past the Kerr bound not.
    "kerr-extrapolating": (
        [bad("thetas", 2, 6.0, 0), bad("thetas", 7, 1.01, 1), bad("thetas", 3, -3.0, 2), bad("thetas", 6, 1.5, 2)],
        "rows [7]: |chi1z| above 1 (the Kerr bound); rows [3, 6]: |chi2z| above 1 (the Kerr bound)",
    ),
    "kerr-and-nan-extrapolating": (
        [bad("thetas", 5, 3.0, 1), bad("thetas", 1, np.nan, 1)],
        "rows [1]: theta not finite; rows [5]: |chi1z| above 1 (the Kerr bound)",
    ),
}


class SeenRows:
    """The model's GPRContraction, keeping the source points of each call: the chain's first engine call,
    which gives the coefficients every later one reads."""

    def __init__(self, gpr):
        self.gpr, self.seen = gpr, []

    def evaluate_batch(self, thetas):
        self.seen.append(np.array(thetas))
        return self.gpr.evaluate_batch(thetas)


@pytest.mark.parametrize("case", list(BAD_ROWS))
def test_bad_rows_are_refused_by_the_callers_index(chain_model, case):
    changes, message = BAD_ROWS[case]
    src = M.sources(chain_model, 9, seed=6)
    for change in changes:
        change(src)
    gpr = SeenRows(chain_model.gpr)
    chain = Chain(dataclasses.replace(chain_model, gpr=gpr))
    with pytest.raises(ValueError) as refused:
        chain(src, block_rows=4, extrapolate=case.endswith("-extrapolating"))
    assert type(refused.value) is ValueError and str(refused.value) == message
    named = sorted({int(r) for rows in re.findall(r"rows \[(.*?)\]", message) for r in rows.split(",")})
    assert refused.value.rows == named
    # The refused rows reach no engine call; the others do, to look for rows that fail there.
    seen = np.concatenate(gpr.seen)
    assert [int(np.flatnonzero((src.thetas == t).all(axis=1))[0]) for t in seen] == sorted(set(range(9)) - set(named))


def test_the_domain_is_refused_unless_extrapolating(chain_model):
    """Outside DOMAIN the chain extrapolates only when asked, and then gives finite rows."""
    src = M.sources(chain_model, 8, seed=7)
    src.thetas[3] = (4.3, 0.55, -0.52)
    src.thetas[6, 1] = -0.6
    src.f_min[[3, 6]] = M.reach(chain_model, src.thetas[[3, 6]]) * np.array([0.92, 1.05])  # 3 extended
    chain = Chain(chain_model)
    with pytest.raises(ValueError, match=r"rows \[3\]: q outside .*rows \[3, 6\]: chi1z outside .*rows \[3\]: chi2z"):
        chain(src)
    out = chain(src, extrapolate=True)
    assert out.engaged[3] and not out.engaged[6]
    assert np.isfinite(out.hp).all() and np.isfinite(out.hc).all()
    for b in (3, 6):
        assert np.abs(out.hp[b]).max() > 0.01 and out.tau0[b] < -300.0


@pytest.mark.parametrize("grad", [False, True], ids=["values", "gradients"])
def test_scalars_give_the_bits_of_full_arrays(chain_model, grad):
    """f_min, inclination and azimuth as scalars (an f_min some rows' reach lies above, or, for gradients,
    above every reach in the domain)."""
    src = M.sources(chain_model, 8, seed=8)
    f_min, incl, azim = (0.0077 if grad else 0.007), 0.7, 1.9
    full = Chain(chain_model)(M.Sources(src.thetas, np.full(8, f_min), np.full(8, incl), np.full(8, azim)), grad=grad)
    scalar = Chain(chain_model)(M.Sources(src.thetas, f_min, np.float64(incl), np.array(azim)), grad=grad)
    assert not full.engaged.any() if grad else 0 < full.engaged.sum() < 8
    for name in ("t", "hp", "hc", "tau0", "engaged") + (("dhp", "dhc") if grad else ()):
        assert getattr(scalar, name).tobytes() == getattr(full, name).tobytes(), name


@pytest.mark.parametrize("block_rows", [16, 4], ids=["one-block", "blocks-of-4"])
def test_engine_errors_on_some_rows_name_the_callers_row(chain_model, block_rows):
    """The pack builder sees only the rows below the fits' reach (of a block): its "batch row" is an index
    among them, raised again as the caller's."""
    src = M.sources(chain_model, 10, seed=9, below_every=2)  # rows 0, 2, 4, 6 and 8 get packs
    src.thetas[6], src.f_min[6] = (8.0, 0.3, 0.2), 0.006  # far outside DOMAIN: no 4PN continuation
    with pytest.raises(RuntimeError, match=r"^J anchor has no root in the 4PN bracket \(batch row 6, \(q, chi1z") as e:
        Chain(chain_model)(src, block_rows=block_rows, extrapolate=True)
    assert type(e.value) is RuntimeError and e.value.rows == [6]


def test_caller_rows_renames_every_row_an_error_names():
    with pytest.raises(RuntimeError) as e, caller_rows([4, 9, 12]):
        raise RuntimeError("no anchor (batch row 2, theta) after batch row 1; batch row 7 is none of them")
    assert str(e.value) == "no anchor (batch row 12, theta) after batch row 9; batch row 7 is none of them"
    assert e.value.rows == [9, 12]
    unnamed = RuntimeError("no row here")
    with pytest.raises(RuntimeError) as e, caller_rows([4]):
        raise unnamed
    assert e.value is unnamed and not hasattr(unnamed, "rows")
    # Out of memory is the call's: the row the engine was at is not its cause.
    with pytest.raises(MemoryError) as e, caller_rows([4, 9]):
        raise MemoryError(f"{OUT_OF_MEMORY} (batch row 1, (q, chi1z, chi2z) = (2.900000, 0.310000, 0.040000))")
    assert type(e.value) is MemoryError and str(e.value) == OUT_OF_MEMORY and not hasattr(e.value, "rows")


def test_gradients_refuse_extended_rows(chain_model):
    src = M.sources(chain_model, 4, seed=2, below_every=4)
    with pytest.raises(ValueError, match="start below the fits' reach"):
        Chain(chain_model)(src, grad=True)


FAR_OUTSIDE = {1: (8.0, 0.3, 0.2), 2: (9.0, 0.0, 0.0), 6: (7.5, -0.1, 0.1), 9: (12.0, -0.2, 0.1), 11: (1e-3, 0.0, 0.0)}
REFUSED = "rows [4]: theta not finite; rows [7]: f_min at or above the fits' end (f22 at their last phase)"
NO_GRADIENT = "start below the fits' reach: their extension packs have no gradient kernel"


@pytest.mark.parametrize("block_rows", [12, 5, 1], ids=["one-block", "blocks-of-5", "rows-alone"])
@pytest.mark.parametrize(
    "case, kind",
    [("continuations", RuntimeError), ("refused-and-continuations", RefusedAndFailed), ("gradients", ValueError)],
)
def test_a_call_names_every_row_that_fails(chain_model, case, kind, block_rows):
    """One call raises one error naming every row that fails, by the caller's index, in its text and in
    `rows`: rows refused before the engine, rows whose 4PN continuation fails (far outside DOMAIN: the pack
    builder names the first only), rows grad=True refuses and rows that start too early, in any block.
    Without those rows the call succeeds."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 12, seed=10, below_every=3)  # rows 0, 3, 6 and 9 below the fits' reach
    grad = case == "gradients"
    parts, failing = [], set()
    if case != "continuations":
        src.thetas[4, 0], src.f_min[7] = np.nan, 0.02
        parts.append(REFUSED)
        failing |= {4, 7}
    if grad:
        src.f_min[[2, 10]] = 6e-4  # rows below the fits' reach that start before T_FIRST
        parts.append(f"rows [0, 2, 3, 6, 9, 10] {NO_GRADIENT}; rows [2, 10] leave the allowed span [-1000000.0, 80.0]")
        failing |= {0, 2, 3, 6, 9, 10}
    else:
        for row, theta in FAR_OUTSIDE.items():
            src.thetas[row], src.f_min[row] = theta, 0.006
            with pytest.raises(RuntimeError, match="^J anchor has no root in the 4PN bracket") as alone:
                chain(subset(src, [row]), extrapolate=True)
            parts.append(str(alone.value).replace("batch row 0,", f"batch row {row},"))
        failing |= set(FAR_OUTSIDE)
    with pytest.raises(kind) as e:
        chain(src, grad=grad, block_rows=block_rows, extrapolate=not grad)
    assert type(e.value) is kind and str(e.value) == "; ".join(parts)
    assert e.value.rows == sorted(failing)
    out = chain(subset(src, sorted(set(range(12)) - failing)), grad=grad, block_rows=block_rows, extrapolate=not grad)
    assert np.isfinite(out.hp).all() and (np.abs(out.hp).max(axis=1) > 0.01).all()


# A fresh process: NumPy's huge-page setting, then a chain built and called (after the setup), then the
# resident memory a freed 512 MB array of the program's own leaves behind, and the setting again.
PROCESS_SNIPPET = """
import json, os
import numpy as np
from examples import model as M
from examples.chain import Chain, keep_freed_memory

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

hugepage = getattr(np._core.multiarray, "_get_madvise_hugepage", lambda: None)
before = hugepage()
{setup}
model = M.build_model()
Chain(model)(M.sources(model, 8))
base = resident()
a = np.ones(2**26)  # 512 MiB, every page written
del a
print(json.dumps({{"kept_mib": (resident() - base) / 2**20, "before": before, "after": hugepage()}}))
"""

DROP_SETTER = "del np._core.multiarray._set_madvise_hugepage\n"


@pytest.mark.parametrize(
    "setup, kept, hugepage",
    [
        ("", "returned", "unchanged"),
        ("keep_freed_memory()", "kept", "off"),
        (DROP_SETTER + "keep_freed_memory()", "kept", "unchanged"),  # a NumPy without the private setter
    ],
    ids=["chain-alone", "keep_freed_memory", "keep_freed_memory-without-numpy-setter"],
)
def test_the_process_is_left_as_the_program_set_it(run_threads, setup, kept, hugepage):
    """A Chain changes no process-wide setting; keep_freed_memory() changes the allocator and NumPy's
    huge-page request when the program calls it, and works where NumPy lacks the setter."""
    out = json.loads(run_threads(PROCESS_SNIPPET.format(setup=setup), threads=(8,))[8])
    # The sanitized run's allocator (AddressSanitizer's, preloaded) takes no glibc allocator options.
    if kept == "kept" and "libasan" in os.environ.get("LD_PRELOAD", ""):
        kept = "returned"
    if kept == "returned":
        assert out["kept_mib"] <= 64, out
    else:
        assert out["kept_mib"] >= 400, out
    want = out["before"] if hugepage == "unchanged" or out["before"] is None else False  # None: no getter
    assert out["after"] == want, out


def outcome(chain, job):
    """What one call gives: its arrays' bytes, or its error's type, text and rows."""
    src, kwargs = job
    try:
        out = chain(src, **kwargs)
    except bdb.BdbQuit:  # a debugger's quit is not the call's outcome
        raise
    except Exception as e:
        return type(e), str(e), getattr(e, "rows", None)
    return tuple(None if a is None else np.asarray(a).tobytes() for a in dataclasses.astuple(out))


ROUNDS = 64  # over the jobs, shared by the threads: unlocked, 0.3-4% of the calls went wrong


@pytest.mark.parametrize("threads", [2, 4])
def test_a_shared_chain_gives_each_call_its_own_result(chain_model, threads):
    """Threads sharing one Chain, the interpreter switching between them every microsecond: each call
    gives, bit for bit, what it gives alone, or raises its own error.  Without the Chain's lock a call's
    coefficients, uploaded into the shared evaluators, were read by another's (wrong waveforms, or errors
    of the other call's shapes)."""
    refused = M.sources(chain_model, 3, seed=23, below_every=0)
    refused.thetas[2, 0] = np.nan
    jobs = [
        (M.sources(chain_model, 3, seed=21), {}),
        (M.sources(chain_model, 4, seed=22, below_every=0), {"grad": True}),
        (refused, {"grad": True}),
        (M.sources(chain_model, 1, seed=24, below_every=0), {"grad": True}),
        (M.sources(chain_model, 5, seed=25, below_every=3), {"block_rows": 2}),
        (M.sources(chain_model, 2, seed=26, below_every=0), {}),
    ]
    chain = Chain(chain_model)
    alone = [outcome(chain, job) for job in jobs]
    assert alone[2][0] is ValueError and alone[2][2] == [2]
    start, wrong = threading.Barrier(threads), []

    def run(k):
        start.wait()
        for i in range(ROUNDS // threads * len(jobs)):
            j = (i + k) % len(jobs)
            got = outcome(chain, jobs[j])
            if got != alone[j]:
                wrong.append((k, j, got if isinstance(got[0], type) else "other bits"))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        pool = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not wrong, f"{len(wrong)} of {ROUNDS * len(jobs)} calls: {wrong[:4]}"


def overtakes(calls):
    """{call: how many calls started after it and ended before it} for the calls (start, end) of a run."""
    by_end, counts = sorted(calls, key=lambda c: c[1]), {}
    for i, (start, end) in enumerate(by_end):
        n, j = 0, i - 1
        while j >= 0 and by_end[j][1] > start:  # ended while this call ran
            n += by_end[j][0] > start
            j -= 1
        counts[start, end] = n
    return counts


@pytest.mark.parametrize("loopers, main_calls", [(1, 60), (4, 0)], ids=["one-loops-main-calls", "four-loop"])
def test_calls_waiting_for_a_shared_chain_are_served_in_order(chain_model, loopers, main_calls):
    """Threads calling a shared Chain in loops (B = 1), and the main thread's calls among them: each call
    gets its turn in the order it asked, so none is overtaken by more than the calls in line ahead of it,
    and every thread gets its share.  Before, a thread that called in a loop took the turn again as it gave
    it back, ahead of the thread it had just woken: calls were overtaken 20-80 times, some threads got a
    fraction of the others' calls."""
    chain, src = Chain(chain_model), M.sources(chain_model, 1, seed=41, below_every=0)
    chain(src)
    stop, calls = threading.Event(), {k: [] for k in range(loopers + 1)}

    def loop(k):
        while not stop.is_set():
            t0 = time.perf_counter_ns()
            chain(src)
            calls[k].append((t0, time.perf_counter_ns()))

    pool = [threading.Thread(target=loop, args=(k,)) for k in range(1, loopers + 1)]
    for t in pool:
        t.start()
    time.sleep(0.1)
    end = time.monotonic() + 1.5
    for _ in range(main_calls):
        t0 = time.perf_counter_ns()
        chain(src)
        calls[0].append((t0, time.perf_counter_ns()))
    while time.monotonic() < end:
        time.sleep(0.01)
    stop.set()
    for t in pool:
        t.join()
    everyone = [c for k in calls for c in calls[k]]
    over = overtakes(everyone)
    if main_calls:
        span = (calls[0][0][0], calls[0][-1][1])  # the main thread's share while it called
        during = [c for c in everyone if span[0] <= c[0] and c[1] <= span[1]]
        assert max(over[c] for c in calls[0]) <= 2, sorted(over[c] for c in calls[0])[-5:]
        assert main_calls >= len(during) / 3, (main_calls, len(during))
    else:
        counts = [len(calls[k]) for k in range(1, loopers + 1)]
        assert max(over.values()) <= loopers, sorted(over.values())[-5:]
        assert min(counts) >= 0.7 * max(counts), counts


@pytest.mark.parametrize("signal_from", ["a-timer", "the-holding-thread", "interrupt_main"])
def test_a_handler_that_joins_the_thread_behind_a_waiting_main_thread_returns(chain_model, signal_from):
    """A call ahead holds a shared Chain 0.3 s (its timer sleeps in the first stage); the main thread calls
    and waits first in line, and a thread calling in a loop comes behind it.  SIGALRM's handler on the main
    thread stops that thread and joins it, as a graceful shutdown does: the join returns once the thread's
    call ends, and the main thread's call then gives its bits.  The signal comes from a timer at the main
    thread midway, or is raised by the call ahead as its sleep ends, about 1 ms before it leaves, at its
    own thread or by interrupt_main (neither wakes the main thread's wait).  Before, the turn was handed to
    the main thread's place while its handler ran (a timer's), or the wait took the turn with the handler
    pending and it ran inside the call (the others): the join waited for the handler and timed out."""
    chain, src = Chain(chain_model), M.sources(chain_model, 1, seed=41, below_every=0)
    alone = chain(src)
    want = [np.asarray(a).tobytes() for a in (alone.hp, alone.hc)]
    inside, stop, report = threading.Event(), threading.Event(), {}

    def slow_first_stage(name):
        if not inside.is_set():
            inside.set()
            time.sleep(0.3)
            if signal_from == "the-holding-thread":
                signal.pthread_kill(threading.get_ident(), signal.SIGALRM)
            elif signal_from == "interrupt_main":
                _thread.interrupt_main(signal.SIGALRM)
        return contextlib.nullcontext()

    def loop():
        while not stop.is_set():
            chain(src)

    ahead = threading.Thread(target=chain, args=(src,), kwargs={"timer": slow_first_stage})
    behind = threading.Thread(target=loop)

    def on_alarm(signum, frame):
        stop.set()
        t0 = time.monotonic()
        behind.join(3)
        report["joined"], report["join_s"] = not behind.is_alive(), time.monotonic() - t0

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        ahead.start()
        assert inside.wait(30)
        threading.Timer(0.05, behind.start).start()  # behind the main thread's wait
        if signal_from == "a-timer":
            signal.setitimer(signal.ITIMER_REAL, 0.15)
        out = chain(src)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        stop.set()
        ahead.join(30)
        behind.join(30)
    assert report["joined"], f"the join timed out after {report['join_s']:.2f} s"
    assert report["join_s"] < 1.0, report
    assert [np.asarray(a).tobytes() for a in (out.hp, out.hc)] == want


UPLOADS = ("set_coefficients", "set_gradient_coefficients")  # into a Chain's evaluators, read by the next step


@pytest.mark.parametrize("hook", ["signal", "profiler"])
def test_a_call_from_inside_a_call_leaves_it_alone(chain_model, hook):
    """Python code run on the calling thread in the middle of a call (a SIGALRM handler every few
    milliseconds, or a profiler hook each time an upload into an evaluator returns) calls the same Chain:
    every outer call gives, bit for bit, what it gives alone, or its own error, and so does every inner
    call.  Before, the inner call uploaded its rows into the evaluators the outer call had just uploaded
    into and was about to read: the outer call gave another source point's waveform, or raised
    `t must be (N,) or (B, N)`."""
    refused = M.sources(chain_model, 4, seed=43, below_every=0)
    refused.thetas[1, 0] = np.nan
    outer = [
        (M.sources(chain_model, 1, seed=41, below_every=0), {}),
        (M.sources(chain_model, 6, seed=42, below_every=3), {}),  # rows 0 and 3 below the fits' reach
        (M.sources(chain_model, 3, seed=44, below_every=0), {"grad": True}),
        (refused, {"grad": True}),
        (M.sources(chain_model, 5, seed=45, below_every=2), {"block_rows": 2}),
        (M.sources(chain_model, 1, seed=46, below_every=0), {"grad": True}),
    ]
    inner_refused = M.sources(chain_model, 2, seed=49, below_every=0)
    inner_refused.f_min[1] = np.nan
    inner = [
        (M.sources(chain_model, 1, seed=47, below_every=1), {}),
        (M.sources(chain_model, 2, seed=48, below_every=0), {"grad": True}),
        (inner_refused, {}),
    ]
    chain = Chain(chain_model)
    alone = [outcome(chain, job) for job in outer]
    inner_alone = [outcome(chain, job) for job in inner]
    assert alone[3][0] is ValueError and inner_alone[2][0] is ValueError
    inside, inner_wrong, outer_wrong = [False], [], []
    delays = iter(np.random.default_rng(50).uniform(5e-4, 3e-3, 10**6))

    def call_inside():
        if inside[0]:  # only in the middle of an outer call
            k = len(inner_wrong) % len(inner)
            inner_wrong.append(outcome(chain, inner[k]) != inner_alone[k])

    def alarm(*_):
        call_inside()
        # The next alarm a while after this call ends: the outer call goes on, however slow the inner.
        signal.setitimer(signal.ITIMER_REAL, next(delays))

    def profiler(frame, event, arg):
        if event == "c_return" and getattr(arg, "__name__", None) in UPLOADS:
            call_inside()

    rounds = 60 if hook == "signal" else 4
    previous = signal.signal(signal.SIGALRM, alarm) if hook == "signal" else None
    try:
        if hook == "signal":
            signal.setitimer(signal.ITIMER_REAL, next(delays))
        for i in range(rounds * len(outer)):
            j = i % len(outer)
            inside[0] = True
            if hook == "profiler":
                sys.setprofile(profiler)
            try:
                got = outcome(chain, outer[j])
            finally:
                sys.setprofile(None)
                inside[0] = False
            if got != alone[j]:
                outer_wrong.append((j, got if isinstance(got[0], type) else "other bits"))
    finally:
        if hook == "signal":
            # A handler that re-arms no timer first: an alarm already taken but not yet handled would
            # otherwise set the timer again after it is stopped, and end the process under the default.
            signal.signal(signal.SIGALRM, lambda *_: None)
            signal.setitimer(signal.ITIMER_REAL, 0.0)
            signal.signal(signal.SIGALRM, previous)
    assert not outer_wrong, f"{len(outer_wrong)} of {rounds * len(outer)} outer calls: {outer_wrong[:4]}"
    assert len(inner_wrong) >= rounds * len(outer), "too few calls inside"
    assert not any(inner_wrong), f"{sum(inner_wrong)} of {len(inner_wrong)} inner calls"


def call_elsewhere(chain, job, timeout=20.0):
    """The outcome of a call of `job` from another thread, or None where it is still waiting after `timeout`
    seconds (the thread is left behind, a daemon)."""
    got = []
    thread = threading.Thread(target=lambda: got.append(outcome(chain, job)), daemon=True)
    thread.start()
    thread.join(timeout)
    return got[0] if got else None


def qualname(code_or_frame):
    code = getattr(code_or_frame, "f_code", code_or_frame)
    return getattr(code, "co_qualname", None) or getattr(code_or_frame, "__qualname__", repr(code_or_frame))


def free_tool_id():
    return next(i for i in range(6) if sys.monitoring.get_tool(i) is None)


class Hooks:
    """Each way a tool runs Python code of its own during a call, as install(tick) -> remove: tick(where) at
    each of its events, where `tick` may raise."""

    @staticmethod
    def profile(tick):  # every event: call, return, c_call, c_return, c_exception
        sys.setprofile(lambda frame, event, arg: tick((event, qualname(arg if event.startswith("c_") else frame))))
        return lambda: sys.setprofile(None)

    @staticmethod
    def trace(kind):
        def install(tick):
            def tracer(frame, event, arg):
                frame.f_trace_opcodes = kind == "opcode"
                if event == kind:
                    tick((event, qualname(frame), frame.f_lineno))
                return tracer

            sys.settrace(tracer)
            return lambda: sys.settrace(None)

        return install

    @staticmethod
    def monitoring(name):
        def install(tick):
            mon, tool = sys.monitoring, free_tool_id()
            event = getattr(mon.events, name)
            mon.use_tool_id(tool, "test")
            mon.register_callback(tool, event, lambda code, *rest: tick((name, qualname(code), rest[0])))
            mon.set_events(tool, mon.events.CALL if name == "C_RETURN" else event)  # C_RETURN comes with CALL

            def remove():
                mon.set_events(tool, 0)
                mon.register_callback(tool, event, None)
                mon.free_tool_id(tool)

            return remove

        return install


HOOKS = {
    "setprofile": Hooks.profile,
    "settrace-line": Hooks.trace("line"),
    "settrace-opcode": Hooks.trace("opcode"),
    **{f"monitoring-{e}": Hooks.monitoring(e) for e in ("LINE", "INSTRUCTION", "CALL", "PY_START", "PY_RETURN")},
    "monitoring-C_RETURN": Hooks.monitoring("C_RETURN"),
}


class Quitter(bdb.Bdb):
    """A debugger that steps through every line and quits (as pdb's `q`) at stop number `at`."""

    def __init__(self, at, backend):
        super().__init__(backend=backend)
        self.at, self.stops = at, []

    def user_line(self, frame):
        self.stops.append(("line", qualname(frame), frame.f_lineno))
        if len(self.stops) - 1 == self.at:
            self.set_quit()  # Bdb raises BdbQuit as this returns
        else:
            self.set_step()


def hooked_call(chain, job, hook, at, kept):
    """The outcome of a call of `job` under `hook`, which raises at its event or stop number `at` (None:
    never), and the hook's events; an exception the hook raised is kept in `kept` (with its traceback, as an
    interactive session keeps its last one) and the outcome is then None."""
    if hook.startswith("bdb"):
        debugger = Quitter(at, hook.split("-")[1])

        def run():
            try:
                return outcome(chain, job)
            except bdb.BdbQuit as e:
                kept.append(e)
                return None

        return debugger.runcall(run), debugger.stops
    events, armed = [], [False]

    def tick(where):
        if armed[0] and where[1] != "hooked_call":  # not in this harness's own steps
            events.append(where)
            if len(events) - 1 == at:
                raise KeyboardInterrupt(f"at {where}")

    remove = HOOKS[hook](tick)
    try:
        armed[0] = True
        got = outcome(chain, job)
    except KeyboardInterrupt as e:
        kept.append(e)
        got = None
    finally:
        armed[0] = False
        remove()
    return got, events


# Where the turn is entered and left (the chain's own steps around the call, the engine's turn): a hook's
# exception at each of their events is tried, and at evenly spread events of the rest of the call, up to
# about POINTS of those.  (Every event of every case, once: 21,000 runs, five minutes.)
TURN_STEPS = {"outcome", "Chain.__call__", "Turns.run", "Turns._at", "_Turn.run"}
POINTS = 250


def tried(points):
    every = math.ceil(len(points) / POINTS)
    return [k for k, where in enumerate(points) if k % every == 0 or where[1] in TURN_STEPS or k == len(points) - 1]


@pytest.mark.parametrize("hook", [*HOOKS, "bdb-settrace", "bdb-monitoring"])
@pytest.mark.parametrize("refused", [True, False], ids=["refused-call", "one-row-call"])
def test_a_hooks_exception_anywhere_in_a_call_leaves_the_chain_free(chain_model, hook, refused):
    """A hook (a profiler, a tracer at every line or instruction, each sys.monitoring event, a debugger
    quitting) raises at its k-th event of a call, and the exception is kept: after each, a call
    from another thread ends with its own result, this thread's next call gives its own, and no call is
    left a level deeper.  Before, the turn was taken and given back in Python, where a hook runs at every
    line and instruction: an exception from one in the `finally` left the turn held for good."""
    src = M.sources(chain_model, 1, seed=41, below_every=0)
    if refused:  # refused at its first check: a sampler's bad proposal
        src.thetas[0, 0] = np.nan
    job, chain = (src, {}), Chain(chain_model)
    alone = outcome(chain, job)
    assert (alone[0] is ValueError) == refused
    got, points = hooked_call(chain, job, hook, None, [])
    assert got == alone, got
    assert len(points) > (70 if "PY_" in hook else 140), points
    kept, wrong, ks = [], [], tried(points)
    assert {w[1] for w in points} & TURN_STEPS or "RETURN" in hook  # a refused call's steps return no value
    for k in ks:
        where = points[k]
        hooked_call(chain, job, hook, k, kept)
        elsewhere = call_elsewhere(chain, job)
        assert elsewhere is not None, f"a call from another thread waits for ever after the exception at {where}"
        if not (elsewhere == alone and outcome(chain, job) == alone):
            wrong.append(where)
    assert len(kept) >= len(ks) - 3, f"{len(kept)} of {len(ks)} exceptions reached the caller"
    assert not wrong, f"{len(wrong)} of {len(ks)}: {wrong[:4]}"
    assert list(chain._turns._sets) == [0], "a call was left a level deeper"


# A storm of real SIGINTs at the main thread, every 0.3 ms, whose handler raises KeyboardInterrupt once per
# call, during calls refused at their first check (and one-row calls every tenth), while another thread
# shares the Chain with one-row calls throughout, and a line counter or profiler runs on the main thread
# (put back where an interrupt that landed in it removed it, as the interpreter does): every result right,
# and afterwards a call from another thread ends.
SIGINT_SNIPPET = """
import json, signal, sys, threading, time, trace
import numpy as np
from examples import model as M
from examples.chain import Chain
model = M.build_model()
chain = Chain(model)
one = M.sources(model, 1, seed=41, below_every=0)
refused = M.Sources(np.array([[np.nan, 0.1, 0.2]]), 0.0078, 0.7, 1.9)

def outcome(src):
    try:
        out = chain(src)
    except ValueError as e:
        return str(e)
    return [np.asarray(a).tobytes().hex() for a in (out.hp, out.hc)]

alone = {{"one": outcome(one), "refused": outcome(refused)}}
armed, stop = [False], threading.Event()

def interrupt(signum, frame):
    if armed[0]:
        armed[0] = False
        raise KeyboardInterrupt

def send(main):
    while not stop.is_set():
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(0.0003)

def share():
    while not stop.is_set():
        counts["shared"] += 1
        counts["shared wrong"] += outcome(one) != alone["one"]

lines = {{}}

def count_line(code, line):
    lines[code, line] = lines.get((code, line), 0) + 1

def profiler(frame, event, arg):
    lines[event] = lines.get(event, 0) + 1

counter = trace.Trace(count=1, trace=0)  # python -m trace --count
hook = {hook!r}
if hook == "monitoring-lines":  # as coverage tools count lines
    tool = sys.monitoring.COVERAGE_ID
    sys.monitoring.use_tool_id(tool, "lines")
    sys.monitoring.register_callback(tool, sys.monitoring.events.LINE, count_line)
    sys.monitoring.set_events(tool, sys.monitoring.events.LINE)

def hooked():
    if hook == "trace-count" and sys.gettrace() is None:
        sys.settrace(counter.globaltrace)
    if hook == "profiler" and sys.getprofile() is None:
        sys.setprofile(profiler)

signal.signal(signal.SIGINT, interrupt)
counts = dict(calls=0, interrupted=0, wrong=0, shared=0)
counts["shared wrong"] = 0
kept = []
threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in ((send, (threading.get_ident(),)), (share, ()))]
for t in threads:
    t.start()
end = time.monotonic() + 120.0  # a bound: the sanitizers' build is a few times slower
while counts["interrupted"] < {interrupts} and time.monotonic() < end:
    name = "one" if counts["calls"] % 10 == 0 else "refused"
    hooked()
    try:
        armed[0] = True
        got = outcome(one if name == "one" else refused)
        counts["wrong"] += got != alone[name]
    except KeyboardInterrupt as e:
        kept.append(e)
        counts["interrupted"] += 1
    finally:
        armed[0] = False
    counts["calls"] += 1
sys.settrace(None)
sys.setprofile(None)
stop.set()
for t in threads:
    t.join(20)
counts["hook events"] = sum(counter.counts.values()) + sum(lines.values())
counts["the sharing thread ended"] = not threads[1].is_alive()
signal.signal(signal.SIGINT, signal.default_int_handler)
got = []
other = threading.Thread(target=lambda: got.append(outcome(one)), daemon=True)
other.start()
other.join(20)
counts["another thread's call ended"] = bool(got) and got[0] == alone["one"]
counts["next call right"] = outcome(one) == alone["one"]
print(json.dumps(counts))
"""


@pytest.mark.parametrize("hook", ["none", "trace-count", "monitoring-lines", "profiler"])
def test_real_interrupts_leave_the_chain_free(run_threads, hook):
    """Thousands of real SIGINTs landing wherever the interpreter is in fast calls (refused at their first
    check, a few microseconds each), in waits for the turn another thread holds, and inside a hook: no
    result is wrong, the other thread goes on, and afterwards a call from another thread ends.  Before,
    about one interrupt in ten left the turn held, and every other thread's call waited for ever; with
    the turn given back by Python, one in a thousand or two landing in a line counter did."""
    out = json.loads(run_threads(SIGINT_SNIPPET.format(interrupts=1500, hook=hook), threads=(1,))[1])
    assert out["interrupted"] >= 1500 and out["shared"] >= 20, out
    assert (out["hook events"] > 1000) == (hook != "none"), out
    assert out["wrong"] == out["shared wrong"] == 0, out
    assert out["the sharing thread ended"] and out["another thread's call ended"] and out["next call right"], out


def test_a_turns_call_gives_its_own_result_or_exception_unchanged():
    """Through the engine's turn, a call's result is its own object and its exception the very one raised:
    its type, text, attributes, notes and traceback (down to the raising line) as they were."""
    turns, raised = C.Turns(lambda: object()), []

    def call(evaluators, fail):
        assert evaluators is turns._sets[0]
        if not fail:
            return raised
        e = RefusedAndFailed("rows [1]: refused; rows [2]: failed")
        e.rows = [1, 2]
        e.add_note("a note")
        raised.append(e)
        raise e

    assert turns.run(call, False) is raised
    with pytest.raises(RefusedAndFailed) as info:
        turns.run(call, True)
    assert info.value is raised[0] and info.value.rows == [1, 2] and info.value.__notes__ == ["a note"]
    assert [f.name for f in info.traceback][-3:] == ["run", "_at", "call"]


def test_a_wait_for_the_turn_holds_neither_the_interpreters_lock_nor_a_core():
    """A thread waiting half a second for the turn uses no CPU and lets the other threads run Python."""
    turns, holding, release, cpu = C.Turns(object), threading.Event(), threading.Event(), []
    holder = threading.Thread(target=turns.run, args=(lambda _: (holding.set(), release.wait()),))
    holder.start()
    holding.wait()

    def wait():
        t0 = time.thread_time()
        turns.run(lambda _: None)
        cpu.append(time.thread_time() - t0)

    waiter = threading.Thread(target=wait)
    waiter.start()
    spins, end = 0, time.monotonic() + 0.5
    while time.monotonic() < end:
        spins += 1
    assert not cpu, "the waiter did not wait"
    release.set()
    holder.join()
    waiter.join()
    assert cpu[0] < 0.05 and spins > 10_000, (cpu, spins)


# fork() while a thread is in the middle of a chain call (a worker thread, or the forking thread itself, from
# the call's timer): in the child a call refused at its first check and a one-row call each end at once, with
# their refusal and the engine's RuntimeError (no kernels after a fork), after the call the forking thread was
# in ends there with that RuntimeError too; the parent's calls give their own results.
FORK_SNIPPET = """
import contextlib, json, os, select, signal, threading, time, warnings
import numpy as np
from examples import model as M
from examples.chain import Chain

warnings.simplefilter("ignore", DeprecationWarning)  # the fork of a multi-threaded process
model = M.build_model()
chain = Chain(model)
big = M.sources(model, 64, seed=1, below_every=0)
one = M.sources(model, 1, seed=41, below_every=0)
refused = M.Sources(np.array([[np.nan, 0.1, 0.2]]), 0.0078, 0.7, 1.9)

def outcome(src, **kwargs):
    t0 = time.monotonic()
    try:
        out = chain(src, **kwargs)
        got = [np.asarray(a).tobytes().hex() for a in (out.hp, out.hc)]
    except (ValueError, RuntimeError) as e:
        got = type(e).__name__ + ": " + str(e)[:60]
    return got, time.monotonic() - t0

alone = {{"big": outcome(big, grad=True)[0], "one": outcome(one)[0]}}
inside, forked, child, pipe = threading.Event(), threading.Event(), {{}}, []

def fork():
    # True in the child, which writes its results into the pipe; the parent reads them (30 s at most).
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        pipe.append(write)
        return True
    os.close(write)
    ready, _, _ = select.select([read], [], [], 30.0)
    if ready:
        child.update(json.loads(os.read(read, 1 << 16) or b"{{}}"))
    else:
        child["waiting"] = True
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(read)
    return False

def in_child(**results):
    results.update(refused=outcome(refused), one=outcome(one))
    os.write(pipe[0], json.dumps(results).encode())
    os._exit(0)

@contextlib.contextmanager
def stage(name):
    if not inside.is_set():
        inside.set()
        if {in_call!r} == "this thread":
            fork()  # the child goes on with the call
        else:
            forked.wait()
    yield

parent = {{}}
if {in_call!r} == "this thread":
    got = outcome(big, grad=True, timer=stage)
    if pipe:
        in_child(call=got)
    parent["big"] = got[0] == alone["big"]
else:
    worker = threading.Thread(target=lambda: parent.update(big=outcome(big, grad=True, timer=stage)[0] == alone["big"]))
    worker.start()
    inside.wait()
    if fork():
        in_child()
    forked.set()
    worker.join()
parent["one"] = outcome(one)[0] == alone["one"]
print(json.dumps({{"child": child, "parent": parent}}))
"""


@pytest.mark.parametrize("in_call", ["another thread", "this thread"])
def test_a_child_forked_mid_call_never_waits_for_the_turn(run_threads, in_call):
    """Before, a child forked while another thread was in a call waited for ever on a turn held by a thread
    it does not have."""
    out = json.loads(run_threads(FORK_SNIPPET.format(in_call=in_call), threads=(8,))[8])
    child, forked = out["child"], "RuntimeError: this process was forked after dizevezaze was imported"
    assert "waiting" not in child, out
    assert child["refused"][0] == "ValueError: rows [0]: theta not finite", out
    assert child["one"][0].startswith(forked), out
    assert child["refused"][1] < 5 and child["one"][1] < 5, out
    if in_call == "this thread":  # the call it was in went on there, and gave the turn back
        assert child["call"][0].startswith(forked), out
    assert out["parent"] == {"big": True, "one": True}, out


@pytest.mark.parametrize("refused", [False, True], ids=["rows-fine", "with-a-refused-row"])
@pytest.mark.parametrize("block_rows", [6, 2], ids=["one-block", "blocks-of-2"])
def test_out_of_memory_is_the_calls(chain_model, monkeypatch, refused, block_rows):
    """The pack builder out of memory (as it says it, naming the row it was at) on the last pack it builds
    (of the one block, of the second of blocks of two): the call raises MemoryError, no row in its text and
    no `rows`, also where rows are refused; before, the rows were reported as failing, or RefusedAndFailed
    with the refused ones."""
    src = M.sources(chain_model, 6, seed=27, below_every=2)  # rows 0, 2 and 4 below the fits' reach
    if refused:
        src.thetas[1, 0] = np.nan
    build, calls = C.dz.build_extension_pack_batch, []

    def short_of_memory(*args):
        calls.append(1)
        if len(calls) == (1 if block_rows == 6 else 2):
            raise MemoryError(f"{OUT_OF_MEMORY} (batch row 0, (q, chi1z, chi2z) = (2.900000, 0.310000, 0.040000))")
        return build(*args)

    monkeypatch.setattr(C.dz, "build_extension_pack_batch", short_of_memory)
    with pytest.raises(MemoryError) as e:
        Chain(chain_model)(src, block_rows=block_rows)
    assert type(e.value) is MemoryError and str(e.value) == OUT_OF_MEMORY and not hasattr(e.value, "rows")
    shown = e.value.__cause__ or (None if e.value.__suppress_context__ else e.value.__context__)
    assert shown is None, "the engine's text, naming a row, shown with it"


# A fresh process whose address space is limited, after the model and a first call, to what it holds then
# plus HEADROOM: the extension packs of rows near the span's edge (f_min 0.00054) take more.
OUT_OF_MEMORY_SNIPPET = """
import json, resource
import numpy as np
from examples import model as M
from examples.chain import Chain
model = M.build_model()
chain = Chain(model)
chain(M.sources(model, 2))
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + {headroom}, resource.getrlimit(resource.RLIMIT_AS)[1]))
thetas = np.array([[np.nan, 0.0, 0.0], [2.9, 0.31, 0.04], [1.8, 0.41, 0.43]])
for rows in (thetas, thetas[1:]):
    try:
        chain(M.Sources(rows, 0.00054, 0.7, 1.9))
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e), getattr(e, "rows", None)]))
"""


@needs_an_address_space_limit
def test_out_of_memory_under_an_address_space_limit(run_threads):
    """As a batch system's `ulimit -v` leaves it: out of memory in the pack builder, with a refused row and
    without, is MemoryError with no row, on one thread and on eight.  Before, RefusedAndFailed naming
    every row, and MemoryError with `rows`."""
    for n, out in run_threads(OUT_OF_MEMORY_SNIPPET.format(headroom=64 * 2**20)).items():
        for line in out.splitlines():
            assert json.loads(line) == ["MemoryError", OUT_OF_MEMORY, None], (n, line)


@pytest.mark.parametrize("option", ["--repeats=0", "--repeats=-2", "--batch=0"])
def test_the_demo_refuses_counts_below_one(option):
    """A usage error (exit 2, naming the option) before any work; --repeats 0 ended in an IndexError
    traceback from the workers."""
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    done = subprocess.run([sys.executable, "-m", "examples.demo", option], env=env, capture_output=True, text=True)
    name = option.split("=")[0]
    assert done.returncode == 2 and f"error: {name} must be at least 1" in done.stderr, done.stderr


# The demo as `python -m examples.demo ARGS` runs it, in a process whose address space is limited to what it
# holds after importing the chain and building the model, plus 256 MiB: the sources of 10^7 rows would not fit
# (but for AddressSanitizer, which reserves terabytes of address space: no limit then).  On one thread, as the
# demo's first worker runs: that worker, which inherits the limit, has about as much room (each thread of the
# team reserves its own stack and heap).  `memory`, where not 0, is the machine's memory the demo is told (its
# workers are not).  Last on stderr: the process's peak resident memory, VmHWM.
DEMO_SNIPPET = """
import resource, runpy, sys
from examples import chain, model
model.build_model()
chain.MEMORY_BYTES = {memory} or chain.MEMORY_BYTES
if {limit}:
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 2**28, resource.getrlimit(resource.RLIMIT_AS)[1]))
sys.argv = ["demo", *{args!r}]
try:
    runpy.run_module("examples.demo", run_name="__main__", alter_sys=True)
finally:
    with open("/proc/self/status") as f:
        print(next(line.strip() for line in f if line.startswith("VmHWM:")), file=sys.stderr)
"""


def run_demo(args, memory=0):
    """DEMO_SNIPPET run with `args`: the finished process, and its peak resident bytes."""
    env = dict(os.environ, PYTHONPATH=child_pythonpath(), KOKKOS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = DEMO_SNIPPET.format(limit=not ASAN, args=args, memory=memory)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    peak = re.search(r"^VmHWM:\s+(\d+) kB$", done.stderr, re.M)
    assert peak, done.stderr
    return done, int(peak[1]) * 1024


def bytes_needed(stderr, B):
    """The bytes named by the demo's refusal of --batch B, or None."""
    need = re.search(rf"error: --batch {B}: its results would need at least ([\d,]+) bytes ", stderr)
    return need and int(need[1].replace(",", ""))


def held_at_once(model, B, monkeypatch, widening=True):
    """The bytes of the results a demo worker holds at once for its batch of B rows: two calls' hp and hc, or
    the values' and two gradient calls' on the rows in reach; or (`widening`), while a call widens its
    results, the old and the new ones beside the previous call's (or the values') output."""
    widened, widenings = C.Chain._widened, []

    def spy(out, done, B, N, shapes):
        new = widened(out, done, B, N, shapes)
        if widening:
            widenings[-1].append(sum(new[k].nbytes + (out[k].nbytes if k in out else 0) for k in shapes))
        return new

    monkeypatch.setattr(C.Chain, "_widened", staticmethod(spy))
    chain = Chain(model)
    src = M.sources(model, B)
    widenings.append([0])
    out = chain(src)
    values = out.hp.nbytes + out.hc.nbytes
    held = values + max(values, *widenings[-1])
    inside = np.flatnonzero(~out.engaged)
    if inside.size:
        widenings.append([0])
        g = chain(subset(src, inside), grad=True)
        grads = sum(a.nbytes for a in (g.hp, g.hc, g.dhp, g.dhc))
        held = max(held, values + grads + max(grads, *widenings[-1]))
    return held


@pytest.mark.parametrize(
    "args", [["--batch=10000000"], ["--batch=1000000000000"], ["--worker", "--batch=10000000"]], ids=str
)
def test_the_demo_refuses_a_batch_beyond_memory(args):
    """A usage error (exit 2) naming --batch and the bytes its results need, before anything of the batch's
    size is made (its sources included), and in a worker started by hand too; before, 10^7 rows ran until the
    out-of-memory killer ended the demo."""
    done, _ = run_demo(args)
    need = bytes_needed(done.stderr, args[-1].split("=")[1])
    assert done.returncode == 2 and need and done.stdout == "", done.stderr
    assert need > C.MEMORY_BYTES and f"machine's memory ({C.MEMORY_BYTES:,} bytes)" in done.stderr


@pytest.mark.parametrize("B, short", [(64, 1), (257, 0)], ids=["64 rows", "257 rows widened"])
@pytest.mark.parametrize("worker", [False, True], ids=["parent", "worker"])
def test_the_demo_refuses_a_drawn_batch_whose_results_exceed_memory(chain_model, monkeypatch, capsys, worker, B, short):
    """On a machine `short` bytes short of what two calls' results of B rows hold, --batch B is refused,
    before the workers start (or a worker's runs), from its drawn source points' starts: the bound from the
    model alone counts a quarter of those bytes and passes it.  257 rows, on a machine of exactly those
    bytes: a third block's longer grid widens the results of both runs, which then hold more."""
    memory = held_at_once(chain_model, B, monkeypatch, widening=False) - short
    monkeypatch.setattr(demo, "MEMORY_BYTES", memory)
    assert demo.check_memory(argparse.ArgumentParser(), chain_model, B) < memory / 2
    monkeypatch.setattr(demo, "run_workers", lambda *args: pytest.fail("the workers started"))
    monkeypatch.setattr(demo, "worker", lambda *args: pytest.fail("the worker's runs started"))
    monkeypatch.setattr(sys, "argv", ["demo", *(["--worker"] if worker else []), "--batch", str(B)])
    with pytest.raises(SystemExit) as done:
        demo.main()
    err = capsys.readouterr().err
    assert done.value.code == 2 and memory < bytes_needed(err, B), err
    assert f"machine's memory ({memory:,} bytes)" in err


@pytest.mark.parametrize("B", [1, 9, 64, 257, 300])
def test_the_demos_memory_check_counts_no_more_than_the_runs_hold(chain_model, monkeypatch, B):
    """A batch that fits passes, and the bytes counted for it, from the model alone or from its drawn source
    points, are at most what a worker holds at once (9 rows: 3 below the reach; 257 and 300: several blocks,
    257 widening the results of both runs)."""
    parser = argparse.ArgumentParser()
    held = held_at_once(chain_model, B, monkeypatch)
    assert 0 < demo.check_memory(parser, chain_model, B) <= held
    assert 0 < demo.check_batch_memory(parser, chain_model, M.sources(chain_model, B)) <= held


def rows_round_alike(rows):
    """Whether this NumPy's BLAS gives each row of a product of the GPR's shape ((B, 64) times (64, 2)) the same
    bits in calls of `rows` rows as in one call (the reference BLAS does; OpenBLAS picks kernels by size)."""
    rng = np.random.default_rng(0)
    a, w = rng.random((3 * rows + 5, 64)), rng.random((64, 2))
    return b"".join((a[r : r + rows] @ w).tobytes() for r in range(0, len(a), rows)) == (a @ w).tobytes()


@pytest.mark.parametrize("rows, B", [(M.DRAW_ROWS, 3 * M.DRAW_ROWS + 123), (7, 7 * 5 + 3)], ids=["default", "7 rows"])
def test_sources_drawn_in_blocks_are_the_batch_drawn_at_once(chain_model, monkeypatch, rows, B):
    """sources() computes the reach in blocks of DRAW_ROWS rows, with the same bits as one block of the whole
    batch: several blocks and a ragged last one, at the default size and at one of 7 rows."""
    if not rows_round_alike(rows):
        pytest.skip("this NumPy's BLAS rounds a row by the number of rows in the call: blocks change its bits")
    monkeypatch.setattr(M, "DRAW_ROWS", rows)
    blocked = M.sources(chain_model, B)
    monkeypatch.setattr(M, "DRAW_ROWS", B)
    whole = M.sources(chain_model, B)
    for name, a in vars(whole).items():
        assert a.shape == (B, 3)[: a.ndim] and a.tobytes() == getattr(blocked, name).tobytes(), name


@pytest.fixture(scope="module")
def first_refusals_peak():
    """The peak resident bytes of the demo refusing 10^7 rows from the model alone, under DEMO_SNIPPET's
    limit."""
    done, peak = run_demo(["--batch=10000000"])
    assert done.returncode == 2, done.stderr
    return peak


SMALL_MACHINE = 2**32  # the memory the demo is told, 4 GiB: about 16,000 rows fit, 93,000 pass the model's bound


@needs_an_address_space_limit
@pytest.mark.parametrize("share", [0.4, 1.0], ids=["0.4 of the largest", "the largest"])
def test_the_demo_refuses_a_drawn_batch_in_the_first_refusals_memory(
    chain_model, monkeypatch, first_refusals_peak, share
):
    """A batch that passes the model's bound (`share` of the largest that does) but not its drawn source
    points' is refused as a usage error (exit 2) naming --batch, under an address-space limit, and holds at
    its peak no more than the refusal from the model alone, its source points (48 bytes a row) twice over
    and 16 MiB.  Before, drawing it made the GPR's kernel rows of the whole batch at once, 1.5 kB a row and
    its temporaries: 135 MiB more than the bound at 37,088 rows, and at 92,720 out of memory under the limit
    (a traceback, exit 1)."""
    monkeypatch.setattr(demo, "MEMORY_BYTES", SMALL_MACHINE)
    parser = argparse.ArgumentParser()
    largest = int(SMALL_MACHINE / demo.check_memory(parser, chain_model, 4000) * 4000) // 4 * 4
    B = int(share * largest)
    assert demo.check_memory(parser, chain_model, B) <= SMALL_MACHINE
    done, peak = run_demo([f"--batch={B}"], memory=SMALL_MACHINE)
    assert done.returncode == 2 and bytes_needed(done.stderr, B) > SMALL_MACHINE, done.stderr
    assert peak <= first_refusals_peak + 2 * 48 * B + 2**24, (peak, first_refusals_peak)


@needs_an_address_space_limit
@pytest.mark.parametrize("worker", [False, True], ids=["relayed from the worker", "in a worker run by hand"])
def test_the_demo_out_of_memory_is_a_usage_error(worker):
    """Out of memory under an address-space limit, in a worker (its first call's results of 10,000 rows take
    hundreds of MB), is a usage error, exit 2, whose one line names --batch, in the worker and in the parent
    that started it; no other error is shown.  Before, a MemoryError traceback, and "the 1-thread worker
    failed", exit 1."""
    done, _ = run_demo([*(["--worker"] if worker else []), "--batch=10000"])
    lines = done.stderr.splitlines()  # the usage, the error, VmHWM
    error = "error: --batch 10000: out of memory (MemoryError) under a limit on the demo's memory"
    assert done.returncode == 2 and lines[0].startswith("usage: "), done.stderr
    assert [line for line in lines if "rror" in line] == [lines[-2]] and error in lines[-2], done.stderr
