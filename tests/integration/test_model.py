"""The synthetic model of examples/model.py: its fits reproduce the 4PN arm they were made from."""

import os
import re
from fractions import Fraction

import numpy as np
import pytest

from examples import model as M
from examples.chain import F_SPAN, Chain, check_rows
from redivazidaduv import dizevezaze as dz
from tests.helpers import exact


def pieces_at(breaks, coefs, phi):
    """(P, n) values of one row's fits (P, E, O) at phases phi, through the module's evaluator."""
    return dz.evaluate_batch(breaks, coefs[None], phi[None])[0]


def test_fits_reproduce_the_arm(chain_model):
    m = chain_model
    thetas = np.array([[1.7, 0.3, -0.2], [3.2, -0.4, 0.1]])
    C, _ = m.gpr.evaluate_batch(thetas)
    phi = np.linspace(m.breaks[0], m.breaks[-1], 997)
    for theta, coefs in zip(thetas, C):
        arm = M.pn_arm(theta)
        x = np.interp(phi, arm.phase, arm.x)
        truth = np.concatenate(
            [np.interp(phi, arm.phase, arm.t)[None], x[None], np.interp(phi, arm.phase, arm.L)[None], arm.modes(x)]
        )
        direct = pieces_at(m.breaks, M.arm_fit(arm, m.E, m.O), phi)
        scale = np.abs(truth).max(axis=1)
        # The element fit interpolates the arm; the GPR between training points stays within 1%.
        assert (np.abs(direct - truth).max(axis=1) <= 1e-6 * scale).all()
        assert (np.abs(pieces_at(m.breaks, coefs, phi) - truth).max(axis=1) <= 1e-2 * scale).all()
        # The time map runs forward and ends where the model aligns its arms.
        assert np.all(np.diff(truth[M.TAU].real) > 0) and abs(truth[M.TAU, -1].real - M.T_END) < 1e-9


def test_training_points_and_both_gpr_forms_agree(chain_model):
    """GPRContraction (values) and theta_contract_grad (gradients) hold one model: the chain reads its
    coefficients from the first and their gradients from the second."""
    m = chain_model
    rows = [0, 21, 42, 63]
    thetas = m.train_thetas[rows]
    C, var = m.gpr.evaluate_batch(thetas)
    scale = np.abs(m.train_fits).max()
    assert np.abs(C - m.train_fits[rows]).max() <= 1e-6 * scale  # the nugget smooths a little
    Ct, dC = dz.theta_contract_grad(**m.inspiral_contract_args(thetas))
    assert np.abs(Ct - C).max() <= 1e-12 * scale
    assert dC.shape == (len(rows), 3) + C.shape[1:] and np.isfinite(dC).all()
    assert var.shape == (len(rows), m.P) and (var >= 0).all()


