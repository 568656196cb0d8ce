"""The harmonic names together: thread counts and the error table."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits, cnormal, exact
from tests.swsph.oracle_imr_join_grad import imr_join_grad_oracle
from tests.swsph.oracle_mr_blend import mr_blend_oracle
from tests.swsph.oracle_mr_segment_grad import mr_segment_grad_oracle
from tests.swsph.oracle_swsh_weights import swsh_weights_oracle
from tests.swsph.oracle_swsph_extras import swsph_extras_oracle
from tests.swsph.segment_cases import join_inputs, segment_args

BUILT = [
    "swsh_weights64",
    "swsph_extras64",
    "swsph_extras32",
    "mr_segment_grad",
    "mr_blend64",
    "mr_blend32",
    "imr_join_grad",
]


I32 = np.int32


def inputs(name, rng, big=False):
    """Keyword arguments of a call: a small one, or one with many tiles per kernel (big)."""
    if name == "swsh_weights64":
        modes = [(l, m) for l in range(2, 9) for m in range(-l, l + 1)]
        B = 3000 if big else 5
        return dict(
            ells=np.array([l for l, _ in modes], I32),
            emms=np.array([m for _, m in modes], I32),
            inclination=rng.uniform(-4.0, 7.0, B),
            azimuth=rng.uniform(-7.0, 7.0, B),
        )
    if name.startswith("swsph_extras"):
        B, G, P, nblk, nl = (400, 40, 15, 5, 4) if big else (6, 12, 4, 3, 3)
        chi_f = rng.uniform(-1.0, 1.0, B)
        chi_f[:3] = [np.nan, -2.0, 2.0]
        return dict(
            chi_grid=np.sort(rng.uniform(-0.9, 0.95, G)),
            wtab=rng.normal(size=(P, G)),
            is_mode=np.resize(np.array([1, 0, 1], I32), P),
            ctab_re=rng.normal(size=(nblk, nl, nl, G)),
            ctab_im=rng.normal(size=(nblk, nl, nl, G)),
            kvalid=np.resize(np.array([nl, 2, 0, 1], I32), nblk),
            chi_f=chi_f,
            M_f=rng.uniform(0.5, 1.5, B),
            s_rot=-1.0,
        )
    if name.startswith("mr_blend"):
        kind = np.complex128 if name == "mr_blend64" else np.complex64
        B, P, N = (40, 5, 1000) if big else (3, 2, 7)
        return dict(h_p=cnormal(rng, (B, P, N), kind), h_r=cnormal(rng, (B, P, N), kind), w=rng.uniform(0, 1, (B, N)))
    if name == "mr_segment_grad":
        if big:
            return dict(segment_args(rng, B=16, P=5, N=700), want_time_derivative=True)
        small = dict(B=2, P=3, N=10, blocks=np.array([[0, 1], [2, -1]], I32))
        return dict(segment_args(rng, **small), want_time_derivative=True)
    B, P, N, Nw, start = (16, 5, 900, 500, 300) if big else (2, 3, 10, 4, 5)
    return join_inputs(rng, B=B, P=P, N=N, Nw=Nw, window_start=start)


def oracle(name, args):
    if name == "swsh_weights64":
        return [swsh_weights_oracle(**args)]
    if name.startswith("swsph_extras"):
        rates, mixing = swsph_extras_oracle(**args)
        if name == "swsph_extras32":
            return [rates.astype(np.float32), mixing.astype(np.complex64)]
        return [rates, mixing]
    if name.startswith("mr_blend"):
        return [mr_blend_oracle(**args)]
    if name == "mr_segment_grad":
        return list(mr_segment_grad_oracle(**args))
    return list(imr_join_grad_oracle(**args))


THREADS = """
args = {{k: v.item() if v.ndim == 0 else v for k, v in inp.items()}}
for twin in ("", "_serial"):
    fn = getattr(dz, "{name}" + twin)
    if "{name}" == "imr_join_grad":
        h, dh = args["h"].copy(), args["dh"].copy()
        fn(**dict(args, h=h, dh=dh))
        r = (h, dh)
    else:
        r = fn(**args)
    for i, v in enumerate(r if isinstance(r, tuple) else (r,)):
        out[twin + str(i)] = v
