"""build_extension_pack_batch and the ragged pack.

The oracle is the scalar builder, itself checked against pure-Python and NumPy transcriptions
(test_build_extension_pack.py): every engaged row of a batch must be that row's scalar pack bit
for bit, wherever the row sits and at any thread count.  Fixtures are the PN-consistent fits of
conftest `pn_fit`, one per row, stacked.
"""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.hybrid_packs import drop_declined, row_times
from tests.helpers import ADDRESS_LIMIT, assert_same_bits, exact
from tests.pn import oracle_build_extension_pack as oracle
from tests.pn.pack_cases import c, f22_edge_of, i32, r

SHARED = ("breaks", "l", "m", "weight_index")
PER_ROW = ("tau_coefs", "J_coefs", "mode_coefs")
ARGS = ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index", "thetas", "f_low")
KEYS = ["offsets", "coffsets", "t_knots", "phi_knots", "phi_c", "mode_c", "engaged", "report"]
FLOAT_COLUMNS = [
    "Phi_start",
    "Phi_edge",
    "Phi_anchor",
    "x_anchor",
    "J_anchor",
    "orbits_added",
    "t_added",
    "f22_start",
    "f22_edge",
    "dt_edge",
    "n_x",
]
REPORT_KEYS = FLOAT_COLUMNS + ["i_edge", "n", "edge_step_rel", "R_edge", "roll_orbits", "anchor"]
DECLINED = "declined"

# A mixed batch: (q, chi1z, chi2z) and the orbits added below the fit, or a declined row.
MIXED = [
    ((2.0, 0.3, -0.2), 5),
    ((1.0, 0.0, 0.0), DECLINED),
    ((4.0, 0.6, 0.1), 3),
    ((6.0, -0.7, 0.4), 8),
    ((3.0, 0.5, 0.5), DECLINED),
    ((1.5, -0.4, 0.2), 2),
    ((2.5, 0.1, -0.6), 6),
    ((1.2, 0.8, 0.8), 4),
]
OPTIONS = dict(n_per_orbit=32, ratio_powerlaw=True)


def stack(pn_fit, rows, modes=oracle.MODES):
    """The batch's arguments: one fit of the 4PN arm per row, stacked; a declined row's f_low lies
    just above its fit's start."""
    fits = [pn_fit(*theta, modes=modes) for theta, _ in rows]
    inputs = {k: fits[0][k] for k in SHARED}
    inputs.update({k: np.stack([f[k] for f in fits]) for k in PER_ROW})
    inputs["thetas"] = np.array([theta for theta, _ in rows], float)
    inputs["f_low"] = np.array(
        [
            1.01 * f22_edge_of(fit) if orbits == DECLINED else oracle.f_low_for_orbits(orbits, *theta)
            for (theta, orbits), fit in zip(rows, fits, strict=True)
        ]
    )
    return inputs


def batch(inputs, **options):
    return dz.build_extension_pack_batch(*[inputs[k] for k in ARGS], **options)


def scalar(inputs, b, **options):
    """build_extension_pack on row b's arguments."""
    row = [inputs[k][b] if k in PER_ROW else inputs[k] for k in ARGS[:7]]
    return dz.build_extension_pack(*row, *map(float, inputs["thetas"][b]), float(inputs["f_low"][b]), **options)


def row_of(pack, b):
    """Row b's four arrays, sliced out of the ragged pack."""
    o, o1 = pack["offsets"][b], pack["offsets"][b + 1]
    c, c1 = pack["coffsets"][b], pack["coffsets"][b + 1]
    return dict(
        t_knots=pack["t_knots"][o:o1],
        phi_knots=pack["phi_knots"][o:o1],
        phi_c=pack["phi_c"][:, c:c1],
        mode_c=pack["mode_c"][:, :, c:c1],
    )


