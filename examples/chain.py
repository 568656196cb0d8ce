"""The whole chain, from a batch of source points to the polarisations (hp, hc) and their theta-gradients.

    chain = Chain(build_model())
    out = chain(sources(model, B), grad=True)      # out.hp, out.hc (B, N); out.dhp, out.dhc (B, 3, N)

The stages, in order, are STAGES, then GRADIENT_STAGES when grad=True: one table of (name, what it
computes, step), each step a method of Chain.  A batch runs in blocks of at most `block_rows` rows
(default BLOCK_ROWS), each through every stage on its own grid, from its earliest start to mr_hi; rows that
start long before merger go in smaller blocks, of at most BLOCK_SAMPLES rows times grid samples (but for a
block of one row).  Every
grid ends at mr_hi with the same step, so a block's grid is the tail of the batch's, and its rows are
placed there (zero before, where they have not started).  A row's results do not depend on its block:
blocks give bit for bit what one block of the whole batch gives.  Each block writes its rows into the
batch's results (widened when a block's grid is longer than any before) and frees its arrays, which the
next block reuses: the memory of a call is bounded by the results and one block's arrays.

Input, as a sampler sends it.  f_min, inclination and azimuth are each a scalar or a (B,) array (a scalar
is its value on every row, with the same bits).  They and thetas hold real numbers: arrays of ints or
floats, or objects that are real numbers (float, int, Fraction, NumPy's; in an object array or a list,
mixed), each taken as float(x), as dt is; a bool, a complex, a string or any other object is refused
(TypeError naming the argument and its type), a real number beyond float64 too (ValueError).  grad and
extrapolate are bools, block_rows an int, timer None or a callable that, called with a stage's name,
gives a context manager (tried on the first stage before any engine call, each result checked): any
other is refused (TypeError naming it).  Before any engine call every
row is checked: theta, f_min and the angles finite, q > 0, f_min > 0 and below the frequency at which the
row's fits end (fit_ends in examples/model.py), and theta inside the model's DOMAIN unless extrapolate=True
(then |chi1z| and |chi2z| at most 1, the Kerr bound).  A bad row is refused (ValueError) with its reason,
by the caller's row index.  An engine error raised by a call on some of the rows (a block, the rows an
extension pack engages) is raised again with the caller's row indices, of its type and with the rest of its
text; but running out of memory is the call's, not a row's: MemoryError, naming no row.

A call with rows that fail returns nothing and raises one error naming every one, its text the reasons
joined by "; ", and its attribute `rows` their indices (a sorted list): rows refused before any engine call,
rows refused along the way (grad=True on rows below the fits' reach, a start outside the allowed span), and
rows whose extension pack fails (the 4PN continuation, far outside DOMAIN: RuntimeError).  Its type is that
of its reasons: ValueError for refusals, the engine's (RuntimeError) for failures, and RefusedAndFailed, a
ValueError and a RuntimeError at once, for a call with both.  To find them all, the rows not refused run
through the stages that check rows (up to the grid), each block after a failing one through those only, and
a failing pack is built again without each failing row; a call that succeeds does none of this.

Choices where the seams leave room:
- The spheroidal data (rates, mixing) feed the merger-ringdown (mr_segment_grad's rewind_rate and
  mixing_matrices): evaluate_time_grad ignores rewind and mixing, so uploading them to the inspiral
  evaluator would leave the gradient path without their terms.
- The join is done on the full grid, after the scatter, over the samples from b0 on (mr_blend64 for
  values, imr_join_grad for gradients; both with the ramp w = (1 - cos(pi x)) / 2, x = (t - b0) /
  (blend1 - b0) clipped to [0, 1]).  Every row ends at mr_hi on the shared grid, so these are the same
  columns for every row, and the merger-ringdown is computed there only: before b0 the ramp is 0 and the
  join keeps the inspiral as it is.  (span_pack64's tail starts at the batch's earliest blend column
  instead, which for a batch of spread-out starts is mostly samples the ramp zeroes.)  assemble_imr64
  then runs on the full grid with an empty tail (i0 = N): masks and the mode sum only.
- Held fixed along theta: the grid (dt, mr_hi), the ramp, the viewing angles, the time scaling (msec = 1,
  tc = 0) and the peak alignment (the model's merger sits at t = 0 for every theta), so imr_join_grad's
  ramp gradient and peak-time gradient are zero.  Starts, packing windows and masks move in steps:
  gradients hold away from the samples where they switch.
- Rows engaged by an extension pack have no gradient kernel: grad=True refuses them (ValueError).
- Values never depend on grad: the gradient stages run beside the value path, not instead of it.
- The gradient path evaluates the time map and the modes only (grad_pieces).  Their gradients are
  scattered as they come, time map included, so no copy takes the modes out; the join's gradient runs on a
  copy of the join window, and the mode sum picks the modes by its indices.
- Arguments that depend only on the block's row count or on the join window (the same samples on every
  grid) are made once per Chain and handed out read-only, as are the fixed parts of the GPR contractions'.
- Memory: a Chain changes no process-wide setting.  Every array of a block is fresh, and fresh memory costs
  a page fault per page when it is first written (on a virtual machine, a trip through the hypervisor
  too), which is a large share of a call at a few hundred rows; a batch program that wants that time back
  calls keep_freed_memory() for its process, once (what it changes and what it buys: its docstring).

A stage whose output the next refuses raises ValueError naming the seam: nothing is reshaped silently."""

import ctypes
import inspect
import math
import numbers
import os
import platform
import re
import time
from collections.abc import Callable
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from examples import model as M
from redivazidaduv import dizevezaze as dz


class Stage(NamedTuple):
    name: str  # as the stage timer and the reports show it
    description: str  # what it computes
    step: Callable  # step(chain, block): reads and fills in the block's arrays


MASK_TOL = 1e-9  # span_pack64's window tolerance
BLOCK_ROWS = 128  # rows per block: the memory of a call is bounded by a block, not by the batch
BLOCK_SAMPLES = 2**21  # rows times grid samples per block at most (a block of one row excepted)
T_FIRST = -1.0e6  # earliest time a row may start
# Below F_SPAN no row starts inside the allowed span: the leading-order PN time to merger from f22,
# 5 / (256 eta) (pi f22)^(-8/3) M with eta <= 1/4, is more than twice -T_FIRST there, for any source point.
# Refused before any engine call: an extension pack reaching that far costs hundreds of MB per row.
F_SPAN = (5.0 / 64.0 / (-2.0 * T_FIRST)) ** 0.375 / np.pi  # 0.00053059...
# As the messages print it: rounded up, so that every value refused is below the number shown.
F_SPAN_SHOWN = math.ceil(F_SPAN * 1e7) / 1e7  # 0.0005306
BELOW_THE_SPAN = f"f_min below {F_SPAN_SHOWN:g}: every start leaves the allowed span [{T_FIRST}, {M.MR_HI}]"


