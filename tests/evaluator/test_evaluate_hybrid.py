"""Hybrid synthesis of one extension pack: evaluate_hybrid and evaluate_hybrid_host."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.hybrid_packs import make_row
from tests.evaluator.oracle_hybrid import hybrid_oracle
from tests.helpers import assert_same_bits, exact, misaligned

NAMES = ["evaluate_hybrid", "evaluate_hybrid_host"]
TABLE_M = (0, 0, 1, -1, 2, -2, 16, -16)  # max |m| 16: powers from the table
LOOP_M = (0, 0, 1, -1, 2, -16, 17, -17)  # max |m| 17: every power by the multiplication loop
ARGS = ("t_knots", "phi_coefs", "phi_knots", "mode_coefs", "m", "phase_sign", "t")


def fixture_pack(rng, n, m, N=1025):
    """A pack with the awkward values the synthesis must carry, and N sorted times plus special ones.

    Interior knot 1 has a -0 time-map constant (Phi there is +0); mode 0 has an infinite real part
    on segment 0 and mode 1 an infinite imaginary part on the last segment (both m = 0, so the
    weighting sees them unrotated).
    """
    pack = make_row(rng, n, len(m))
    pack["m"] = np.array(m, np.int32)
    pack["phase_sign"] = -1.0
    if n > 2:
        pack["phi_coefs"][3, 1] = -0.0
    pack["mode_coefs"][0, 3, 0] = complex(np.inf, 0.25)
    pack["mode_coefs"][1, 3, -1] = complex(-0.5, -np.inf)
    tk = pack["t_knots"]
    special = [*tk, tk[0] - 2.0, tk[-1] + 1.5, np.nan, np.inf, -np.inf, 1e300]
    sweep = np.linspace(tk[0] - 1.0, tk[-1] + 1.0, N - len(special))
    t = np.concatenate([sweep[: N // 2], rng.permutation(np.concatenate([special, sweep[N // 2 :]]))])
    pack["t"] = t
    return pack


def call(name, pack, **kw):
    return getattr(dz, name)(*(pack[k] for k in ARGS), **kw)


def oracle(pack, **kw):
    strain, phi = hybrid_oracle(*(pack[k] for k in ARGS), **kw)
    W = max(len(pack["t"]), kw.get("n_out", 0))
    return np.array(strain, np.complex128).reshape(len(pack["m"]), W), np.array(phi, np.float64)


def test_oracle_agrees_with_numpy_on_a_smooth_pack(rng):
    pack = make_row(rng, 9, 3)
    m = np.array([2, -1, 0], np.int32)
    t = np.linspace(pack["t_knots"][0] - 0.5, pack["t_knots"][-1] + 0.5, 101)
    strain, phi = hybrid_oracle(pack["t_knots"], pack["phi_coefs"], pack["phi_knots"], pack["mode_coefs"], m, 0.7, t)
    k = np.clip(np.searchsorted(pack["t_knots"], t, side="right") - 1, 0, 7)
    want_phi = np.array([np.polyval(pack["phi_coefs"][:, kk], x - pack["t_knots"][kk]) for kk, x in zip(k, t)])
    p = np.clip(np.searchsorted(pack["phi_knots"], want_phi, side="right") - 1, 0, 7)
    amp = np.array(
        [
            [np.polyval(pack["mode_coefs"][q, :, pp], y - pack["phi_knots"][pp]) for pp, y in zip(p, want_phi)]
            for q in range(3)
        ]
    )
    want = amp * np.exp(1j * m[:, None] * 0.7 * want_phi)
    np.testing.assert_allclose(phi, want_phi, rtol=1e-13)
    np.testing.assert_allclose(np.array(strain), want, rtol=1e-11)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("m", [TABLE_M, LOOP_M], ids=["table", "loop"])
@pytest.mark.parametrize("n", [2, 7])
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
def test_matches_the_oracle_bitwise(rng, name, m, n, weighted):
    pack = fixture_pack(rng, n, m)
    kw = {}
    if weighted:
        w = rng.uniform(-2.0, 2.0, len(pack["t"]))
        w[:40:3] = 1.0
        w[5] = 0.0
        kw["weights"] = w
    strain, phi = call(name, pack, **kw)
    want_strain, want_phi = oracle(pack, **kw)
    assert_same_bits(phi, want_phi)
    assert_same_bits(strain, want_strain)


def test_special_values():
    """A -0 constant gives Phi = +0; unit weights turn a rotated -0 into +0 and an infinite part's partner into NaN."""
    pack = dict(
        t_knots=np.array([0.0, 1.0, 2.0]),
        phi_coefs=np.zeros((4, 2)),
        phi_knots=np.array([0.0, 1.0, 2.0]),
        mode_coefs=np.zeros((3, 4, 2), np.complex128),
        m=np.array([0, 0, 1], np.int32),
        phase_sign=1.0,
        t=np.array([1.0, 0.5]),
    )
    pack["phi_coefs"][3] = [3.0, -0.0]  # Phi(0.5) = 3: cos < 0 < sin
    pack["mode_coefs"][0, 3, :] = complex(2.0, np.inf)
    pack["mode_coefs"][1, 3, :] = complex(np.inf, 2.0)
    strain, phi = call("evaluate_hybrid", pack)
    assert_same_bits(phi, np.array([0.0, 3.0]))
    assert_same_bits(strain[:, 1], np.array([complex(2.0, np.inf), complex(np.inf, 2.0), complex(-0.0, 0.0)]))
    weighted, _ = call("evaluate_hybrid", pack, weights=[1.0, 1.0])
    assert_same_bits(weighted[:, 1], np.array([complex(np.nan, np.inf), complex(np.inf, np.nan), 0j]))