def assert_row_is(pack, b, want, l, m):
    """Row b of the ragged pack against the scalar result `want` (a pack dict or None)."""
    report = pack["report"]
    assert pack["engaged"][b] == (want is not None)
    if want is None:
        assert pack["offsets"][b + 1] == pack["offsets"][b] and pack["coffsets"][b + 1] == pack["coffsets"][b]
        assert report["n"][b] == 0 and report["i_edge"][b] == 0
        assert not np.any(report["edge_step_rel"][b]) and not np.any(report["R_edge"][b])
        assert all(report[key][b] == 0.0 for key in FLOAT_COLUMNS if key != "f22_edge")
        return
    got = row_of(pack, b)
    for key in ("t_knots", "phi_knots", "phi_c", "mode_c"):
        assert_same_bits(got[key], want[key])
    scalar_report = want["report"]
    for key in FLOAT_COLUMNS:
        assert report[key][b] == scalar_report[key], key
    assert report["n"][b] == want["t_knots"].size
    i_edge = report["i_edge"][b]
    assert report["t_added"][b] == want["t_knots"][min(i_edge, want["t_knots"].size - 1)] - want["t_knots"][0]
    # The scalar report keys its modes "{l}{m}", the later of two equal keys winning.
    last = {f"{l[k]}{m[k]}": k for k in range(len(l))}
    assert list(scalar_report["modes"]) == (list(last) if 0 < i_edge < want["t_knots"].size else [])
    for key, entry in scalar_report["modes"].items():
        k = last[key]
        assert report["edge_step_rel"][b, k] == entry["edge_step_rel"]
        assert report["R_edge"][b, k] == complex(*entry["R_edge"])


def assert_batch_is_scalar(pack, inputs, **options):
    for b in range(len(inputs["f_low"])):
        assert_row_is(pack, b, scalar(inputs, b, **options), inputs["l"], inputs["m"])
    assert pack["report"]["roll_orbits"] == options.get("roll_orbits", 4.0)
    assert pack["report"]["anchor"] == ("omega-seam" if options.get("seam_anchor_omega") else "J-action")


# ---- batch against scalar, bitwise ----

SNIPPET = """
pack = dz.build_extension_pack_batch(*[inp[k] for k in {args!r}], **{options!r})
for key, value in pack.items():
    if key != "report":
        out[key] = value
for key, value in pack["report"].items():
    out["report." + key] = value
"""


# Fewer engaged rows than threads leave threads to share a row's loops: one row takes every thread,
# two rows and a declined one share them.
@pytest.mark.parametrize(
    ("rows", "modes", "options"),
    [
        pytest.param(MIXED, oracle.MODES, dict(), id="J-action"),
        pytest.param(MIXED, oracle.MODES, dict(seam_anchor_omega=True, roll_orbits=2.5), id="seam"),
        pytest.param(MIXED, (), dict(anchor_orbits=1.5), id="K0"),
        pytest.param(MIXED[:1], oracle.MODES, dict(), id="one-row"),
        pytest.param(MIXED[2:5], oracle.MODES, dict(ratio_powerlaw=False), id="two-rows-and-a-declined-one"),
    ],
)
def test_batch_is_the_scalar_builder_at_1_and_8_threads(pn_fit, across_threads, rows, modes, options):
    inputs = stack(pn_fit, rows, modes)
    options = dict(OPTIONS, **options)
    got = across_threads(SNIPPET.format(args=ARGS, options=options), **inputs)
    pack = {k: v for k, v in got.items() if not k.startswith("report.")}
    pack["report"] = {k.removeprefix("report."): v for k, v in got.items() if k.startswith("report.")}
    pack["report"]["roll_orbits"] = float(pack["report"]["roll_orbits"])
    pack["report"]["anchor"] = str(pack["report"]["anchor"])
    assert pack["engaged"].tolist() == [orbits != DECLINED for _, orbits in rows]
    assert_batch_is_scalar(pack, inputs, **options)


def test_a_row_permutation_permutes_the_pack(pn_fit):
    inputs = stack(pn_fit, MIXED)
    want = batch(inputs, **OPTIONS)
    order = np.array([5, 2, 7, 0, 1, 3, 6, 4])
    moved = dict(inputs, **{k: inputs[k][order] for k in (*PER_ROW, "thetas", "f_low")})
    got = batch(moved, **OPTIONS)
    for i, b in enumerate(order):
        assert got["engaged"][i] == want["engaged"][b]
        for key, value in row_of(got, i).items():
            assert_same_bits(value, row_of(want, b)[key])
        for key in REPORT_KEYS[:-2]:
            assert_same_bits(got["report"][key][i], want["report"][key][b])