"""


@pytest.mark.parametrize("name", BUILT)
def test_same_bits_at_one_and_eight_threads(across_threads, rng, name):
    args = inputs(name, rng, big=True)
    out = across_threads(THREADS.format(name=name), **{k: np.asarray(v) for k, v in args.items()})
    for i, want in enumerate(oracle(name, args)):
        for twin in ("", "_serial"):
            assert_same_bits(out[twin + str(i)], want)


def long_rows(name, rng):
    """One row of two pieces, each long enough for a launch on the team, which then cuts it into runs of
    samples: 16 or 32 per piece at 8 threads, 2 or 4 at 1."""
    if name == "imr_join_grad":
        return join_inputs(rng, B=1, P=2, N=5000, Nw=4000, window_start=700)
    kind = np.complex128 if name == "mr_blend64" else np.complex64
    shape = (1, 2, 100_000)
    return dict(h_p=cnormal(rng, shape, kind), h_r=cnormal(rng, shape, kind), w=rng.uniform(0, 1, (1, shape[2])))


ON_THE_TEAM = """
import numpy as np
args = {{k: v.item() if v.ndim == 0 else v for k, v in np.load({path!r}).items()}}
label("call")
dz.{name}(**args)
label("done")
"""


@pytest.mark.parametrize("name", ["mr_blend64", "mr_blend32", "imr_join_grad"])
def test_a_few_long_rows_are_cut_over_the_team(across_threads, kernel_labels, rng, tmp_path, name):
    args = long_rows(name, rng)
    arrays = {k: np.asarray(v) for k, v in args.items()}
    out = across_threads(THREADS.format(name=name), **arrays)
    for i, want in enumerate(oracle(name, args)):
        for twin in ("", "_serial"):
            assert_same_bits(out[twin + str(i)], want)
    np.savez(tmp_path / "long.npz", **arrays)
    launches = kernel_labels(ON_THE_TEAM.format(name=name, path=str(tmp_path / "long.npz")), regions=True, threads=8)
    assert launches["call"] and all(threads and set(threads) == {8} for _, threads in launches["call"])


def base(name):
    return inputs(name, np.random.default_rng(0))


C128 = np.complex128


def blocks(*rows):
    return np.array(rows, I32)


SEGMENT_ERRORS = [
    (dict(ring_coefficients=np.zeros((2, 3, 3))), "ring coefficients must be (B, P, E, O)"),
    (dict(ring_coefficients=np.zeros(3), plunge_coefficients=np.zeros(3)), "ring coefficients must be (B, P, E, O)"),
    (dict(plunge_coefficients=np.zeros((2, 3, 4))), "plunge coefficients must be (B, P, E, O)"),
    (dict(plunge_coefficients=np.zeros((2, 2, 4, 4))), "ring and plunge must share (B, P)"),
    (dict(plunge_coefficients=np.zeros((1, 3, 4, 4))), "ring and plunge must share (B, P)"),
    (dict(plunge_coefficients=np.zeros((2, 3, 4, 5)), t=np.zeros(1)), "ring and plunge must share the order O"),
    (
        dict(ring_coefficients=np.zeros((0, 3, 3, 4)), plunge_coefficients=np.zeros((0, 3, 4, 2**32 + 4))),
        "ring and plunge must share the order O",
    ),
    (dict(ring_breaks=np.zeros(3)), "breaks must be one longer than the elements"),
    (dict(plunge_breaks=np.zeros(6)), "breaks must be one longer than the elements"),
    (dict(ring_breaks=np.zeros((4, 0))), "breaks must be one longer than the elements"),
    (dict(plunge_breaks=np.zeros((5, 0))), "breaks must be one longer than the elements"),
    (dict(ring_breaks=np.zeros((4, 2))), "breaks must be one longer than the elements"),
    (dict(plunge_breaks=np.zeros((5, 1))), "breaks must be one longer than the elements"),
    (dict(ring_breaks=np.zeros(5), rewind_rate=np.zeros(1)), "breaks must be one longer than the elements"),
    (
        dict(ring_coefficients=np.zeros((0, 3, 2**32 + 2, 4)), plunge_coefficients=np.zeros((0, 3, 4, 4))),
        "breaks must be one longer than the elements",
    ),
    (dict(ring_coefficient_gradients=np.zeros((2, 3, 3, 3, 3))), "ring gradients must be (B, 3, P, E, O)"),
    (dict(ring_coefficient_gradients=np.zeros((2, 3, 3, 3))), "ring gradients must be (B, 3, P, E, O)"),
    (dict(plunge_coefficient_gradients=np.zeros((2, 3, 3, 3, 4))), "plunge gradients must be (B, 3, P, E, O)"),
    (dict(plunge_coefficient_gradients=np.zeros((2, 2, 3, 4, 4))), "plunge gradients must be (B, 3, P, E, O)"),
    (dict(rewind_rate=np.zeros((2, 2))), "rewind rate must be (B, P)"),
    (dict(rewind_rate=np.zeros((2, 3, 1)), mixing_blocks=np.zeros(2, I32)), "rewind rate must be (B, P)"),
    (dict(rewind_rate_gradient=np.zeros((2, 3))), "rewind rate gradient must be (B, 3, P)"),
    (dict(rewind_rate_gradient=np.zeros((2, 2, 3))), "rewind rate gradient must be (B, 3, P)"),
    (dict(mixing_blocks=np.array([0, 1, 2], I32)), "mixing blocks must be (nblk, nlmax)"),
    (dict(mixing_blocks=blocks([0, 1, 2, -1, -1])), "nlmax exceeds the kernel's MAXNL of 4"),
    (dict(mixing_blocks=np.full((2, 5), 7, I32)), "nlmax exceeds the kernel's MAXNL of 4"),
    (dict(mixing_matrices=np.zeros((2, 2, 2, 3))), "mixing matrices must be (B, nblk, nl, nl)"),
    (dict(mixing_matrices=np.zeros((2, 3, 2, 2))), "mixing matrices must be (B, nblk, nl, nl)"),
    (dict(mixing_matrix_chi_slopes=np.zeros((2, 2, 2, 1))), "mixing slopes must match the matrices"),
    (
        dict(mixing_matrix_chi_slopes=np.zeros((2, 2, 2)), mixing_blocks=blocks([0, 0], [1, 2])),
        "mixing slopes must match the matrices",
    ),
    (dict(mixing_blocks=blocks([0, 1], [3, -1])), "a mixing block names a piece index outside the coefficient tensor"),
    (dict(mixing_blocks=blocks([0, -1], [5, 1])), "a mixing block names a piece index outside the coefficient tensor"),
    (dict(mixing_blocks=blocks([3, 0], [0, -1])), "a mixing block names a piece index outside the coefficient tensor"),
    (dict(mixing_blocks=blocks([0, 1], [1, -1])), "a piece appears in two mixing blocks"),
    (dict(mixing_blocks=blocks([0, 0], [3, -1])), "a piece appears in two mixing blocks"),
    (
        dict(mixing_blocks=blocks([0, -1], [2, -1])),
        "the mixing blocks do not cover every piece; this kernel writes its output block by block, so an uncovered "
        "piece would come back uninitialised",
    ),
    (
        dict(mixing_blocks=blocks([-1, 0], [2, -1]), t=np.zeros(1)),
        "the mixing blocks do not cover every piece; this kernel writes its output block by block, so an uncovered "
        "piece would come back uninitialised",
    ),
    (dict(mixing_blocks=blocks([-1, 0], [1, 2])), "a mixing block lists a piece after an empty slot"),
    (dict(mixing_blocks=blocks([-1, 0], [1, 2]), t=np.zeros(1)), "a mixing block lists a piece after an empty slot"),
    (dict(remnant_spin_gradient=np.zeros((2, 2))), "dchi_f/dtheta must be (B, 3)"),
    (dict(remnant_spin_gradient=np.zeros((3, 3))), "dchi_f/dtheta must be (B, 3)"),
    (dict(t=np.zeros((3, 10))), "t must be (B, N)"),
    (dict(t=np.zeros(10)), "t must be (B, N)"),
    (
        dict(
            ring_coefficients=np.zeros((2, 3, 3, 0)),
            ring_coefficient_gradients=np.zeros((2, 3, 3, 3, 0)),
            plunge_coefficients=np.zeros((2, 3, 4, 0)),
            plunge_coefficient_gradients=np.zeros((2, 3, 3, 4, 0)),
        ),
        "each fit needs at least one element and one coefficient",
    ),
    (
        dict(
            ring_breaks=np.zeros(1),
            ring_coefficients=np.zeros((2, 3, 0, 4)),
            ring_coefficient_gradients=np.zeros((2, 3, 3, 0, 4)),
        ),
        "each fit needs at least one element and one coefficient",
    ),
    (
        dict(
            plunge_breaks=np.zeros(1),
            plunge_coefficients=np.zeros((2, 3, 0, 4)),
            plunge_coefficient_gradients=np.zeros((2, 3, 3, 0, 4)),
            t=np.zeros((2, 1, 1)),
        ),
        "t must be (B, N)",
    ),
    (dict(mixing_blocks=np.array([[0, 1], [2, 2**32 - 1]])), "mixing_blocks values must lie in the int32 range"),
]
SHARED = np.zeros(2 * 3 * 3 * 10, C128)  # dh, and h over its first bytes
READ_ONLY = np.zeros((2, 3, 10), C128)
READ_ONLY.flags.writeable = False
JOIN_WRITTEN = "{} must be a C-contiguous complex128 ndarray in native byte order (it is written in place), got {}"
# (name, replaced arguments, exception, exact message or None for the binding layer's own text)
ERRORS = [
    # swsh_weights64: the mode shapes, the angle shapes, the index range, then the modes in order.
    ("swsh_weights64", dict(ells=np.full((77, 1), 2, I32)), ValueError, "ells and emms must be (K,) of equal length"),
    ("swsh_weights64", dict(emms=np.zeros(76, I32)), ValueError, "ells and emms must be (K,) of equal length"),
    ("swsh_weights64", dict(ells=I32(2), emms=I32(2)), ValueError, "ells and emms must be (K,) of equal length"),
    (
        "swsh_weights64",
        dict(ells=np.full(77, 9, I32), inclination=np.zeros((5, 1))),
        ValueError,
        "inclination and azimuth must be (B,) of equal length; broadcast a shared angle on the caller's side",
    ),
    (
        "swsh_weights64",
        dict(azimuth=np.zeros(4)),
        ValueError,
        "inclination and azimuth must be (B,) of equal length; broadcast a shared angle on the caller's side",
    ),
    ("swsh_weights64", dict(ells=np.full(77, 9, I32)), ValueError, "swsh_weights: l = 9 is outside [2, 8]"),
    ("swsh_weights64", dict(ells=np.full(77, 1, I32)), ValueError, "swsh_weights: l = 1 is outside [2, 8]"),
    (
        "swsh_weights64",
        dict(ells=np.array([2, 3]), emms=np.array([-3, 7]), inclination=[], azimuth=[]),
        ValueError,
        "swsh_weights: |m| > l for (l, m) = (2, -3)",
    ),
    (
        "swsh_weights64",
        dict(ells=np.array([2, 3, 1]), emms=np.array([0, 4, 5])),
        ValueError,
        "swsh_weights: |m| > l for (l, m) = (3, 4)",
    ),
    (
        "swsh_weights64",
        dict(ells=np.array([9]), emms=np.array([12])),
        ValueError,
        "swsh_weights: l = 9 is outside [2, 8]",
    ),
    ("swsh_weights64", dict(ells=np.full(77, 2**32 + 2)), ValueError, "ells values must lie in the int32 range"),
    ("swsh_weights64", dict(azimuth="east"), TypeError, None),
    # swsph_extras64/32: the grid, wtab, ctab_re, ctab_im axis by axis, kvalid, the lengths, then is_mode and
    # every array's element count.
    ("swsph_extras64", dict(chi_grid=np.zeros(1), wtab=np.zeros(3)), ValueError, "chi grid needs >= 2 nodes"),
    ("swsph_extras32", dict(chi_grid=np.zeros(0)), ValueError, "chi grid needs >= 2 nodes"),
    ("swsph_extras64", dict(chi_grid=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("swsph_extras64", dict(wtab=np.zeros(12)), ValueError, "wtab must be (P, G)"),
    ("swsph_extras64", dict(wtab=np.zeros((4, 13))), ValueError, "wtab must be (P, G)"),
    ("swsph_extras64", dict(ctab_re=np.zeros((3, 3, 12))), ValueError, "ctab must be (nblk, nlmax, nlmax, G)"),
    ("swsph_extras64", dict(ctab_re=np.zeros((3, 3, 3, 11))), ValueError, "ctab must be (nblk, nlmax, nlmax, G)"),
    ("swsph_extras64", dict(ctab_re=np.zeros((3, 3, 2, 12))), ValueError, "ctab_re and ctab_im must match"),
    ("swsph_extras64", dict(ctab_im=np.zeros((4, 3))), ValueError, "ctab_re and ctab_im must match"),
    ("swsph_extras64", dict(ctab_im=np.zeros((3, 3))), IndexError, "invalid axis: 2 (ndim = 2)"),
    ("swsph_extras64", dict(ctab_im=np.zeros((3, 3, 3, 11))), ValueError, "ctab_re and ctab_im must match"),
    ("swsph_extras64", dict(ctab_im=np.zeros((3, 3, 3, 12, 0))), ValueError, "ctab_re and ctab_im must match"),
    ("swsph_extras64", dict(kvalid=np.zeros(2, I32)), ValueError, "kvalid must be (nblk,)"),
    ("swsph_extras64", dict(kvalid=I32(3)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("swsph_extras32", dict(kvalid=np.zeros((3, 0), I32)), ValueError, "kvalid must be (nblk,)"),
    ("swsph_extras64", dict(M_f=np.ones(5)), ValueError, "chi_f and M_f must have the same length"),
    ("swsph_extras64", dict(chi_f=np.float64(0.1)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("swsph_extras64", dict(chi_f=np.zeros((6, 0))), ValueError, "chi_f and M_f must have the same length"),
    ("swsph_extras32", dict(M_f=np.zeros((6, 0))), ValueError, "chi_f and M_f must have the same length"),
    ("swsph_extras64", dict(M_f=np.ones((6, 2))), ValueError, "chi_f and M_f must have the same length"),
    ("swsph_extras64", dict(ctab_im=np.zeros((3, 3, 3, 12, 2))), ValueError, "ctab_re and ctab_im must match"),
    ("swsph_extras64", dict(chi_grid=np.zeros((12, 0))), ValueError, "chi grid needs >= 2 nodes"),
    ("swsph_extras64", dict(is_mode=np.ones(3, I32)), ValueError, "is_mode must be (P,)"),
    ("swsph_extras32", dict(is_mode=np.ones((4, 0), I32)), ValueError, "is_mode must be (P,)"),
    ("swsph_extras64", dict(is_mode=I32(1)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("swsph_extras64", dict(is_mode=np.full(4, 2**32)), ValueError, "is_mode values must lie in the int32 range"),
    ("swsph_extras64", dict(kvalid=np.full(3, 2**32 + 2)), ValueError, "kvalid values must lie in the int32 range"),
    ("swsph_extras64", dict(s_rot="fast"), TypeError, None),
    # mr_segment_grad (B = 2, P = 3, E_r = 3, E_p = 4, O = 4, blocks [[0, 1], [2, -1]], N = 10): the eighteen
    # checks in order, two faults at once, extents compared in 64 bits, and the refusals of inputs the kernel
    # cannot evaluate.
    *[("mr_segment_grad", change, ValueError, message) for change, message in SEGMENT_ERRORS],
    ("mr_segment_grad", dict(ring_breaks=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("mr_segment_grad", dict(plunge_breaks=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("mr_segment_grad", dict(t_split="soon"), TypeError, None),
    # mr_blend64/32: ranks, the shapes, w's columns, then w's rows.
    ("mr_blend64", dict(h_p=np.zeros((3, 2)), w=np.zeros(1)), ValueError, "h_p and h_r must be (B, P, N)"),
    ("mr_blend32", dict(h_r=np.zeros((3, 2, 7, 1))), ValueError, "h_p and h_r must be (B, P, N)"),
    ("mr_blend64", dict(h_r=np.zeros((3, 2, 8))), ValueError, "h_p and h_r must have the same shape"),
    ("mr_blend32", dict(h_r=np.zeros((3, 1, 7))), ValueError, "h_p and h_r must have the same shape"),
    ("mr_blend64", dict(w=np.zeros(7)), ValueError, "w must be (B, N) or (1, N)"),
    ("mr_blend64", dict(w=np.zeros((3, 8))), ValueError, "w must be (B, N) or (1, N)"),
    ("mr_blend32", dict(w=np.zeros((2, 7))), ValueError, "w's batch axis must be B or 1"),
    ("mr_blend64", dict(h_p=np.zeros((1, 2, 7)), h_r=np.zeros((1, 2, 7))), ValueError, "w's batch axis must be B or 1"),
    ("mr_blend32", dict(w="heavy"), TypeError, None),
    # imr_join_grad: the nine checks in order, then element counts, then h against dh.
    ("imr_join_grad", dict(h=np.zeros((2, 3), C128), dh=np.zeros(1, C128)), ValueError, "h must be (B, P, N)"),
    ("imr_join_grad", dict(dh=np.zeros((2, 2, 3, 10), C128), ramp=np.zeros(1)), ValueError, "dh must be (B, 3, P, N)"),
    ("imr_join_grad", dict(dh=np.zeros((2, 3, 3), C128)), ValueError, "dh must be (B, 3, P, N)"),
    ("imr_join_grad", dict(h_mr=np.zeros((2, 3))), ValueError, "h_mr must be (B, P, Nw)"),
    ("imr_join_grad", dict(h_mr=np.zeros((2, 2, 4))), ValueError, "h_mr must be (B, P, Nw)"),
    ("imr_join_grad", dict(dh_mr=np.zeros((2, 3, 3, 5))), ValueError, "dh_mr must be (B, 3, P, Nw)"),
    ("imr_join_grad", dict(dh_mr=np.zeros((2, 3, 3))), ValueError, "dh_mr must be (B, 3, P, Nw)"),
    # An axis more or none at all: refused, never read as the leading part of the buffer.
    ("imr_join_grad", dict(dh_mr_dt=None), ValueError, "dh_mr/dt must be (B, P, Nw)"),
    ("imr_join_grad", dict(ramp=np.zeros((2, 4, 2))), ValueError, "the ramp must be (B, Nw)"),
    ("imr_join_grad", dict(peak_time_gradient=np.zeros((2, 3, 4))), ValueError, "dtau_end/dtheta must be (B, 3)"),
    ("imr_join_grad", dict(dh_mr_dt=np.zeros((2, 3, 3))), ValueError, "dh_mr/dt must be (B, P, Nw)"),
    ("imr_join_grad", dict(ramp=np.zeros((1, 4))), ValueError, "the ramp must be (B, Nw)"),
    ("imr_join_grad", dict(ramp_gradient=np.zeros((2, 2, 4))), ValueError, "the ramp gradient must be (B, 3, Nw)"),
    ("imr_join_grad", dict(peak_time_gradient=np.zeros((2, 2))), ValueError, "dtau_end/dtheta must be (B, 3)"),
    ("imr_join_grad", dict(window_start=7), ValueError, "the join window leaves the sample grid"),
    ("imr_join_grad", dict(window_start=-1), ValueError, "the join window leaves the sample grid"),
    ("imr_join_grad", dict(window_start=2**63 - 1), ValueError, "the join window leaves the sample grid"),
    (
        "imr_join_grad",
        dict(
            h_mr=np.zeros((2, 3, 0)),
            dh_mr=np.zeros((2, 3, 3, 0)),
            dh_mr_dt=np.zeros((2, 3, 0)),
            ramp=np.zeros((2, 0)),
            ramp_gradient=np.zeros((2, 3, 0)),
            window_start=11,
        ),
        ValueError,
        "the join window leaves the sample grid",
    ),
    ("imr_join_grad", dict(window_start=2**63), TypeError, None),
    ("imr_join_grad", dict(window_start=5.0), TypeError, None),
    ("imr_join_grad", dict(h=READ_ONLY, window_start=7), ValueError, "the join window leaves the sample grid"),
    ("imr_join_grad", dict(h=READ_ONLY), ValueError, "array is not writeable"),
    ("imr_join_grad", dict(dh=np.zeros((2, 3, 3, 10, 0), C128)), ValueError, "dh must be (B, 3, P, N)"),
    ("imr_join_grad", dict(dh_mr=np.zeros((2, 3, 3, 4, 0))), ValueError, "dh_mr must be (B, 3, P, Nw)"),
    ("imr_join_grad", dict(ramp=np.zeros((2, 4, 0))), ValueError, "the ramp must be (B, Nw)"),
    ("imr_join_grad", dict(ramp_gradient=np.zeros((2, 3, 4, 0))), ValueError, "the ramp gradient must be (B, 3, Nw)"),
    ("imr_join_grad", dict(peak_time_gradient=np.zeros((2, 3, 0))), ValueError, "dtau_end/dtheta must be (B, 3)"),
    (
        "imr_join_grad",
        dict(h=SHARED[:60].reshape(2, 3, 10), dh=SHARED.reshape(2, 3, 3, 10)),
        ValueError,
        "h and dh must not share memory",
    ),
    ("imr_join_grad", dict(h=np.zeros((2, 3, 10))), TypeError, JOIN_WRITTEN.format("h", "a float64 array")),
    (
        "imr_join_grad",
        dict(dh=np.zeros((2, 3, 3, 10), np.complex64)),
        TypeError,
        JOIN_WRITTEN.format("dh", "a complex64 array"),
    ),
    # h or dh of the wrong kind is refused before any shape is looked at.
    ("imr_join_grad", dict(h=[0j], ramp=np.zeros(1)), TypeError, JOIN_WRITTEN.format("h", "list")),
    ("imr_join_grad", dict(h_mr="merger"), TypeError, None),
]


def snapshot(args):
    return {k: np.asarray(v).tobytes() for k, v in args.items() if isinstance(v, np.ndarray)}, dz.workspace_bytes()


@pytest.mark.parametrize(
    ("name", "change", "error", "message"), ERRORS, ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)]
)
@pytest.mark.parametrize("suffix", ["", "_serial"], ids=["openmp", "serial"])
def test_error_table(name, change, error, message, suffix):
    args = dict(base(name), **change)
    before = snapshot(args)
    with pytest.raises(error, match=exact(message) if message else None):
        getattr(dz, name + suffix)(**args)
    assert snapshot(args) == before  # nothing written, no slot grown