def memory_bytes():
    """The machine's physical memory (the largest array NumPy makes where the system does not say)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except AttributeError, ValueError, OSError:
        return np.iinfo(np.intp).max


MEMORY_BYTES = memory_bytes()


def real(x, name):
    """An object that is a real number (numbers.Real, not a bool) as float(x), as dt is taken: else TypeError
    naming `name` and its type, or ValueError for a real number beyond float64 (an int of 400 digits).  A 0-d
    array (which a list of numbers may hold) is its element."""
    if isinstance(x, np.ndarray) and x.ndim == 0:
        x = x[()]
    if not isinstance(x, numbers.Real) or isinstance(x, bool):
        raise TypeError(f"{name}: expected real numbers, got {type(x).__name__}")
    try:
        return float(x)
    except OverflowError:
        largest = np.finfo(np.float64).max
        raise ValueError(
            f"{name}: expected real numbers within float64's range (±{largest:.2g}), got a larger {type(x).__name__}"
        ) from None


def real_values(a, name):
    """`a` as a float64 array, of real numbers only (NumPy would drop a complex value's imaginary part, parse
    a string and read a bool among numbers as 0 or 1): else TypeError naming it.  Objects (an object array,
    as a table of mixed columns gives, or a list holding a Fraction) are taken one by one as real() takes
    them, with the bits of float(x)."""
    try:
        values = np.asarray(a)
    except ValueError as e:  # a ragged sequence
        raise ValueError(f"{name}: {e}") from None
    if values.dtype.kind == "O":
        return np.fromiter((real(x, name) for x in values.flat), np.float64, values.size).reshape(values.shape)
    if values.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected real numbers, got {values.dtype}")
    if isinstance(a, (list, tuple)):  # NumPy reads a bool among a list's numbers as 0 or 1
        for x in np.asarray(a, dtype=object).flat:  # a 0-d array stays an element here
            if isinstance(x, (bool, np.bool_)) or (isinstance(x, np.ndarray) and x.dtype.kind == "b"):
                raise TypeError(f"{name}: expected real numbers, got bool")
    return np.asarray(values, np.float64)


def batch_thetas(a):
    """A batch's source points as float64 (B, 3), B >= 1, C-contiguous: else TypeError or ValueError naming them."""
    thetas = np.ascontiguousarray(real_values(a, "thetas"))
    if thetas.ndim != 2 or thetas.shape[1] != 3 or thetas.shape[0] == 0:
        raise ValueError("thetas must be (B, 3) with B >= 1")
    return thetas


SOURCE_FIELDS = ("thetas", "f_min", "inclination", "azimuth")


def flag(value, name):
    """A flag: True or False (bool or NumPy's), else TypeError naming it; truthiness would read "no" as True."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected a bool, got {type(value).__name__}")
    return bool(value)


def row_values(a, B, name):
    """A scalar or a (B,) array as float64 (B,), as NumPy broadcasts; a scalar gives the array of its value."""
    a = real_values(a, name)
    if a.shape == (B,):
        return a
    try:
        return np.ascontiguousarray(np.broadcast_to(a, (B,)))
    except ValueError:
        raise ValueError(f"{name}: expected float64 ({B},) or a scalar, got {a.dtype} {a.shape}") from None


BATCH_ROW = re.compile(r"batch row (\d+)")
# The row an engine call was at, as the pack builder names it: "(batch row 1, (q, chi1z, chi2z) = (...))".
AT_ROW = re.compile(r" ?\(batch row \d+[^()]*(\([^()]*\)[^()]*)*\)")


def renamed(e, rows):
    """An engine error `e` of a call made on some rows of the caller's batch (`rows`: the caller's index of
    each), naming "batch row rows[i]" for each "batch row i": of its type, with the rest of its text, and
    the caller's rows it names in its attribute `rows`; None for an error that names no row.  Running out
    of memory is the call's, not a row's: a MemoryError is made without the row the engine was at, and
    without `rows`."""
    if isinstance(e, MemoryError):
        text = AT_ROW.sub("", str(e))
        return None if text == str(e) else MemoryError(text)
    named = []

    def caller(m):
        i = int(m[1])
        if i >= len(rows):
            return m[0]
        named.append(int(rows[i]))
        return f"batch row {rows[i]}"

    text = BATCH_ROW.sub(caller, str(e))
    if not named:
        return None
    error = type(e)(text)
    error.rows = sorted(set(named))
    return error


@contextmanager
def caller_rows(rows):
    """An engine call made on some rows of the caller's batch (`rows`: the caller's index of each): an
    exception naming "batch row i" is raised again as renamed() makes it."""
    try:
        yield
    except Exception as e:
        error = renamed(e, rows)
        if error is None:
            raise
        raise error.with_traceback(e.__traceback__) from None


class RefusedAndFailed(ValueError, RuntimeError):
    """The error of a call with rows refused (ValueError) and rows whose engine call failed (RuntimeError,
    a failed 4PN continuation): both at once, so that an except clause for either catches it."""


class Failures:
    """The rows of one call that fail, by the caller's index, gathered over its blocks: the call raises one
    error naming every one (error()), with their indices in its attribute `rows`."""

    def __init__(self):
        self.refused = []  # (reason, rows) of the rows refused before any engine call
        self.no_gradient = []  # rows refused by grad=True: engaged by an extension pack
        self.off_span = []  # rows starting outside [T_FIRST, MR_HI]
        self.engine = []  # engine errors naming single rows, as renamed() makes them

    def __bool__(self):
        return bool(self.refused or self.no_gradient or self.off_span or self.engine)

    def refused_rows(self):
        return sorted({int(r) for _, rows in self.refused for r in rows})

    def error(self):
        """Refusals (ValueError) in the order checked, then engine errors in row order; of their type where
        they share one, else RefusedAndFailed."""
        parts = [(f"rows {rows}: {why}", rows, ValueError) for why, rows in self.refused]
        if self.no_gradient:
            rows = sorted(self.no_gradient)
            why = "start below the fits' reach: their extension packs have no gradient kernel"
            parts.append((f"rows {rows} {why}", rows, ValueError))
        if self.off_span:
            rows = sorted(self.off_span)
            where = f"the allowed span [{T_FIRST}, {M.MR_HI}]"
            text = f"row {rows[0]} leaves {where}" if len(rows) == 1 else f"rows {rows} leave {where}"
            parts.append((text, rows, ValueError))
        parts += sorted(((str(e), e.rows, type(e)) for e in self.engine), key=lambda part: part[1])
        kinds = {kind for _, _, kind in parts}
        if len(kinds) == 1:
            kind = kinds.pop()
        elif ValueError in kinds:
            kind = RefusedAndFailed
        else:  # engine errors of several types: the first row's
            kind = parts[0][2]
        error = kind("; ".join(text for text, _, _ in parts))
        error.rows = sorted({int(r) for _, rows, _ in parts for r in rows})
        return error


def expect(a, shape, dtype, seam):
    """The seam's contract: exactly this shape and dtype, else ValueError (never a silent reshape)."""
    if not isinstance(a, np.ndarray) or a.shape != tuple(shape) or a.dtype != np.dtype(dtype):
        got = f"{a.dtype} {a.shape}" if isinstance(a, np.ndarray) else type(a).__name__
        raise ValueError(f"{seam}: expected {np.dtype(dtype)} {tuple(shape)}, got {got}")
    return a