def test_cubic_time_map_and_constant_amplitude_match_the_closed_form(rng):
    """A global cubic written per segment as its Taylor coefficients, and amplitude a in every mode."""
    n, s = 12, 0.8
    tk = np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.0, n - 1)])
    poly = np.array([0.02, -0.3, 2.5, 1.0])  # cube down to the constant
    d1, d2 = np.polyder(poly), np.polyder(poly, 2)
    phi_coefs = np.stack(
        [np.full(n - 1, poly[0]), np.polyval(d2, tk[:-1]) / 2, np.polyval(d1, tk[:-1]), np.polyval(poly, tk[:-1])]
    )
    m = np.array([0, 1, -2, 3, 17, -9], np.int32)
    a = 0.3 - 1.1j
    mode_coefs = np.zeros((len(m), 4, n - 1), np.complex128)
    mode_coefs[:, 3, :] = a
    t = np.linspace(tk[0] - 0.5, tk[-1] + 0.5, 3001)
    strain, phi = dz.evaluate_hybrid(tk, phi_coefs, np.polyval(poly, tk), mode_coefs, m, s, t)
    np.testing.assert_allclose(phi, np.polyval(poly, t), rtol=4e-15, atol=1e-14)
    np.testing.assert_allclose(strain, a * np.exp(1j * m[:, None] * s * phi), rtol=1e-12)


def test_modes_keep_their_bits_when_a_higher_m_joins(rng):
    pack = fixture_pack(rng, 7, (0, 0, 3, -16, 16), N=300)
    base, _ = call("evaluate_hybrid", pack)
    more = dict(
        pack,
        m=np.r_[pack["m"], 17].astype(np.int32),
        mode_coefs=np.concatenate([pack["mode_coefs"], pack["mode_coefs"][-1:]]),
    )
    extended, _ = call("evaluate_hybrid", more)
    assert_same_bits(extended[:-1], base)


@pytest.mark.parametrize("shift", [1, 15, 1023])
def test_a_sample_does_not_depend_on_its_tile_or_chunk(rng, shift):
    pack = fixture_pack(rng, 7, TABLE_M, N=2100)
    w = rng.uniform(0.5, 1.5, 2100)
    strain, phi = call("evaluate_hybrid", pack, weights=w)
    prefix = rng.uniform(pack["t_knots"][0] - 1.0, pack["t_knots"][-1] + 1.0, shift)
    shifted, shifted_phi = call("evaluate_hybrid", dict(pack, t=np.r_[prefix, pack["t"]]), weights=np.r_[w[:shift], w])
    assert_same_bits(shifted[:, shift:], strain)
    assert_same_bits(shifted_phi[shift:], phi)