@pytest.mark.parametrize("name", ["l", "m", "weight_index"])
def test_a_trailing_axis_of_length_1_reads_the_same(pn_fit, name):
    inputs = stack(pn_fit, MIXED[:4])
    want = batch(inputs, **OPTIONS)
    got = batch(dict(inputs, **{name: inputs[name][:, None]}), **OPTIONS)
    for key in KEYS[:-1]:
        assert_same_bits(got[key], want[key])
    for key in REPORT_KEYS[:-2]:
        assert_same_bits(got["report"][key], want["report"][key])


# ---- the ragged format ----


def test_format_of_a_mixed_batch(pn_fit):
    inputs = stack(pn_fit, MIXED)
    pack = batch(inputs, **OPTIONS)
    B, K = len(MIXED), len(inputs["l"])
    assert list(pack) == KEYS and list(pack["report"]) == REPORT_KEYS
    n = pack["report"]["n"]
    offsets, coffsets = pack["offsets"], pack["coffsets"]
    assert_same_bits(offsets, np.r_[0, np.cumsum(n)].astype(np.int64))
    assert_same_bits(coffsets, np.r_[0, np.cumsum(np.maximum(n, 1) - 1)].astype(np.int64))
    T, C = offsets[-1], coffsets[-1]
    want = dict(
        t_knots=((T,), np.float64),
        phi_knots=((T,), np.float64),
        phi_c=((4, C), np.float64),
        mode_c=((K, 4, C), np.complex128),
        engaged=((B,), np.bool_),
    )
    for key, (shape, dtype) in want.items():
        a = pack[key]
        assert a.shape == shape and a.dtype == dtype and a.flags.c_contiguous and a.flags.writeable, key
    report = pack["report"]
    for key in FLOAT_COLUMNS:
        assert report[key].shape == (B,) and report[key].dtype == np.float64, key
    for key in ("i_edge", "n"):
        assert report[key].shape == (B,) and report[key].dtype == np.int64, key
    assert report["edge_step_rel"].shape == (B, K) and report["edge_step_rel"].dtype == np.float64
    assert report["R_edge"].shape == (B, K) and report["R_edge"].dtype == np.complex128
    assert type(report["roll_orbits"]) is float and type(report["anchor"]) is str
    phi1 = inputs["breaks"][-1]
    for b in np.flatnonzero(pack["engaged"]):
        row = row_of(pack, b)
        assert n[b] >= 64 and np.all(np.diff(row["t_knots"]) > 0)
        assert row["phi_knots"][0] == report["Phi_start"][b] and row["phi_knots"][-1] == phi1
        assert_same_bits(row["phi_knots"], np.array(oracle.linspace(report["Phi_start"][b], phi1, int(n[b]))))
        # Column j of a block is (c3, c2, c1, c0) of the piece from knot j.
        assert_same_bits(row["phi_c"][3], row["phi_knots"][:-1])


def test_every_row_declined(pn_fit):
    rows = [(theta, DECLINED) for theta, _ in MIXED[:3]]
    inputs = stack(pn_fit, rows)
    pack = batch(inputs)
    K = len(inputs["l"])
    assert_same_bits(pack["offsets"], np.zeros(4, np.int64))
    assert_same_bits(pack["coffsets"], np.zeros(4, np.int64))
    for key, shape in dict(t_knots=(0,), phi_knots=(0,), phi_c=(4, 0), mode_c=(K, 4, 0)).items():
        assert pack[key].shape == shape, key
    assert not pack["engaged"].any()
    report = pack["report"]
    for b, (theta, _) in enumerate(rows):
        assert_row_is(pack, b, None, inputs["l"], inputs["m"])
        assert report["f22_edge"][b] == f22_edge_of(pn_fit(*theta))


def test_one_row(pn_fit):
    inputs = stack(pn_fit, MIXED[:1])
    pack = batch(inputs, **OPTIONS)
    n = scalar(inputs, 0, **OPTIONS)["t_knots"].size
    assert pack["offsets"].tolist() == [0, n] and pack["coffsets"].tolist() == [0, n - 1]
    assert_batch_is_scalar(pack, inputs, **OPTIONS)