class StageTimer:
    """Wall time per stage, summed over the calls it sees."""

    def __init__(self):
        self.seconds = {}

    @contextmanager
    def __call__(self, name):
        t0 = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - t0


RUN = nullcontext()


def untimed(name):
    """The stage timer of an untimed call: each stage just runs."""
    return RUN


def named(timer):
    """A timer as its errors name it."""
    if isinstance(timer, type):
        return f"the class {timer.__name__}"
    return getattr(timer, "__name__", None) or f"a {type(timer).__name__}"


def timed(timer):
    """The stage timer of a call with `timer` (a callable): timer(name) for each stage, refused (TypeError
    naming it) where it cannot be called with a stage's name or gives what is not a context manager.  It is
    tried on the first stage before any engine call, and what it gives there times that stage: the timer is
    called once per stage, as the stages run; each later result is checked as it comes.  An error the timer
    raises itself reaches the caller as it is, with a note naming the timer and the stage."""
    first = STAGES[0].name

    def checked(name, got):
        if not (hasattr(type(got), "__enter__") and hasattr(type(got), "__exit__")):
            raise TypeError(
                f"timer: {named(timer)} gave {type(got).__name__} for stage {name!r}, not a context manager"
            )
        return got

    def called(name):
        try:
            return timer(name)
        except Exception as e:
            e.add_note(f"timer: raised by {named(timer)}, called with stage {name!r}")
            raise

    try:
        got = called(first)
    except TypeError as e:
        # Its signature tells a call that cannot take a stage's name from the timer's own error (looked at
        # only here: inspect costs more than a call's checks).
        try:
            inspect.signature(timer).bind(first)
        except TypeError as unbound:
            instance = isinstance(timer, type) and "__call__" in dir(timer)  # the parentheses forgotten
            hint = f": pass an instance, {timer.__name__}()" if instance else ""
            raise TypeError(f"timer: {named(timer)} cannot be called with a stage's name ({unbound}){hint}") from None
        except ValueError:  # no signature to be had: the call's error tells
            raise TypeError(f"timer: {named(timer)} cannot be called with a stage's name ({e})") from e
        raise  # it takes a stage's name: the error is the timer's own
    pending = checked(first, got)

    def stage(name):
        nonlocal pending
        if pending is None:
            return checked(name, called(name))
        got, pending = pending, None
        return got

    return stage


@dataclass
class Waveforms:
    t: np.ndarray  # (N,) the shared grid
    hp: np.ndarray  # (B, N)
    hc: np.ndarray
    dhp: np.ndarray | None  # (B, 3, N) with grad=True
    dhc: np.ndarray | None
    tau0: np.ndarray  # (B,) each row's start
    engaged: np.ndarray  # (B,) bool: the row starts below the fits' reach and was extended
    n0: np.ndarray
    n1: np.ndarray
    join_start: int  # the first grid sample of the join window (t >= b0)
    variance: np.ndarray  # (B, P) the GPR's per-piece variance


def stencil(breaks, O, per_element=4):
    """fmin_starts64's stencil over the whole phase range: element index and T_0..T_{O-1} of each node."""
    E = len(breaks) - 1
    phi = np.linspace(breaks[0], breaks[-1], per_element * E + 1)
    kidx = np.minimum(np.searchsorted(breaks, phi, side="right") - 1, E - 1).astype(np.int32)
    u = np.clip(2.0 * (phi - breaks[kidx]) / (breaks[kidx + 1] - breaks[kidx]) - 1.0, -1.0, 1.0)
    return kidx, np.ascontiguousarray(np.cos(np.outer(np.arccos(u), np.arange(O))))


def join_ramp(t):
    x = np.clip((t - M.B0) / (M.BLEND1 - M.B0), 0.0, 1.0)
    return (1.0 - np.cos(np.pi * x)) * 0.5


def keep_freed_memory():
    """Tunes the whole process, for good, for programs that make many large short-lived arrays, such as
    the chain at a few hundred rows per call: a program calls it for itself, once; nothing here calls it.

    What it changes (glibc only, elsewhere nothing): every block comes from the heap (M_MMAP_MAX = 0: no
    mapping of its own for blocks above 32 MiB), and freed heap memory stays in the process
    (M_TRIM_THRESHOLD = 2 GiB) for the next arrays; and NumPy asks no transparent huge pages for its large
    arrays (through NumPy's private _set_madvise_hugepage, skipped on a NumPy without it).
    What it buys: no page faults on the arrays of later calls, and no wait for the kernel to compact
    memory into huge pages on the first ones: the chain at 256 rows and its first gradient call are
    faster (README, Environment).  Nothing at a sampler's dozen rows, whose arrays the heap keeps anyway.
    What it costs: memory the program frees stays resident (a freed 512 MB array stays with the
    process), a fresh large array is zeroed page by page instead of mapped zero, and every later large
    array of the program goes without huge pages."""
    multiarray = getattr(getattr(np, "_core", None), "multiarray", None)
    set_hugepage = getattr(multiarray, "_set_madvise_hugepage", None)
    if set_hugepage is not None:
        set_hugepage(False)
    if platform.libc_ver()[0] != "glibc":
        return
    libc = ctypes.CDLL(None)
    M_TRIM_THRESHOLD, M_MMAP_MAX = -1, -4
    libc.mallopt(M_MMAP_MAX, 0)
    libc.mallopt(M_TRIM_THRESHOLD, 2**31 - 1)


BOUNDS = np.array([(lo, hi) for _, lo, hi in M.DOMAIN]).T  # (low, high) rows of DOMAIN's bounds of theta