def test_misaligned_inputs_give_the_same_bits_and_warm_calls_grow_nothing(rng):
    pack = fixture_pack(rng, 7, LOOP_M, N=1100)
    w = rng.uniform(-1.0, 1.0, 1100)
    want = call("evaluate_hybrid", pack, weights=w, n_out=1200)
    odd = {k: misaligned(v) if isinstance(v, np.ndarray) else v for k, v in pack.items()}
    held = []
    for _ in range(2):
        got = call("evaluate_hybrid", odd, weights=misaligned(w), n_out=1200)
        assert_same_bits(got[0], want[0])
        assert_same_bits(got[1], want[1])
        held.append(dz.workspace_bytes())
    assert held[1] == held[0]


def test_thread_count_changes_no_bit(rng, across_threads):
    pack = fixture_pack(rng, 40, LOOP_M[:5] + (3, -5, 12), N=37_000)
    w = rng.uniform(-1.0, 1.0, 37_000)
    out = across_threads(
        """
        args = [inp[k] for k in ("t_knots", "phi_coefs", "phi_knots", "mode_coefs", "m")]
        out["strain"], out["phi"] = dz.evaluate_hybrid(*args, -1.0, inp["t"], inp["w"], 40_000)
        """,
        w=w,
        **{k: v for k, v in pack.items() if k != "phase_sign"},
    )
    strain, phi = call("evaluate_hybrid", pack, weights=w, n_out=40_000)
    assert_same_bits(out["strain"], strain)
    assert_same_bits(out["phi"], phi)


@pytest.mark.parametrize(
    ("K", "N", "n_out", "shape"),
    [(3, 0, 0, (3, 0)), (3, 0, 5, (3, 5)), (0, 20, 0, (0, 20)), (2, 20, 20, (2, 20)), (2, 20, 23, (2, 23))],
)
def test_output_shapes_and_exact_zero_padding(rng, K, N, n_out, shape):
    pack = make_row(rng, 4, K)
    pack.update(m=np.arange(K, dtype=np.int32), phase_sign=1.0, t=np.linspace(-3.0, 1.0, N))
    strain, phi = call("evaluate_hybrid", pack, n_out=n_out)
    assert strain.shape == shape and phi.shape == (N,)
    pad = strain[:, N:]
    assert not (pad.real.any() or pad.imag.any() or np.signbit(pad.real).any() or np.signbit(pad.imag).any())
    want_strain, want_phi = oracle(pack, n_out=n_out)
    assert_same_bits(phi, want_phi)
    assert_same_bits(strain, want_strain)


@pytest.mark.parametrize(
    "weights",
    [[0.5, 2.0, -1.0, 3.0], np.array([1, 2, -3, 0], np.int64), (1.0, 0.0, 2.0, 1.5)],
    ids=["list", "int-array", "tuple"],
)
def test_weights_are_converted_to_float64(rng, weights):
    pack = make_row(rng, 3, 2)
    pack.update(m=np.array([1, -2], np.int32), phase_sign=1.0, t=np.array([-3.0, -2.5, -2.0, 0.0]))
    got, _ = call("evaluate_hybrid", pack, weights=weights)
    want, _ = call("evaluate_hybrid", pack, weights=np.asarray(weights, np.float64))
    assert_same_bits(got, want)


KNOTS = exact("t_knots and phi_knots must be (n,)")
SHARE = exact("t_knots and phi_knots must share n >= 2")
PHI_C = exact("phi_coefs must be (4, n-1)")
MODE_C = exact("mode_coefs must be (K, 4, n-1)")
M = exact("m must be (K,)")
T = exact("t must be (N,)")
WEIGHTS = exact("weights must be (N,), matching t")
N_OUT = exact("n_out must be 0 or >= len(t)")