def test_the_pack_feeds_evaluate_hybrid_batch(pn_fit, rng):
    # The engaged rows, with the declined rows' offset entries dropped, are what the batched
    # synthesis accepts; each of its rows is evaluate_hybrid on that row's scalar pack.
    inputs = stack(pn_fit, MIXED)
    pack = batch(inputs, **OPTIONS)
    ragged = dict(pack, phi_coefs=pack["phi_c"], mode_coefs=pack["mode_c"])
    rows = np.flatnonzero(pack["engaged"])
    J = 700
    t = np.stack(
        [
            row_times(rng, row_of(pack, b)["t_knots"], J) if pack["engaged"][b] else np.zeros(J)
            for b in range(len(MIXED))
        ]
    )
    live, t_live = drop_declined(ragged, t)
    m = inputs["m"]
    strain = dz.evaluate_hybrid_batch(
        live["t_knots"], live["offsets"], live["phi_coefs"], live["coffsets"], live["phi_knots"], live["mode_coefs"],
        m, -1.0, t_live,
    )  # fmt: skip
    assert strain.shape == (len(rows), len(m), J)
    for i, b in enumerate(rows):
        want = scalar(inputs, b, **OPTIONS)
        row, _ = dz.evaluate_hybrid(want["t_knots"], want["phi_c"], want["phi_knots"], want["mode_c"], m, -1.0, t[b])
        assert_same_bits(strain[i], row)


# ---- errors ----

E, O, K, B = 8, 12, 8, 2


def empty(**change):
    """The arguments of an empty batch, with changes."""
    return dict(dict(tau_coefs=c(0, E, O), J_coefs=c(0, E, O), mode_coefs=c(0, K, E, O), thetas=r(0, 3), f_low=r(0)),
                **change)  # fmt: skip


E0 = dict(breaks=r(1), tau_coefs=c(B, 0, O), J_coefs=c(B, 0, O), mode_coefs=c(B, K, 0, O))
O0 = dict(tau_coefs=c(B, E, 0), J_coefs=c(B, E, 0), mode_coefs=c(B, K, E, 0))
# One row's fits with 2**31 coefficients per element, none held (E = 0).
WIDE = dict(breaks=r(1), tau_coefs=c(1, 0, 2**31), J_coefs=c(1, 0, 2**31), mode_coefs=c(1, K, 0, 2**31),
            thetas=r(1, 3), f_low=r(1))  # fmt: skip