def check_rows(model, thetas, f_min, incl, azim, extrapolate):
    """Every row of a batch before any engine call (thetas (B, 3); f_min, incl, azim (B,)): (coordinates,
    refused), `refused` the (reason, rows) of each check that refuses rows, in the order checked, by the
    batch's row index, and `coordinates` None where any is refused.  The kernels' own rules for NaN, q <= 0
    or f_min <= 0 would compose into a row of zeros or NaN, a theta outside DOMAIN would be extrapolated, and
    an f_min at or above the fits' end would start the row at the end of the fits instead.  A valid batch
    takes the few vectorised tests of the first lines, and gives theta_contract_args of the batch, which the
    fits' ends read and the stages share; the reasons are sorted out only for a batch that fails them."""
    lo, hi = BOUNDS
    with np.errstate(invalid="ignore"):  # a fit whose x ends below 0 (far outside DOMAIN) ends nowhere
        if extrapolate:
            fits = np.isfinite(thetas).all(axis=1) & (thetas[:, 0] > 0) & (np.abs(thetas[:, 1:]) <= 1).all(axis=1)
        else:
            fits = ((thetas >= lo) & (thetas <= hi)).all(axis=1)  # NaN is outside
        valid = fits & (f_min >= F_SPAN) & (f_min < np.inf) & np.isfinite(incl) & np.isfinite(azim)
        if valid.all():
            coordinates = M.theta_contract_args(thetas)
            _, f_end = M.fit_ends(model, thetas, coordinates)
            if (f_min < f_end).all():
                return coordinates, []
    finite = np.isfinite(thetas).all(axis=1)
    sane = finite & (thetas[:, 0] > 0)
    refused = [
        ("theta not finite", ~finite),
        ("q not positive", finite & ~sane),
        ("f_min not finite", ~np.isfinite(f_min)),
        ("f_min not positive", ~(f_min > 0) & np.isfinite(f_min)),
        (BELOW_THE_SPAN, (f_min > 0) & (f_min < F_SPAN)),
        ("inclination not finite", ~np.isfinite(incl)),
        ("azimuth not finite", ~np.isfinite(azim)),
    ]
    inside = sane
    if extrapolate:  # the GPR goes on past the domain, but no spin goes past the Kerr bound
        for j, (name, _, _) in enumerate(M.DOMAIN[1:], 1):
            out = sane & ~(np.abs(thetas[:, j]) <= 1)
            refused.append((f"|{name}| above 1 (the Kerr bound)", out))
            inside = inside & ~out
    else:
        for j, (name, low, high) in enumerate(M.DOMAIN):
            out = sane & ~((thetas[:, j] >= low) & (thetas[:, j] <= high))
            refused.append((f"{name} outside [{low:g}, {high:g}]", out))
            inside = inside & ~out
    ends = np.flatnonzero(inside & (f_min >= F_SPAN) & np.isfinite(f_min))  # rows whose fits the GPR can give
    if ends.size:
        with np.errstate(invalid="ignore"):
            _, f_end = M.fit_ends(model, thetas[ends])
        late = np.zeros(len(thetas), bool)
        late[ends] = ~(f_min[ends] < f_end)
        refused.append((M.PAST_THE_END, late))
    return None, [(why, np.flatnonzero(r).tolist()) for why, r in refused if r.any()]


def blocks(rows, n, thetas, f_min, dt):
    """`rows` (checked rows, ascending) in runs of at most n rows, a run of several rows holding at most
    BLOCK_SAMPLES rows times grid samples of step dt.  A row's samples are estimated from its leading-order
    PN time to merger, 5 / (256 eta) (pi f_min)^(-8/3), with room for the orders beyond: a row far below the
    fits' reach spends more on its grid and its extension pack than a whole block of rows in reach."""
    q, f = thetas[rows, 0], f_min[rows]
    eta = q / ((1.0 + q) * (1.0 + q))
    with np.errstate(over="ignore"):  # a step too small for any grid: blocks of one row, refused at the grid
        samples = (1.5 * 5.0 / 256.0 / eta * (np.pi * f) ** (-8.0 / 3.0) + M.MR_HI) / dt
    if n * samples.max(initial=0.0) <= BLOCK_SAMPLES:
        return [rows[r : r + n] for r in range(0, rows.size, n)]
    runs, first = [], 0
    while first < rows.size:
        last, longest = first + 1, samples[first]
        while (
            last < rows.size and last - first < n and (last - first + 1) * max(longest, samples[last]) <= BLOCK_SAMPLES
        ):
            longest = max(longest, samples[last])
            last += 1
        runs.append(rows[first:last])
        first = last
    return runs


def grid_bounds(tau0, ones, zeros):
    """grid_bounds64 of rows starting at tau0 and ending at mr_hi, in the allowed span [T_FIRST, MR_HI]:
    (t_lo, t_hi, bad_lo, bad_hi), bad_lo (bad_hi) the first row whose start leaves the span below (above)
    it, or -1; `ones` and `zeros` are (B,) arrays of ones and zeros (msec = 1, tc = 0)."""
    return dz.grid_bounds64(tau0, ones, zeros, M.MR_HI, T_FIRST, M.MR_HI, True)


def off_span(tau0, rows):
    """Those of `rows` (indices into tau0, ascending) whose start leaves the allowed span: grid_bounds names
    the first such row of a batch only, so each row is judged alone."""
    one, zero = np.ones(1), np.zeros(1)
    return np.array([i for i in rows if max(grid_bounds(tau0[i : i + 1], one, zero)[2:]) >= 0], np.intp)


class Block:
    """A block's rows and the arrays its stages make, filled in stage by stage (see Chain._block); an array
    no later stage reads is dropped once used, so the block holds no more than the stages need."""

    def __init__(self, rows, thetas, f_min, incl, azim, grad, failed):
        self.rows, self.thetas, self.f_min, self.incl, self.azim, self.grad = rows, thetas, f_min, incl, azim, grad
        self.callers = range(rows.start, rows.stop) if isinstance(rows, slice) else rows  # the caller's index
        self.failed = failed  # the call's failing rows, which the stages that check rows add to
        self.B = thetas.shape[0]
        self.dhp = self.dhc = None  # the gradients' stages fill them in

    lost = ()  # the rows whose extension pack failed


class Evaluators(NamedTuple):
    """The evaluators a call uploads its rows' fits into (one stage) and reads back (the next)."""

    values: object  # dz.BatchEvaluator64 of every piece: the time map and the modes
    gradients: object  # dz.BatchEvaluator64 of the gradient path's pieces (grad_pieces)


class Turns:
    """How the calls of one Chain share its evaluators, which hold a call's uploads from one stage to the
    next.  The rules:
    - Threads take turns: a thread's outermost call holds the turn from its first check to its result, and
      a call from another thread waits in line for it, served in the order the waits began (without the
      interpreter's lock, using no CPU).  Before the main thread's wait takes the turn it runs every
      pending signal handler, whatever thread the signal landed on (interrupt_main's too), so none whose
      signal came before that runs inside the call.  A handler that returns within the turn's grace (2 ms
      from when the wait's handlers began, counting the time one waits to get the interpreter's lock back
      after letting it go, which beside threads that run Python can be the 5 ms switch interval or more)
      keeps the wait its place.  One that runs longer lets the threads behind take the turn once the grace
      has passed, and the wait keeps its place for when it returns; their calls still need the
      interpreter's lock, which a handler that runs Python holds until the interpreter makes it let go
      (the switch interval) or it returns.  A Ctrl-C cuts the wait short, taking nothing; a call the
      handler makes waits like any call.
    - Python code that runs on the thread holding the turn in the middle of a call (a signal handler, a
      finalizer, a profiler or trace hook, the timer) may call the same Chain: it holds the turn already,
      and runs one level deeper, on evaluators of that depth, made when the depth is first reached and
      kept for later calls there.  A call uses the evaluators of its own depth only, and a call made
      inside it ends before it goes on, so no two unfinished calls share evaluators.
    - The turn and the depth are the engine's (dz._Turn): it takes the turn (or enters one level deeper),
      makes the call and gives the turn back in compiled code, so the only Python code that runs while
      the turn is held is the call itself, and the turn is given back however the call ends.  An
      exception (a KeyboardInterrupt, whatever a hook or a debugger raises) can come wherever Python code
      runs, also inside a hook at any line or instruction of Python code; none of those points lies
      between taking and giving back.
    - A child made by fork() starts with every turn free that another thread of the parent held or waited
      for.
    The rules with their figures, and what each calling thread's team costs: the README's "Threads: sharing
    a Chain, signal handlers, teams"."""

    def __init__(self, make):
        self._turn = dz._Turn()
        self._make = make  # make() -> Evaluators
        self._sets = {0: make()}  # by depth

    def run(self, call, *args):
        """call(evaluators, *args) in this thread's turn, on the evaluators of its depth."""
        return self._turn.run(self._at, call, *args)

    def _at(self, depth, call, *args):
        evaluators = self._sets.get(depth)
        if evaluators is None:
            evaluators = self._sets[depth] = self._make()
        return call(evaluators, *args)