def good():
    """A valid call (n = 3, K = 2, N = 4) as keyword arguments."""
    return dict(
        t_knots=np.array([0.0, 1.0, 2.0]),
        phi_coefs=np.ones((4, 2)),
        phi_knots=np.array([0.0, 1.0, 2.0]),
        mode_coefs=np.ones((2, 4, 2), np.complex128),
        m=np.array([1, -1], np.int32),
        phase_sign=1.0,
        t=np.linspace(0.0, 2.0, 4),
    )


def short_misaligned_weights():
    """Three float64 at an odd address, the last at the very end of its buffer."""
    return np.frombuffer(bytearray(3 * 8 + 4), np.float64, count=3, offset=4)


M_RANGE = exact("m must lie in [-4096, 4096]")


# (id, changes to the valid call, exception, message pattern); where a call breaks several rules
# the message is that of the first check.
ERRORS = [
    ("weights-unconvertible-first", dict(weights=["a"], t_knots=np.zeros((2, 2))), ValueError, "could not convert"),
    ("t_knots-2d", dict(t_knots=np.zeros((3, 1)), phi_coefs=np.ones(3)), ValueError, KNOTS),
    ("phi_knots-0d", dict(phi_knots=1.0), ValueError, KNOTS),
    ("n-1", dict(t_knots=np.zeros(1), phi_knots=np.zeros(1), phi_coefs=np.ones((4, 0))), ValueError, SHARE),
    ("n-differs", dict(phi_knots=np.zeros(4)), ValueError, SHARE),
    ("phi_coefs-rows", dict(phi_coefs=np.ones((3, 2)), mode_coefs=np.ones(2)), ValueError, PHI_C),
    ("phi_coefs-columns", dict(phi_coefs=np.ones((4, 3))), ValueError, PHI_C),
    ("mode_coefs-2d", dict(mode_coefs=np.ones((4, 2)), m=np.ones((1, 1), np.int32)), ValueError, MODE_C),
    ("mode_coefs-rows", dict(mode_coefs=np.ones((2, 3, 2))), ValueError, MODE_C),
    ("mode_coefs-columns", dict(mode_coefs=np.ones((2, 4, 3))), ValueError, MODE_C),
    ("m-length", dict(m=np.ones(3, np.int32), t=np.ones((2, 2))), ValueError, M),
    ("m-2d", dict(m=np.ones((2, 1), np.int32)), ValueError, M),
    ("m-2**31", dict(m=np.array([1, 2**31])), ValueError, exact("m values must lie in the int32 range")),
    ("m-int-min", dict(m=np.array([1, -(2**31)])), ValueError, M_RANGE),
    ("m-above-4096", dict(m=np.array([4097, 1])), ValueError, M_RANGE),
    ("t-2d", dict(t=np.ones((2, 2)), weights=np.ones(3)), ValueError, T),
    ("weights-length", dict(weights=np.ones(3), n_out=-1), ValueError, WEIGHTS),
    ("weights-2d", dict(weights=np.ones((4, 1))), ValueError, WEIGHTS),
    ("weights-short-misaligned", dict(weights=short_misaligned_weights()), ValueError, WEIGHTS),
    ("n_out-negative", dict(n_out=-1), ValueError, N_OUT),
    ("n_out-below-N", dict(n_out=3), ValueError, N_OUT),
    # 2 modes of 2**31 - 1 columns: rejected before anything is allocated.
    ("strain-2**31", dict(n_out=2**31 - 1), ValueError, exact("strain must hold fewer than 2**31 elements")),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(("changes", "exc", "pattern"), [pytest.param(*e[1:], id=e[0]) for e in ERRORS])
def test_errors(name, changes, exc, pattern):
    grown = dz.workspace_bytes()
    with pytest.raises(exc, match=pattern):
        getattr(dz, name)(**(good() | changes))
    assert dz.workspace_bytes() == grown


def test_valid_call_of_the_error_table_with_the_largest_m():
    strain, phi = dz.evaluate_hybrid(**(good() | dict(m=np.array([4096, -4096]))), weights=np.ones(4), n_out=4)
    assert strain.shape == (2, 4) and phi.shape == (4,)