# Each row: changes to a batch of B rows, the exception and its message.  Rows follow the check
# order; the last rows combine two faults, of which the first checked wins.
ERRORS = [
    ("breaks-2d", dict(breaks=r(1, E + 1)), ValueError, "breaks must be 1d"),
    ("breaks-empty", dict(breaks=r(0)), ValueError, "tau coefs must be (B, E, O)"),
    ("tau-2d", dict(tau_coefs=c(E, O)), ValueError, "tau coefs must be (B, E, O)"),
    ("tau-E+1", dict(tau_coefs=c(B, E + 1, O)), ValueError, "tau coefs must be (B, E, O)"),
    ("J-B+1", dict(J_coefs=c(B + 1, E, O)), ValueError, "J coefs must be (B, E, O)"),
    ("J-O+1", dict(J_coefs=c(B, E, O + 1)), ValueError, "J coefs must be (B, E, O)"),
    ("J-2d", dict(J_coefs=c(E, O)), ValueError, "J coefs must be (B, E, O)"),
    ("modes-3d", dict(mode_coefs=c(K, E, O)), ValueError, "mode coefs must be (B, K, E, O)"),
    ("modes-B-1", dict(mode_coefs=c(B - 1, K, E, O)), ValueError, "mode coefs must be (B, K, E, O)"),
    ("modes-E+1", dict(mode_coefs=c(B, K, E + 1, O)), ValueError, "mode coefs must be (B, K, E, O)"),
    ("modes-O-1", dict(mode_coefs=c(B, K, E, O - 1)), ValueError, "mode coefs must be (B, K, E, O)"),
    ("l-K-1", dict(l=i32(K - 1)), ValueError, "ell/emm/widx must be (K,)"),
    ("m-K+1", dict(m=i32(K + 1)), ValueError, "ell/emm/widx must be (K,)"),
    ("widx-K+1", dict(weight_index=i32(K + 1)), ValueError, "ell/emm/widx must be (K,)"),
    ("l-K-by-0", dict(l=i32(K, 0)), ValueError, "ell/emm/widx must be (K,)"),
    ("widx-0d", dict(weight_index=np.int32(0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("thetas-B-by-2", dict(thetas=r(B, 2)), ValueError, "thetas must be (B, 3)"),
    ("thetas-B+1", dict(thetas=r(B + 1, 3)), ValueError, "thetas must be (B, 3)"),
    ("thetas-1d", dict(thetas=r(3 * B)), ValueError, "thetas must be (B, 3)"),
    ("f_low-B+1", dict(f_low=r(B + 1)), ValueError, "f_low must be (B,)"),
    ("f_low-2d", dict(f_low=r(B, 1)), ValueError, "f_low must be (B,)"),
    ("empty-batch", empty(), ValueError, "empty batch"),
    ("tau-extent-2**31", WIDE, ValueError, "tau_coefs has an extent of 2**31 or more"),
    ("widx-8", dict(weight_index=np.full(K, 8, np.int32)), ValueError, "weight_index must hold slots 0 to 7"),
    ("widx-negative", dict(weight_index=np.r_[i32(K - 1), -1]), ValueError, "weight_index must hold slots 0 to 7"),
    ("E-0", E0, ValueError, "breaks must be (E + 1,) with E >= 1"),
    ("O-0", O0, ValueError, "tau coefs must be (B, E, O) with O >= 1"),
    ("n_x-0", dict(n_x=0), ValueError, "n_x must be >= 1"),
    ("n_x-negative", dict(n_x=-5), ValueError, "n_x must be >= 1"),
    ("l-K-by-2", dict(l=i32(K, 2)), ValueError, f"l must have shape ({K},), got ({K}, 2)"),
    ("m-K-by-2", dict(m=i32(K, 2)), ValueError, f"m must have shape ({K},), got ({K}, 2)"),
    ("widx-K-by-2", dict(weight_index=i32(K, 2)), ValueError, f"weight_index must have shape ({K},), got ({K}, 2)"),
    ("l-beyond-int32", dict(l=np.full(K, 2**32 + 2)), ValueError, "l values must lie in the int32 range"),
    ("first-breaks", dict(breaks=r(1, E + 1), f_low=r(B + 1)), ValueError, "breaks must be 1d"),
    ("first-thetas", empty(thetas=r(1, 3)), ValueError, "thetas must be (B, 3)"),
    ("first-empty", empty(weight_index=np.full(K, 9, np.int32)), ValueError, "empty batch"),
    ("first-widx", dict(E0, weight_index=np.full(K, 9, np.int32)), ValueError, "weight_index must hold slots 0 to 7"),
    ("first-O", dict(O0, n_x=0), ValueError, "tau coefs must be (B, E, O) with O >= 1"),
    ("first-n_x", dict(m=i32(K, 2), n_x=0), ValueError, "n_x must be >= 1"),
]  # fmt: skip


@pytest.mark.parametrize(("change", "exc", "msg"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors(pn_fit, change, exc, msg):
    a = stack(pn_fit, MIXED[:B])
    a.update(change)
    with pytest.raises(exc, match=exact(msg)):
        dz.build_extension_pack_batch(**a)


def suffix(b, theta):
    """The row part of a failure's message; Python's "f" format is C's "%f"."""
    q, chi1z, chi2z = theta
    return f" (batch row {b}, (q, chi1z, chi2z) = ({q:f}, {chi1z:f}, {chi2z:f}))"


def spoil(inputs, b, fault):
    """Row b of the batch made to fail as `fault` says."""
    if fault == "J-past-anchor":
        inputs["J_coefs"][b, 1:] *= 100
    elif fault == "tau-wiggle":
        inputs["tau_coefs"][b, -1, 5] += 1e4  # the last element's time map oscillates by 1e4
    elif fault == "f_low-below-reach":
        inputs["f_low"][b] = 1e-6 * f22_edge_of(dict(breaks=inputs["breaks"], tau_coefs=inputs["tau_coefs"][b]))
    else:
        inputs["f_low"][b] = fault


# Row 3 of the batch below fails; rows 0 and 1 are built and row 2 is declined.
STATUSES = [
    ("status2", 0.0, {}, ValueError, "f_low must be positive (cycles/M)"),
    ("status2-negative", -1.0, {}, ValueError, "f_low must be positive (cycles/M)"),
    ("status3", "J-past-anchor", {}, RuntimeError, "J anchor has no root in the 4PN bracket"),
    ("status4", np.nan, {}, RuntimeError,
     "PN dt/dx not positive on the requested x range; the 4PN flux is outside its trust region"),
    ("status5", "tau-wiggle", {}, RuntimeError,
     "hybrid time map is not monotonic; the PN arm and the model disagree too strongly at the edge"),
    ("status7", "f_low-below-reach", {}, RuntimeError, "extension pack knot count out of range"),
    # With three points no row's arm can be splined: the first row built is the one reported.
    ("status6-every-row", None, dict(n_x=3), RuntimeError, "spline_nak needs n >= 4"),
]  # fmt: skip
FAILING = [((2.0, 0.3, -0.2), 4), ((2.0, 0.1, -0.3), 2), ((3.0, 0.5, 0.5), DECLINED), ((1.0, 0.0, 0.0), 3)]


@pytest.mark.parametrize(("fault", "options", "exc", "text"), [pytest.param(*s[1:], id=s[0]) for s in STATUSES])
def test_a_failing_row_raises_after_every_row(pn_fit, fault, options, exc, text):
    inputs = {k: np.array(v) for k, v in stack(pn_fit, FAILING).items()}
    row = 0 if fault is None else 3
    if fault is not None:
        spoil(inputs, row, fault)
    with pytest.raises(exc, match=exact(text + suffix(row, inputs["thetas"][row]))):
        batch(inputs, n_per_orbit=16, **options)


def test_the_lowest_failing_row_wins(pn_fit):
    # Row 3 fails with status 2 (a ValueError alone), row 1 with status 3: row 1 is raised.
    inputs = {k: np.array(v) for k, v in stack(pn_fit, FAILING).items()}
    spoil(inputs, 1, "J-past-anchor")
    spoil(inputs, 3, 0.0)
    msg = "J anchor has no root in the 4PN bracket (batch row 1, (q, chi1z, chi2z) = (2.000000, 0.100000, -0.300000))"
    with pytest.raises(RuntimeError, match=exact(msg)):
        batch(inputs, n_per_orbit=16)
    inputs["J_coefs"][1] = stack(pn_fit, FAILING)["J_coefs"][1]
    with pytest.raises(ValueError, match=exact("f_low must be positive (cycles/M)" + suffix(3, FAILING[3][0]))):
        batch(inputs, n_per_orbit=16)


OUT_OF_MEMORY = (
    ADDRESS_LIMIT
    + """
import numpy as np
from redivazidaduv import dizevezaze as dz
inp = dict(np.load(INPUT))
args = [inp[k] for k in ARGS]
# Row 0 is declined; row 1 asks for about 2e9 knots, 16 GB a table: refused under the cap.
print(limited(lambda: dz.build_extension_pack_batch(*args, n_per_orbit=130_000_000)))
pack = dz.build_extension_pack_batch(*args, n_per_orbit=64)
print(pack["engaged"].tolist(), pack["offsets"].tolist())
"""
)


def test_out_of_memory_is_a_memory_error_naming_the_row(pn_fit, run_threads, tmp_path):
    rows = [((1.0, 0.0, 0.0), DECLINED), ((2.0, 0.3, -0.2), 5)]
    inputs = stack(pn_fit, rows)
    np.savez(tmp_path / "in.npz", **inputs)
    code = OUT_OF_MEMORY.replace("INPUT", repr(str(tmp_path / "in.npz"))).replace("ARGS", repr(ARGS))
    n = scalar(inputs, 1, n_per_orbit=64)["t_knots"].size
    for out in run_threads(code, threads=(1, 8)).values():
        first, second = out.splitlines()
        assert first == "MemoryError: out of memory while building the extension pack" + suffix(1, rows[1][0])
        assert second == f"[False, True] [0, 0, {n}]"