class Chain:
    """The chain for one model; holds its evaluators, so repeated calls reuse their workspaces, and the
    arguments that do not change between calls.  A Chain may be shared between threads: a call uploads its
    data into the evaluators and reads them back, so calls take turns (the turn held for the whole call),
    each giving what it gives alone.  Parallel speed comes from the engine's threads and from processes.
    A call made from inside a call on the same thread (a signal handler, a profiler hook, the timer) runs
    on evaluators of its own, and neither changes the other's result (Turns)."""

    def __init__(self, model, dt=1.0):
        if not isinstance(model, M.Model):
            raise TypeError(f"model: expected a Model (examples.model.build_model), got {type(model).__name__}")
        if not isinstance(dt, numbers.Real) or isinstance(dt, bool):
            raise TypeError(f"dt: expected a real number, got {type(dt).__name__}")
        self.model = model
        self.dt = float(dt)
        if not 0.0 < self.dt < np.inf:
            raise ValueError(f"dt must be positive and finite, got {dt!r}")
        self.kidx, self.V = stencil(model.breaks, model.O)
        self.ell, self.emm, self.slot = M.mode_tables()
        m_all = np.concatenate([np.zeros(M.N_FIXED, np.int32), self.emm])
        K = model.K
        # The gradient path evaluates the time map (its piece 0, for the inversion) and the modes only:
        # nothing reads the gradients of x and J, and without them the modes' gradients are one
        # contiguous run per (row, theta) after the time map's.
        self.grad_pieces = np.concatenate([[M.TAU], M.N_FIXED + np.arange(K)])
        m_grad = np.concatenate([[0], self.emm]).astype(np.int32)
        self._turns = Turns(
            lambda: Evaluators(
                dz.BatchEvaluator64(model.breaks, m_all, M.PHASE_SIGN),
                dz.BatchEvaluator64(model.breaks, m_grad, M.PHASE_SIGN),
            )
        )
        self.swsh_ells = np.concatenate([self.ell, self.ell]).astype(np.int32)
        self.swsh_emms = np.concatenate([self.emm, -self.emm]).astype(np.int32)
        self.reflection = (-1.0) ** self.ell
        self.modes = np.arange(K, dtype=np.int32)
        self.grad_modes = self.modes + 1  # the modes among grad_pieces
        self._constants = {}

    def __call__(self, src, grad=False, timer=None, block_rows=BLOCK_ROWS, extrapolate=False):
        return self._turns.run(self._call, src, grad, timer, block_rows, extrapolate)

    def _call(self, evaluators, src, grad, timer, block_rows, extrapolate):
        grad, extrapolate = flag(grad, "grad"), flag(extrapolate, "extrapolate")
        if timer is not None and not callable(timer):
            raise TypeError(f"timer: expected a callable or None, got {type(timer).__name__}")
        if not isinstance(block_rows, numbers.Integral) or isinstance(block_rows, (bool, np.bool_)):
            raise TypeError(f"block_rows: expected a whole number (int), got {type(block_rows).__name__}")
        if block_rows < 1:
            raise ValueError("block_rows must be at least 1")
        if not all(hasattr(src, k) for k in SOURCE_FIELDS):
            raise TypeError(f"src: expected Sources (thetas, f_min, inclination, azimuth), got {type(src).__name__}")
        thetas = batch_thetas(src.thetas)
        B = thetas.shape[0]
        f_min = row_values(src.f_min, B, "f_min")
        incl = row_values(src.inclination, B, "inclination")
        azim = row_values(src.azimuth, B, "azimuth")
        stage = untimed if timer is None else timed(timer)
        failed = Failures()
        coordinates = self._check_rows(thetas, f_min, incl, azim, extrapolate, failed)
        n = int(block_rows)
        if failed:  # the other rows go as far as the stages that check rows, to name every row that fails
            kept = np.setdiff1d(np.arange(B), failed.refused_rows())
            for rows in self._blocks(kept, n, thetas, f_min):
                self._block(rows, thetas, f_min, incl[rows], azim[rows], {}, grad, stage, failed, evaluators)
            raise failed.error()
        blocks = [slice(r[0], r[-1] + 1) for r in self._blocks(np.arange(B), n, thetas, f_min)]
        if len(blocks) == 1:  # the block's arrays are the results, no copy
            part = self._block(blocks[0], thetas, f_min, incl, azim, coordinates, grad, stage, failed, evaluators)
            if part is None:
                raise failed.error()
            return part

        # Each block writes its rows into the batch's results as soon as it is done, and frees its arrays,
        # which the next block reuses.  The batch's grid ends at mr_hi with the same step, so a block's grid
        # is the batch grid's tail, and before a block's grid every row of the block is zero (before its
        # start).  The results hold the longest grid so far: a block with a longer one widens them (the
        # rows done so far move to the new tail), which blocks of mixed starts need a few times at most.
        on_grid = ["hp", "hc"] + (["dhp", "dhc"] if grad else [])  # last axis: the grid
        out, t = {}, None
        per_row = {"tau0": [], "engaged": [], "variance": []}
        for rows in blocks:
            part = self._block(
                rows, thetas, f_min, incl[rows], azim[rows], coordinates, grad, stage, failed, evaluators
            )
            if part is None:  # a row of the call fails: the blocks left only look for their own failing rows
                continue
            if t is None or part.t.size > t.size:
                t = part.t
                out = self._widened(out, rows.start, B, t.size, {k: getattr(part, k).shape[1:-1] for k in on_grid})
            shift = t.size - part.t.size
            for k in on_grid:
                dst = out[k][rows]
                dst[..., :shift] = 0.0
                dst[..., shift:] = getattr(part, k)
            out["n0"][rows], out["n1"][rows] = part.n0 + shift, part.n1 + shift
            join_start = shift + part.join_start
            for k, parts in per_row.items():
                parts.append(getattr(part, k))
            del part
        if failed:
            raise failed.error()
        per_row = {k: np.concatenate(parts) for k, parts in per_row.items()}
        grads = {k: out.pop(k, None) for k in ("dhp", "dhc")}
        return Waveforms(t=t, join_start=join_start, **per_row, **out, **grads)

    def _check_rows(self, thetas, f_min, incl, azim, extrapolate, failed):
        """check_rows for this Chain's model: the refused rows go to `failed`."""
        coordinates, refused = check_rows(self.model, thetas, f_min, incl, azim, extrapolate)
        failed.refused += refused
        return coordinates

    def _blocks(self, rows, n, thetas, f_min):
        """blocks on this Chain's grid step."""
        return blocks(rows, n, thetas, f_min, self.dt)

    @staticmethod
    def _widened(out, done, B, N, shapes):
        """The batch's results (`shapes`: each array's axes between rows and grid) on a grid of N samples,
        with the first `done` rows of `out` (a shorter grid, or none) moved to its tail and zero before."""
        new = {k: np.empty((B, *mid, N)) for k, mid in shapes.items()}
        new["n0"], new["n1"] = np.empty(B, np.int32), np.empty(B, np.int32)
        if done:
            shift = N - out["hp"].shape[-1]
            for k in shapes:
                new[k][:done, ..., :shift] = 0.0
                new[k][:done, ..., shift:] = out[k][:done]
            for k in ("n0", "n1"):
                new[k][:done] = out[k][:done] + shift
        return new

    def _shared(self, key, make):
        """Arrays that depend only on `key` (row counts, the join window), made once and read-only.  Looked
        up once and never read back: a call made meanwhile (a signal handler's) may clear the cache."""
        arrays = self._constants.get(key)
        if arrays is None:
            if len(self._constants) >= 16:  # a few block sizes are usual; never grow without bound
                self._constants.clear()
            arrays = make()
            for a in arrays.values():
                a.flags.writeable = False
            self._constants[key] = arrays
        return arrays

    def _rows(self, B):
        K = self.model.K
        return self._shared(
            ("rows", B),
            lambda: dict(
                ones=np.ones(B),
                zeros=np.zeros(B),
                tau_end=np.full(B, M.T_END),
                no_tail=np.empty((B, K, 0), np.complex128),
                zero_t=np.zeros((B, 3)),
                zero_rate_grad=np.zeros((B, 3, K)),
                zero_slopes=np.zeros((B, *M.MIXING_BLOCKS.shape, M.MIXING_BLOCKS.shape[1]), np.complex128),
                tau_end3=np.full(3 * B, M.T_END),
                no_tail3=np.empty((3 * B, K, 0), np.complex128),
            ),
        )

    def _window(self, B, t_join):
        """The join window's times (clipped to the merger-ringdown's span), ramp and zero ramp gradient,
        broadcast to B rows.  Every grid ends at mr_hi with the same step, so the window is the same
        samples on every grid: the key is its length and last sample."""
        Nw = t_join.size
        return self._shared(
            ("window", B, Nw, float(t_join[-1])),
            lambda: dict(
                t=np.ascontiguousarray(np.broadcast_to(np.clip(t_join, M.MR_LO, M.MR_HI), (B, Nw))),
                w=np.ascontiguousarray(np.broadcast_to(join_ramp(t_join), (B, Nw))),
                zero_w=np.zeros((B, 3, Nw)),
            ),
        )

    def _block(self, rows, thetas, f_min, incl, azim, coordinates, grad, stage, failed, evaluators):
        """One block of the batch (rows `rows`, a slice or the caller's indices) through STAGES, then
        GRADIENT_STAGES with grad, on its own grid: each stage's step reads and fills in the block's arrays.
        Engine errors name the caller's rows.  The stages up to the grid check the rows; where a row of the
        call has failed (`failed`, here or in an earlier block), the block stops there and gives None."""
        b = Block(rows, thetas[rows], f_min[rows], incl, azim, grad, failed)
        b.evaluators = evaluators  # this call's: uploaded in one stage, read in the next
        b.per_batch = {k: a[rows] for k, a in coordinates.items()}  # theta_contract_grad's, the block's rows
        stages = (STAGES + GRADIENT_STAGES) if grad else STAGES
        with caller_rows(b.callers):
            for name, _, step in stages[:ROW_CHECKS]:
                with stage(name):
                    step(self, b)
            if failed:
                return None
            for name, _, step in stages[ROW_CHECKS:]:
                with stage(name):
                    step(self, b)
        return Waveforms(b.t, b.hp, b.hc, b.dhp, b.dhc, b.tau0, b.engaged, b.n0, b.n1, b.s, b.variance)

    # ---------------------------------------------------------------------------------------------
    # The values' stages

    def _gpr(self, b):
        model = self.model
        b.C, b.variance = model.gpr.evaluate_batch(b.thetas)
        expect(b.C, (b.B, model.P, model.E, model.O), np.complex128, "GPR coefficients -> set_coefficients")

    def _starts(self, b):
        C_tau = np.ascontiguousarray(b.C[:, M.TAU].real)
        C_x = np.ascontiguousarray(b.C[:, M.XPC].real)
        starts, _, b.low = dz.fmin_starts64(C_tau, C_x, self.kidx, self.V, b.f_min)
        b.tau0 = expect(starts, (b.B,), np.float64, "fmin_starts64 starts")

    def _extension_packs(self, b):
        flagged = np.flatnonzero(b.low)
        b.engaged = np.zeros(b.B, bool)
        b.pack = None
        if flagged.size:
            b.pack, took = self._packs(b, flagged)
            b.engaged[took] = True
            if took.size:
                b.tau0[b.engaged] = b.pack["t_knots"][b.pack["offsets"][:-1]]
        if b.grad and b.engaged.any():
            b.failed.no_gradient += np.asarray(b.callers)[b.engaged].tolist()

    def _grid(self, b):
        b.c = self._rows(b.B)
        t_lo, t_hi, bad_lo, bad_hi = grid_bounds(b.tau0, b.c["ones"], b.c["zeros"])
        if bad_lo >= 0 or bad_hi >= 0:  # but for rows whose pack failed (their start is none)
            live = np.setdiff1d(np.arange(b.B), b.lost)
            b.failed.off_span += np.asarray(b.callers)[off_span(b.tau0, live)].tolist()
        if b.failed:  # a row of the call fails: no grid
            return
        N = self._samples(t_lo, t_hi)
        b.t = t_hi - self.dt * np.arange(N - 1, -1, -1.0)
        # The join window: every grid sample from b0 on.  Every row ends at mr_hi on the grid, so these are
        # the same samples, the same columns of the full grid, for every row; before b0 the join weight is 0
        # and the merger-ringdown is not needed.
        b.s = int(np.searchsorted(b.t, M.B0, side="left"))
        b.window = self._window(b.B, b.t[b.s :])

    def _samples(self, t_lo, t_hi):
        """The grid's samples from t_lo to t_hi, refused (ValueError naming dt) before anything is allocated
        for them where the grid's times alone would not fit the machine's memory (a block holds several
        arrays of the grid's length)."""
        steps = np.floor((t_hi - t_lo) / self.dt)
        if not steps < MEMORY_BYTES // 8:
            need = f"{steps + 1:.3g}" if np.isfinite(steps) else "more than 1e308"
            raise ValueError(
                f"dt={self.dt!r}: the grid from {t_lo:g} to {t_hi:g} would need {need} samples, "
                f"more than the machine's memory holds"
            )
        return int(steps) + 1

    def _span(self, b):
        N = b.t.size
        b.t_geo = np.ascontiguousarray(np.broadcast_to(b.t, (b.B, N)))  # (t - tc) / msec with msec = 1, tc = 0
        tg_pack, b.t_eval, _, b.n0, b.n1, _ = dz.span_pack64(b.t_geo, b.tau0, M.MR_LO, M.MR_HI, M.B0, MASK_TOL)
        b.J = tg_pack.shape[1]
        expect(b.t_eval, (b.B, b.J), np.float64, "span_pack64 t_eval -> evaluate_time")

    def _modes(self, b):
        ev = b.evaluators.values
        ev.set_coefficients(b.C)
        b.h, _ = ev.evaluate_time(b.t_eval, M.TAU, False, M.N_FIXED)
        expect(b.h, (b.B, self.model.K, b.J), np.complex128, "evaluate_time modes")

    def _hybrid(self, b):
        if b.engaged.any():
            ext, pack = np.flatnonzero(b.engaged), b.pack
            strain = dz.evaluate_hybrid_batch(
                pack["t_knots"], pack["offsets"], pack["phi_c"], pack["coffsets"], pack["phi_knots"],
                pack["mode_c"], self.emm, M.PHASE_SIGN, b.t_eval[ext],
            )  # fmt: skip
            b.h[ext] = expect(strain, (ext.size, self.model.K, b.J), np.complex128, "evaluate_hybrid_batch strain")

    def _scatter(self, b):
        b.full = dz.scatterc64(b.h, b.n0, b.n1, b.t.size)
        expect(b.full, (b.B, self.model.K, b.t.size), np.complex128, "scatterc64 -> assemble_imr64")
        del b.h

    def _merger_fits(self, b):
        # Rings and plunges in a call each: each result is the C-contiguous array mr_segment_grad takes,
        # where halves of one result would be copied.
        model, K = self.model, self.model.K
        Em, Om = model.E_mr, model.O_mr
        fixed = (model.merger.fixed_contract_args(K, Em, Om, first) for first in (0, K))
        (b.ring, b.dring), (b.plunge, b.dplunge) = (dz.theta_contract_grad(**f, **b.per_batch) for f in fixed)
        for fit, grads, what in ((b.ring, b.dring, "ring"), (b.plunge, b.dplunge, "plunge")):
            expect(fit, (b.B, K, Em, Om), np.complex128, f"merger-ringdown {what} fits")
            expect(grads, (b.B, 3, K, Em, Om), np.complex128, f"merger-ringdown {what} fit gradients")

    def _spheroidal(self, b):
        # mr_segment_grad's values do not read the gradients of the rates and mixing: without grad it gets
        # zeros, and its gradients are not used.
        remnants = M.remnant(b.thetas, gradients=b.grad)
        b.rates, b.mixing = dz.swsph_extras64(*self.model.swsph_args(*remnants[:2]))
        if b.grad:
            b.dchi, b.drate, b.slopes = self.model.swsph_gradients(b.thetas, remnants)
        else:
            b.dchi, b.drate, b.slopes = b.c["zero_t"], b.c["zero_rate_grad"], b.c["zero_slopes"]
        nblk, nl = M.MIXING_BLOCKS.shape
        expect(b.rates, (b.B, self.model.K), np.float64, "swsph_extras64 rates -> rewind_rate")
        expect(b.mixing, (b.B, nblk, nl, nl), np.complex128, "swsph_extras64 mixing -> mixing_matrices")

    def _merger_ringdown(self, b):
        b.h_mr, b.dh_mr, b.dh_mr_dt = dz.mr_segment_grad(
            M.RING_BREAKS, b.ring, b.dring, M.PLUNGE_BREAKS, b.plunge, b.dplunge, b.rates, b.drate,
            M.MIXING_BLOCKS, b.mixing, b.slopes, b.dchi, b.window["t"], M.T_SPLIT, M.T_BLEND_END, b.grad,
        )  # fmt: skip
        expect(b.h_mr, (b.B, self.model.K, b.t.size - b.s), np.complex128, "mr_segment_grad h -> the join")
        del b.ring, b.plunge, b.dring, b.dplunge

    def _join(self, b):
        b.h_insp = np.ascontiguousarray(b.full[:, :, b.s :])
        b.full[:, :, b.s :] = dz.mr_blend64(b.h_insp, b.h_mr, b.window["w"])

    def _harmonics(self, b):
        K = self.model.K
        Y = dz.swsh_weights64(self.swsh_ells, self.swsh_emms, b.incl, b.azim)
        b.wp = np.ascontiguousarray(Y[:, :K])
        b.wm = Y[:, K:] * self.reflection

    def _assemble(self, b):
        c, N = b.c, b.t.size
        args = (self.modes, c["no_tail"], self.modes, N, b.t_geo, b.tau0, b.tau0, c["tau_end"], M.MR_HI, M.B0, M.BLEND1)
        b.hp, b.hc = dz.assemble_imr64(b.full, *args, b.wp, b.wm)
        expect(b.hp, (b.B, N), np.float64, "assemble_imr64 hp")
        del b.full

    # ---------------------------------------------------------------------------------------------
    # The gradients' stages

    def _inspiral_gradients(self, b):
        # The pieces of the gradient path only, as pieces 0 .. G - 1 of the result: each piece's sums are its
        # own, so they are the bits of the whole tensor's, with no copy taking them out of it.
        model, G = self.model, self.grad_pieces.size
        fixed = model.inspiral.pieces_contract_args(tuple(self.grad_pieces.tolist()), model.E, model.O)
        _, dC = dz.theta_contract_grad(**fixed, **b.per_batch)
        expect(dC, (b.B, 3, G, model.E, model.O), np.complex128, "theta_contract_grad dC")
        b.gcoefs = dC.reshape(b.B, 3 * G, model.E, model.O)

    def _mode_gradients(self, b):
        ev = b.evaluators.gradients
        ev.set_coefficients(b.C[:, self.grad_pieces])
        ev.set_gradient_coefficients(b.gcoefs)
        _, b.grads, _ = ev.evaluate_time_grad(b.t_eval, 0)
        expect(b.grads, (b.B, 3, self.grad_pieces.size, b.J), np.complex128, "evaluate_time_grad gradients")
        del b.gcoefs

    def _scatter_gradients(self, b):
        # Every piece of every (row, theta) as it is: no copy of the modes out of the pieces; the time
        # map's gradient comes along and is left out by the mode sum's indices below.
        B, G, N = b.B, self.grad_pieces.size, b.t.size
        dfull = dz.scatterc64(b.grads.reshape(B, 3 * G, b.J), b.n0, b.n1, N)
        expect(dfull, (B, 3 * G, N), np.complex128, "scatterc64 gradients")
        b.dfull = dfull.reshape(B, 3, G, N)
        del b.grads

    def _join_gradients(self, b):
        # On the join window only, in place on a copy of the modes' gradients there; h_insp is the
        # inspiral before the join (mr_blend64 has read it), and the join of the values imr_join_grad
        # writes into it is not used: the blend's values are the results.
        dwin = np.ascontiguousarray(b.dfull[:, :, 1:, b.s :])
        w = b.window
        dz.imr_join_grad(b.h_insp, dwin, b.h_mr, b.dh_mr, b.dh_mr_dt, w["w"], w["zero_w"], b.c["zero_t"], 0)
        b.dfull[:, :, 1:, b.s :] = dwin

    def _assemble_gradients(self, b):
        B, G, N, c = b.B, self.grad_pieces.size, b.t.size, b.c
        t3, tau3, wp3, wm3 = (np.repeat(a, 3, axis=0) for a in (b.t_geo, b.tau0, b.wp, b.wm))
        dhp, dhc = dz.assemble_imr64(
            b.dfull.reshape(3 * B, G, N), self.grad_modes, c["no_tail3"], self.modes, N, t3, tau3, tau3,
            c["tau_end3"], M.MR_HI, M.B0, M.BLEND1, wp3, wm3,
        )  # fmt: skip
        b.dhp, b.dhc = dhp.reshape(B, 3, N), dhc.reshape(B, 3, N)
        del b.dfull

    def _packs(self, b, rows):
        """The ragged pack of the engaged rows among the block's `rows`, and which of the block's rows it
        holds (None and none where every row fails).  The pack builder names the first row that fails
        only: each goes to b.failed, and the pack is built again without it, to find the others."""
        model, C = self.model, b.C
        while True:
            args = (
                model.breaks,
                np.ascontiguousarray(C[rows, M.TAU]),
                np.ascontiguousarray(C[rows, M.JPC]),
                np.ascontiguousarray(C[rows, M.N_FIXED :]),
                self.ell,
                self.emm,
                self.slot,
            )
            try:
                pack = dz.build_extension_pack_batch(*args, np.ascontiguousarray(b.thetas[rows]), b.f_min[rows])
                break
            except Exception as e:
                callers = np.asarray(b.callers)[rows]
                error = renamed(e, callers)
                if error is None:
                    raise
                if isinstance(error, MemoryError):  # the call's, not a row's: raised at once
                    raise error.with_traceback(e.__traceback__) from None
                b.failed.engine.append(error)
                lost = np.isin(callers, error.rows)
                b.lost = [*b.lost, *rows[lost]]
                rows = rows[~lost]
                if not rows.size:
                    return None, rows
        took = np.flatnonzero(pack["engaged"])
        # Declined rows add nothing to either prefix sum: dropping their entries leaves valid offsets.
        keep = np.concatenate([[0], 1 + took])
        out = {k: pack[k] for k in ("t_knots", "phi_knots", "phi_c", "mode_c")}
        out["offsets"], out["coffsets"] = pack["offsets"][keep], pack["coffsets"][keep]
        return out, rows[took]