def test_remnant_gradient_is_exact():
    thetas = np.array([[1.3, 0.2, -0.1], [3.5, -0.4, 0.45]])
    chi_f, M_f, dchi, dM = M.remnant(thetas)
    for j in range(3):
        step = np.zeros(3)
        step[j] = 1e-6
        up, down = M.remnant(thetas + step), M.remnant(thetas - step)
        np.testing.assert_allclose((up[0] - down[0]) / 2e-6, dchi[:, j], rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose((up[1] - down[1]) / 2e-6, dM[:, j], rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("f_min", [0.0076, 0.0077], ids=["some-rows-extended", "all-in-reach"])
def test_latest_start_bounds_every_start_tightly(chain_model, f_min):
    """The chain's own starts on a dense sample of DOMAIN (a grid holding the corners, and random points)
    all lie at or before latest_start, the latest within 5 M of it; `starts` gives the chain's bits."""
    rng = np.random.default_rng(7)
    (_, q_lo, q_hi), (_, c_lo, c_hi), _ = M.DOMAIN
    axes = (np.linspace(q_lo, q_hi, 9), np.linspace(c_lo, c_hi, 9), np.linspace(c_lo, c_hi, 9))
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    spread = np.column_stack([rng.uniform(q_lo, q_hi, 400), rng.uniform(c_lo, c_hi, (400, 2))])
    thetas = np.concatenate([grid, spread])
    out = Chain(chain_model)(M.Sources(thetas, f_min, 0.7, 1.9))
    assert out.engaged.any() == (f_min < M.reach(chain_model, thetas).max())
    bound = M.latest_start(chain_model, f_min)
    assert out.tau0.max() <= bound <= out.tau0.max() + 5.0
    np.testing.assert_array_equal(M.starts(chain_model, thetas, f_min), out.tau0)


PAST_THE_END = "f_min at or above the fits' end (f22 at their last phase)"
SPAN = "the allowed span [-1000000.0, 80.0]"
OFF_SPAN = f"rows of DOMAIN leave {SPAN}"
BELOW_THE_SPAN = "f_min below 0.0005306: every start leaves the allowed span [-1000000.0, 80.0]"


@pytest.mark.parametrize(
    "f_min, message",
    [
        (0.0, "f_min not positive: 0"),
        (-0.007, "f_min not positive: -0.007"),
        (np.nan, "f_min not finite: nan"),
        (np.inf, "f_min not finite: inf"),
        (0.0101, f"{PAST_THE_END}: 0.0101 (its lowest in DOMAIN: 0.0100658)"),
        (0.011, f"{PAST_THE_END}: 0.011 (its lowest in DOMAIN: 0.0100658)"),
        (0.02, f"{PAST_THE_END}: 0.02 (its lowest in DOMAIN: 0.0100658)"),
        # Far below the span's start every pack holds millions of knots: refused before any is built.
        (1e-4, f"{BELOW_THE_SPAN}: 0.0001"),
        (1e-6, f"{BELOW_THE_SPAN}: 1e-06"),
        (6e-4, f"f_min 0.0006: {OFF_SPAN}"),  # above that floor, where a corner of DOMAIN starts too early
        (np.array([0.005, 0.006]), "f_min: expected a scalar, got float64 (2,)"),
        ([0.0077], "f_min: expected a scalar, got float64 (1,)"),
        (10**400, "f_min: expected real numbers within float64's range (±1.8e+308), got a larger int"),
    ],
    ids=["zero", "negative", "nan", "inf", "past-end", "past-end-0.011", "past-end-0.02", "tiny", "tinier",
         "off-span", "array", "list", "too-large"],
)  # fmt: skip
def test_latest_start_refuses_a_bad_f_min(chain_model, f_min, message):
    with pytest.raises(ValueError, match=exact(message)):
        M.latest_start(chain_model, f_min)


@pytest.mark.parametrize(
    "f_min, got",
    [
        ("0.0077", "<U6"), (0.0077 + 0j, "complex128"), (None, "NoneType"), (True, "bool"), ([0.0077, "x"], "<U32"),
        ([np.array(True), 0.0078], "bool"), ((np.array(False),), "bool"),  # before, read as 1.0 and 0.0
    ],
    ids=["text", "complex", "none", "bool", "list-with-text", "0-d-bool-in-list", "0-d-bool-in-tuple"],
)  # fmt: skip
def test_an_f_min_not_real_is_refused_as_the_chain_refuses_it(chain_model, f_min, got):
    """The chain's TypeError naming f_min, from starts and latest_start as from the chain (before, a
    ValueError "expected a scalar" from these two)."""
    thetas = np.array([IN])
    for call in (
        lambda: Chain(chain_model)(M.Sources(thetas, f_min, 0.7, 1.9)),
        lambda: M.starts(chain_model, thetas, f_min),
        lambda: M.latest_start(chain_model, f_min),
    ):
        with pytest.raises(TypeError, match=exact(f"f_min: expected real numbers, got {got}")):
            call()


def test_a_fraction_f_min_gives_the_bits_of_its_float(chain_model):
    """starts and latest_start take f_min as the chain does: a Fraction as float(f_min)."""
    thetas = np.array([[1.0, 0.5, 0.5], [2.0, 0.1, -0.1], [4.0, -0.5, 0.0]])
    for fraction in (Fraction(77, 10000), Fraction(1, 145)):  # in reach of every row, and below row 2's
        f = float(fraction)
        assert M.starts(chain_model, thetas, fraction).tobytes() == M.starts(chain_model, thetas, f).tobytes()
        assert M.latest_start(chain_model, fraction) == M.latest_start(chain_model, f)


@pytest.mark.parametrize(
    "f_min, message",
    [
        (np.nan, "f_min not finite: nan"),
        (0.0, "f_min not positive: 0"),
        (np.full(3, 0.007), "f_min: expected a scalar, got float64 (3,)"),
        (0.0100658424, f"rows [1]: {PAST_THE_END}"),  # row 1's fits end first
        (1e-4, f"{BELOW_THE_SPAN}: 0.0001"),
    ],
    ids=["nan", "zero", "array", "past-end", "below-the-span"],
)
def test_starts_refuses_a_bad_f_min(chain_model, f_min, message):
    thetas = np.array([[1.0, 0.5, 0.5], [1.3, -0.5, 0.5], [4.0, 0.0, -0.5]])
    with pytest.raises(ValueError, match=exact(message)):
        M.starts(chain_model, thetas, f_min)


@pytest.mark.parametrize("f_min", [5.3e-4, 5.304e-4, 5.305e-4, np.nextafter(F_SPAN, 0.0)])
def test_the_floor_printed_is_above_every_value_refused(chain_model, f_min):
    """The chain, starts and latest_start refuse an f_min below the floor F_SPAN (0.00053059...) naming a
    floor that is above it: before, "f_min below 0.00053" for 0.00053 itself.  At F_SPAN the floor refuses
    nothing."""
    thetas = np.array([IN])
    calls = [
        lambda: Chain(chain_model)(M.Sources(thetas, f_min, 0.7, 1.9)),
        lambda: M.starts(chain_model, thetas, f_min),
        lambda: M.latest_start(chain_model, f_min),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=r"f_min below (\S+): every start leaves") as e:
            call()
        floor = float(re.search(r"f_min below (\S+):", str(e.value))[1])
        assert f_min < F_SPAN <= floor, str(e.value)
    _, refused = check_rows(chain_model, thetas, np.array([F_SPAN]), np.zeros(1), np.zeros(1), False)
    assert refused == []


NAN = np.nan
IN = (2.0, 0.1, -0.1)  # a row inside DOMAIN, refused by nothing


@pytest.mark.parametrize(
    "thetas, f_min, message",
    [
        ([(NAN, 0.1, 0.1), IN], 0.005, "rows [0]: theta not finite"),
        ([IN, (2.0, np.inf, 0.1)], 0.005, "rows [1]: theta not finite"),
        ([(0.0, 0.1, 0.1), IN, (-1.0, 0.0, 0.0)], 0.005, "rows [0, 2]: q not positive"),
        ([IN, (0.5, 0.1, 0.1), (4.5, 0.0, 0.0)], 0.005, "rows [1, 2]: q outside [1, 4]"),
        ([(2.0, 0.6, 0.0), IN], 0.001, "rows [0]: chi1z outside [-0.5, 0.5]"),
        ([IN, (2.0, 0.0, -0.7)], 0.005, "rows [1]: chi2z outside [-0.5, 0.5]"),
        (
            [(NAN, 0.1, 0.1), IN, (0.0, 0.0, 0.0), (5.0, 0.9, 0.0), (2.0, 0.0, 0.6), (1.3, -0.5, 0.5), (-2.0, 2.0, 0)],
            0.0100658424,  # row 5's fits end below it
            "rows [0]: theta not finite; rows [2, 6]: q not positive; rows [3]: q outside [1, 4]; "
            f"rows [3]: chi1z outside [-0.5, 0.5]; rows [4]: chi2z outside [-0.5, 0.5]; rows [5]: {PAST_THE_END}",
        ),
        # Starts before the chain's span, found once the other rows' starts are made (before, returned).
        ([(1.0, -0.5, -0.5), (2.0, 0.0, 0.0), (4.0, 0.5, 0.5)], 6e-4, f"rows [0, 1, 2] leave {SPAN}"),
        ([(1.0, -0.5, -0.5), (2.0, 0.0, 0.0), (4.0, 0.5, 0.5)], 8e-4, f"row 2 leaves {SPAN}"),
        (
            [(NAN, 0.1, 0.1), (2.0, 0.0, 0.0), (4.0, 0.5, 0.5), (4.5, 0.0, 0.0), (3.9, 0.4, 0.5)],
            8e-4,
            f"rows [0]: theta not finite; rows [3]: q outside [1, 4]; rows [2, 4] leave {SPAN}",
        ),
    ],
    ids=["nan", "inf-spin", "q-not-positive", "q-outside", "chi1z-outside-below-reach", "chi2z-outside", "all",
         "off-span", "off-span-one", "off-span-and-refused"],
)  # fmt: skip
def test_starts_refuses_rows_as_the_chain_does(chain_model, thetas, f_min, message):
    """Each row is checked as the chain checks it, in its order and words, every refused row named in one
    error, a start outside the chain's span among them: the chain's own error for the same rows is the
    oracle."""
    thetas = np.array(thetas, float)
    with pytest.raises(ValueError) as chain_says:
        Chain(chain_model)(M.Sources(thetas, f_min, 0.7, 1.9))
    assert str(chain_says.value) == message
    with pytest.raises(ValueError, match=exact(message)) as starts_says:
        M.starts(chain_model, thetas, f_min)
    assert starts_says.value.rows == chain_says.value.rows


@pytest.mark.parametrize(
    "thetas, kind, message",
    [
        (np.full((1, 3), 2.0 + 0.5j), TypeError, "thetas: expected real numbers, got complex128"),
        (np.zeros((0, 3)), ValueError, "thetas must be (B, 3) with B >= 1"),
        ([2.0, 0.1, 0.1], ValueError, "thetas must be (B, 3) with B >= 1"),
        # A 0-d bool array among a list's numbers: before, read as 1.0 (q = 1, chi1z = 1).
        ([[np.array(True), 0.1, 0.2]], TypeError, "thetas: expected real numbers, got bool"),
        ([[2.0, np.array(True), 0.2]], TypeError, "thetas: expected real numbers, got bool"),
    ],
    ids=["complex", "empty", "one-dimensional", "0-d-bool-q", "0-d-bool-chi1z"],
)
def test_starts_refuses_thetas_as_the_chain_does(chain_model, thetas, kind, message):
    for call in (
        lambda: Chain(chain_model)(M.Sources(thetas, 0.005, 0.7, 1.9)),
        lambda: M.starts(chain_model, thetas, 0.005),
    ):
        with pytest.raises(kind, match=exact(message)):
            call()


STARTS_MEMORY = """
import resource
import numpy as np
from examples import model as M
m = M.build_model()
rng = np.random.default_rng(5)
thetas = np.column_stack([rng.uniform(1, 4, 256), rng.uniform(-0.5, 0.5, (256, 2))])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
M.starts(m, thetas, 0.001)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""


@pytest.mark.skipif(
    bool(os.environ.get("DIZEVEZAZE_BUILD_DIR")),
    reason="the sanitizers' shadow memory and quarantine make the resident size no measure of the blocks",
)
def test_starts_memory_follows_the_chains_blocks_not_the_rows(run_threads):
    """At f_min 0.001 every row's extension pack holds about a million knots (some 8 MB without modes):
    256 rows at once would take 2 GB; in the chain's blocks (two or three rows each here) starts() adds
    under 400 MiB to the peak resident size of a fresh process."""
    grown = float(run_threads(STARTS_MEMORY, threads=(8,))[8])
    assert grown < 400, f"starts() raised the peak resident size by {grown:.0f} MiB"


def test_latest_start_refuses_where_the_chain_refuses_a_row_of_the_domain(chain_model):
    """At the lowest fits' end of a dense sample of DOMAIN, and at an f_min that starts a corner before the
    chain's span, the chain refuses a row and latest_start refuses; a little below the lowest end it does
    not (the bound it takes is within 1e-6 of the end)."""
    rng = np.random.default_rng(3)
    (_, q_lo, q_hi), (_, c_lo, c_hi), _ = M.DOMAIN
    axes = (np.linspace(q_lo, q_hi, 9), np.linspace(c_lo, c_hi, 9), np.linspace(c_lo, c_hi, 9))
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    thetas = np.concatenate(
        [grid, np.column_stack([rng.uniform(q_lo, q_hi, 4000), rng.uniform(c_lo, c_hi, (4000, 2))])]
    )
    ends = M.fit_ends(chain_model, thetas)[1]
    chain = Chain(chain_model)
    refused = [
        (ends.min(), thetas[ends.argmin()], f"rows [0]: {PAST_THE_END}", PAST_THE_END),
        (7e-4, (4.0, 0.5, 0.5), "row 0 leaves the allowed span [-1000000.0, 80.0]", OFF_SPAN),
    ]
    for f_min, theta, chain_says, latest_says in refused:
        with pytest.raises(ValueError, match=exact(chain_says)):
            chain(M.Sources(np.array([theta]), f_min, 0.7, 1.9))
        with pytest.raises(ValueError, match=re.escape(latest_says)):
            M.latest_start(chain_model, f_min)
    assert -41.0 < M.latest_start(chain_model, ends.min() * (1 - 1e-6)) < -40.0