# The stages in order: name (as the timers and reports show it), what it computes, and its step, which
# reads and fills in the block's arrays.
STAGES = [
    Stage("gpr", "GPRContraction.evaluate_batch: theta -> inspiral fits C (B, P, E, O)", Chain._gpr),
    Stage(
        "fmin_starts64",
        "each row's start tau0 where f22 = x^1.5/pi reaches f_min; rows below the fits' reach",
        Chain._starts,
    ),
    Stage(
        "build_extension_pack_batch",
        "4PN extension packs of the flagged rows (ragged); engaged rows start earlier",
        Chain._extension_packs,
    ),
    Stage(
        "grid_bounds64",
        "the shared grid: step dt, last sample at mr_hi, first at or after the earliest start",
        Chain._grid,
    ),
    Stage("span_pack64", "each row's window [tau0, mr_hi] packed to width J", Chain._span),
    Stage(
        "evaluate_time", "BatchEvaluator64 set_coefficients + evaluate_time: modes at t_eval (B, K, J)", Chain._modes
    ),
    Stage(
        "evaluate_hybrid_batch", "modes of the engaged rows from their packs, replacing the fits' values", Chain._hybrid
    ),
    Stage("scatterc64", "packed modes back to the full grid (B, K, N)", Chain._scatter),
    Stage(
        "theta_contract_grad (mr)",
        "ring, then plunge fits (B, K, E_mr, O_mr) and their theta-gradients",
        Chain._merger_fits,
    ),
    Stage(
        "swsph_extras64", "rewind rates (B, K) and mixing (B, nblk, nl, nl) of each row's remnant", Chain._spheroidal
    ),
    Stage(
        "mr_segment_grad",
        "merger-ringdown modes (and gradients) on the join window (B, K, Nw), t >= b0",
        Chain._merger_ringdown,
    ),
    Stage("mr_blend64", "inspiral -> merger-ringdown cosine join on the join window", Chain._join),
    Stage("swsh_weights64", "-2Y_lm and (-1)^l -2Y_l,-m of each row's viewing angles (B, K) twice", Chain._harmonics),
    Stage("assemble_imr64", "masks + reflection mode sum -> (hp, hc) (B, N)", Chain._assemble),
]
ROW_CHECKS = 1 + [s.name for s in STAGES].index("grid_bounds64")  # the stages that check rows: up to the grid
GRADIENT_STAGES = [
    Stage(
        "theta_contract_grad",
        "dC (B, 3, P, E, O) of the inspiral fits; the time map's and the modes' (B, 3(1+K), E, O)",
        Chain._inspiral_gradients,
    ),
    Stage(
        "evaluate_time_grad",
        "set_gradient_coefficients + evaluate_time_grad: d(tau, modes)/dtheta (B, 3, 1+K, J)",
        Chain._mode_gradients,
    ),
    Stage("scatterc64 (gradients)", "(B, 3(1+K), J) -> (B, 3(1+K), N)", Chain._scatter_gradients),
    Stage(
        "imr_join_grad", "the join differentiated, on a copy of the join window, written back", Chain._join_gradients
    ),
    Stage(
        "assemble_imr64 (gradients)",
        "the mode sum is linear in the modes: (B * 3, 1+K, N) -> d(hp, hc) (B, 3, N)",
        Chain._assemble_gradients,
    ),
]
