"""Benchmark of the harmonic kernels (swsh_weights64, swsph_extras64/32, mr_segment_grad, mr_blend64/32,
imr_join_grad) against NumPy baselines of the same computations.

Run from the checkout root:

    tools/sid run python3 -m bench.bench_swsph [--quick] [--only swsh,extras,...]

bench/harness/ runs one worker per thread count, checks our results against the baselines before
timing, and measures the reference loop and the first touch of a result-sized array; this file holds
the inputs, the goals and the baselines only it uses (bench/baselines.py holds the shared ones).
Inputs are aligned.  The dtype column names the twin: "64" is the OpenMP function, "64 serial" its
_serial twin (one thread at any thread count).  The details tables show the module's retained pool
bytes after the warm timed calls (aligned inputs stage nothing, so they stay 0).

Parts (--only picks a comma-separated subset; all by default):

- swsh: swsh_weights64 at B = 16384 directions x all 77 modes (l = 2..8), and B = 1024 x the ten modes
  (2,+-2), (2,+-1), (3,+-3), (3,+-2), (4,+-4).  Baseline: per mode, the sum of its Goldberg terms
  vectorised over B with np.power (SIMD, not libm's pow, so not bitwise) times exp(i m phi).
- extras, extras_1024: swsph_extras64/32 with G = 40 nodes, P = 15 pieces, nblk = 5 blocks of nlmax = 4,
  widths (4, 4, 2, 2, 1), at B = 16 and B = 1024.  Baseline: np.interp over all rows at once, once per
  piece and per valid table entry and part (97 calls), then the rate's factor and division; bitwise.
- extras_loop: the same calls against the per-row loop of the Python body: 175 scalar np.interp calls
  per row (every piece and every table entry), the padding masked afterwards.
- mr_segment_grad: B = 128, P = 15, E_r = E_p = 16, O = 10, N = 2048, nblk = 5 blocks of widths (4, 4, 3,
  2, 2) padded to nlmax = 4, without (dt=0) and with (dt=1) the time derivative.  Baseline: the same
  formulas vectorised over (b, n) in complex NumPy, eight rows at a time so the temporaries stay in cache,
  Python loops over blocks, pieces, orders and channels; it agrees within 1e-12 relative (NumPy's SIMD sin
  and cos are not libm's, so not bitwise).  A second table gives ns per (sample, piece).
- blend64, blend32: mr_blend64 on complex128 and mr_blend32 on complex64 inputs, B = 256, P = 15,
  N = 4096, w (B, N).  Baseline: the NumPy expression (1 - w)[:, None] * h_p + w[:, None] * h_r; bitwise
  on this data.  Memory-bound: the bandwidth table counts the bytes each call must move.
- join: imr_join_grad, B = 64, P = 15, N = 8192, Nw = 2048.  Baseline: the same update through in-place
  NumPy slices.  Both update their own copy of h and dh; the check compares the first calls.

LAUNCH_ESTIMATES lists the launch constants of src/swsph, with a call to measure each, for bench/bench_launch.py.
"""

import numpy as np

from bench import harness
from bench.baselines import blend_numpy, extras_numpy, goldberg_terms, segment_numpy, swsh_numpy

twin = harness.twin
bitwise = harness.bitwise


# ---------------------------------------------------------------------------------------------
# swsh_weights64

ALL_MODES = [(l, m) for l in range(2, 9) for m in range(-l, l + 1)]
SHORT_MODES = [(2, 2), (2, -2), (2, 1), (2, -1), (3, 3), (3, -3), (3, 2), (3, -2), (4, 4), (4, -4)]


def swsh_setup(dz, dtype, B, K):
    modes = ALL_MODES if K == 77 else SHORT_MODES
    rng = np.random.default_rng(B + K)
    return dict(
        fn=twin(dz, "swsh_weights64", dtype),
        modes=modes,
        terms=[goldberg_terms(l, m) for l, m in modes],
        ells=np.array([l for l, _ in modes], np.int32),
        emms=np.array([m for _, m in modes], np.int32),
        inclination=rng.uniform(0.0, np.pi, B),
        azimuth=rng.uniform(0.0, 2 * np.pi, B),
    )


# ---------------------------------------------------------------------------------------------
# swsph_extras64/32

WIDTHS = (4, 4, 2, 2, 1)


def extras_setup(dz, dtype, B, G=40, P=15):
    rng = np.random.default_rng(B)
    nblk, nl = len(WIDTHS), 4
    name = "swsph_extras32" if dtype.startswith("32") else "swsph_extras64"
    return dict(
        fn=twin(dz, name, dtype),
        real=np.float32 if dtype.startswith("32") else np.float64,
        args=dict(
            chi_grid=np.linspace(-0.99, 0.99, G),
            wtab=rng.normal(size=(P, G)),
            is_mode=np.ones(P, np.int32),
            ctab_re=rng.normal(size=(nblk, nl, nl, G)),
            ctab_im=rng.normal(size=(nblk, nl, nl, G)),
            kvalid=np.array(WIDTHS, np.int32),
            chi_f=rng.uniform(-0.95, 0.95, B),
            M_f=rng.uniform(0.9, 1.0, B),
            s_rot=-1.0,
        ),
    )


def extras_ours(s):
    return s["fn"](**s["args"])


def extras_loop_numpy(s):
    """The per-row Python body: every piece and every table entry interpolated, padding masked after."""
    a = s["args"]
    grid, wtab, ctab_re, ctab_im = a["chi_grid"], a["wtab"], a["ctab_re"], a["ctab_im"]
    nblk, nl = ctab_re.shape[:2]
    on = a["is_mode"] != 0
    valid = np.arange(nl)[None, :, None] < a["kvalid"][:, None, None]
    valid = valid & (np.arange(nl)[None, None, :] < a["kvalid"][:, None, None])
    rates, mats = [], []
    for x, m_f in zip(a["chi_f"], a["M_f"]):
        v = np.array([np.interp(x, grid, row) for row in wtab])
        rates.append(np.where(on, (v * a["s_rot"]) / m_f, 0.0))
        re = np.array([np.interp(x, grid, row) for row in ctab_re.reshape(-1, len(grid))]).reshape(nblk, nl, nl)
        im = np.array([np.interp(x, grid, row) for row in ctab_im.reshape(-1, len(grid))]).reshape(nblk, nl, nl)
        mats.append(np.where(valid, re + 1j * im, 0.0))
    complex_kind = np.complex64 if s["real"] == np.float32 else np.complex128
    return np.stack(rates).astype(s["real"]), np.stack(mats).astype(complex_kind)


# ---------------------------------------------------------------------------------------------
# mr_segment_grad

SEGMENT_WIDTHS = (4, 4, 3, 2, 2)


def segment_setup(dz, dtype, B, P, E, O, N, dt):
    rng = np.random.default_rng(B + P + E + O + N)
    nl = 4
    pieces = iter(rng.permutation(P))
    blocks = np.full((len(SEGMENT_WIDTHS), nl), -1, np.int32)
    for i, width in enumerate(SEGMENT_WIDTHS):
        blocks[i, :width] = [next(pieces) for _ in range(width)]
    decay = 0.5 ** np.arange(O)

    def cn(*shape):
        return (rng.normal(size=shape) + 1j * rng.normal(size=shape)) * decay[: shape[-1]]

    nblk = len(SEGMENT_WIDTHS)
    t = np.linspace(-250.0, 150.0, N)[None] + rng.uniform(-1.0, 1.0, (B, 1))
    args = dict(
        ring_breaks=np.linspace(0.0, 100.0, E + 1),
        ring_coefficients=cn(B, P, E, O),
        ring_coefficient_gradients=cn(B, 3, P, E, O),
        plunge_breaks=np.linspace(-200.0, 20.0, E + 1),
        plunge_coefficients=cn(B, P, E, O),
        plunge_coefficient_gradients=cn(B, 3, P, E, O),
        rewind_rate=rng.normal(scale=0.3, size=(B, P)),
        rewind_rate_gradient=rng.normal(scale=0.01, size=(B, 3, P)),
        mixing_blocks=blocks,
        mixing_matrices=np.eye(nl) + 0.1 * cn(B, nblk, nl, nl),
        mixing_matrix_chi_slopes=0.1 * cn(B, nblk, nl, nl),
        remnant_spin_gradient=rng.normal(size=(B, 3)),
        t=t,
        t_split=0.0,
        t_blend_end=20.0,
    )
    return dict(fn=twin(dz, "mr_segment_grad", dtype), args=args, want=bool(dt))


def segment_ours(s):
    h, dh, dhdt = s["fn"](**s["args"], want_time_derivative=s["want"])
    return (h, dh, dhdt) if s["want"] else (h, dh)


# ---------------------------------------------------------------------------------------------
# mr_blend64/32


def blend_setup(dz, dtype, B, P, N):
    kind = np.complex64 if dtype.startswith("32") else np.complex128
    rng = np.random.default_rng(B + P + N)

    def wave():
        return (rng.normal(size=(B, P, N)) + 1j * rng.normal(size=(B, P, N))).astype(kind)

    name = "mr_blend32" if dtype.startswith("32") else "mr_blend64"
    return dict(fn=twin(dz, name, dtype), h_p=wave(), h_r=wave(), w=rng.uniform(0.0, 1.0, (B, N)))


def blend_bytes(row):
    """Bytes a blend call must move: both inputs and the weights read, the complex128 result written."""
    z = row["size"]
    item = 8 if row["dtype"].startswith("32") else 16
    return z["B"] * z["P"] * z["N"] * (2 * item + 16) + z["B"] * z["N"] * 8


# ---------------------------------------------------------------------------------------------
# imr_join_grad


def join_setup(dz, dtype, B, P, N, Nw):
    rng = np.random.default_rng(B + P + N + Nw)

    def cn(*shape):
        return rng.normal(size=shape) + 1j * rng.normal(size=shape)

    h, dh = cn(B, P, N), cn(B, 3, P, N)
    start = (N - Nw) // 2
    args = dict(
        h_mr=cn(B, P, Nw),
        dh_mr=cn(B, 3, P, Nw),
        dh_mr_dt=cn(B, P, Nw),
        ramp=rng.uniform(0.0, 1.0, (B, Nw)),
        ramp_gradient=rng.normal(size=(B, 3, Nw)),
        peak_time_gradient=rng.normal(size=(B, 3)),
        window_start=start,
    )
    return dict(fn=twin(dz, "imr_join_grad", dtype), h=h, dh=dh, h2=h.copy(), dh2=dh.copy(), args=args)


def join_ours(s):
    s["fn"](s["h"], s["dh"], **s["args"])
    return s["h"], s["dh"]


def join_numpy(s):
    h, dh, a = s["h2"], s["dh2"], s["args"]
    window = slice(a["window_start"], a["window_start"] + a["h_mr"].shape[2])
    w = a["ramp"][:, None, :]
    u = 1.0 - w
    hw = h[:, :, window]
    d = a["h_mr"] - hw
    for c in range(3):
        dw = dh[:, c, :, window]
        dw[...] = (a["peak_time_gradient"][:, c, None, None] * a["dh_mr_dt"] + a["dh_mr"][:, c]) * w + u * dw
        dw += a["ramp_gradient"][:, c, None, :] * d
    hw *= u
    hw += w * a["h_mr"]
    return h, dh


def join_bytes(row):
    """Bytes a join call must move: the window of h and dh read and written, the inputs read."""
    z = row["size"]
    B, P, Nw = z["B"], z["P"], z["Nw"]
    return B * P * Nw * 16 * (2 * 4 + 1 + 3 + 1) + B * Nw * 8 * 4 + B * 3 * 8


# ---------------------------------------------------------------------------------------------

PARTS = {
    "swsh": harness.Case(
        setup=swsh_setup,
        ours=lambda s: s["fn"](s["ells"], s["emms"], s["inclination"], s["azimuth"]),
        numpy=lambda s: swsh_numpy(s["modes"], s["terms"], s["inclination"], s["azimuth"]),
        sizes=[dict(B=16384, K=77), dict(B=1024, K=10)],
        dtypes=("64", "64 serial"),
        goal=2,
    ),
    "extras": harness.Case(
        setup=extras_setup,
        ours=extras_ours,
        numpy=lambda s: extras_numpy(**s["args"], real=s["real"]),
        check=bitwise,
        sizes=[dict(B=16)],
        dtypes=("64", "64 serial", "32"),
        goal=20,
    ),
    "extras_1024": harness.Case(
        setup=extras_setup,
        ours=extras_ours,
        numpy=lambda s: extras_numpy(**s["args"], real=s["real"]),
        check=bitwise,
        sizes=[dict(B=1024)],
        dtypes=("64", "64 serial", "32"),
        goal=4,
    ),
    "extras_loop": harness.Case(
        setup=extras_setup,
        ours=extras_ours,
        numpy=extras_loop_numpy,
        check=bitwise,
        sizes=[dict(B=16), dict(B=1024)],
        dtypes=("64",),
    ),
    "mr_segment_grad": harness.Case(
        setup=segment_setup,
        ours=segment_ours,
        numpy=lambda s: segment_numpy(**s["args"], want_time_derivative=s["want"]),
        check=harness.within(1e-12),
        sizes=[dict(B=128, P=15, E=16, O=10, N=2048, dt=dt) for dt in (0, 1)],
        dtypes=("64", "64 serial"),
        goal=30,
    ),
    "blend64": harness.Case(
        setup=blend_setup,
        ours=lambda s: s["fn"](s["h_p"], s["h_r"], s["w"]),
        numpy=lambda s: blend_numpy(s["h_p"], s["h_r"], s["w"]),
        check=bitwise,
        sizes=[dict(B=256, P=15, N=4096)],
        dtypes=("64", "64 serial"),
        goal=6,
    ),
    "blend32": harness.Case(
        setup=blend_setup,
        ours=lambda s: s["fn"](s["h_p"], s["h_r"], s["w"]),
        numpy=lambda s: blend_numpy(s["h_p"], s["h_r"], s["w"]),
        check=bitwise,
        sizes=[dict(B=256, P=15, N=4096)],
        dtypes=("32", "32 serial"),
        goal=8,
    ),
    "join": harness.Case(
        setup=join_setup,
        ours=join_ours,
        numpy=join_numpy,
        sizes=[dict(B=64, P=15, N=8192, Nw=2048)],
        dtypes=("64", "64 serial"),
        goal=8,
    ),
}

BYTES = {"blend64": blend_bytes, "blend32": blend_bytes, "join": join_bytes}


# ---------------------------------------------------------------------------------------------
# Launch estimates: one entry per constant of src/swsph, each with the label of its launch, a call that
# runs it, and the count the launcher multiplies by the constant.  The chain's shapes where
# they fit (P = 6 pieces, a join window of 381 of 2400 samples); mr_segment_grad takes this file's
# 15 pieces in blocks (O = 10) on the chain's window.

CHAIN_P, CHAIN_N, CHAIN_NW = 6, 2400, 381


def segment_estimate(dz, B, P=15, E=16, O=10):
    s = segment_setup(dz, "64", B, P, E, O, CHAIN_NW, 0)
    return (lambda: segment_ours(s)), {"segment_order_ns": B * CHAIN_NW * P * O}


def blend_estimate(dz, B):
    """The chain's window, with inputs of at most 9 MB: past about 10 MB a sample costs 5 ns (memory and
    the result's first touch), in calls far above the team floor anyway."""
    s = blend_setup(dz, "64", B, CHAIN_P, CHAIN_NW)
    return (lambda: s["fn"](s["h_p"], s["h_r"], s["w"])), {"blend_sample_ns": B * CHAIN_P * CHAIN_NW}


def join_estimate(dz, B):
    s = join_setup(dz, "64", B, CHAIN_P, CHAIN_N, CHAIN_NW)
    return (lambda: join_ours(s)), {"join_sample_ns": B * CHAIN_P * CHAIN_NW}


def swsh_estimate(dz, B):
    s = swsh_setup(dz, "64", B, 10)
    return (lambda: s["fn"](s["ells"], s["emms"], s["inclination"], s["azimuth"])), {"swsh_weight_ns": B * 10}


def rates_estimate(dz, B, P=64):
    """Many pieces and one 1 x 1 block: the rates' launch dominates."""
    rng = np.random.default_rng(B)
    G = 60
    args = dict(
        chi_grid=np.linspace(-0.99, 0.99, G),
        wtab=rng.normal(size=(P, G)),
        is_mode=np.ones(P, np.int32),
        ctab_re=rng.normal(size=(1, 1, 1, G)),
        ctab_im=rng.normal(size=(1, 1, 1, G)),
        kvalid=np.ones(1, np.int32),
        chi_f=rng.uniform(-0.95, 0.95, B),
        M_f=rng.uniform(0.9, 1.0, B),
        s_rot=-1.0,
    )
    return (lambda: dz.swsph_extras64(**args)), {"extras_rate_ns": B * P}


def mixing_estimate(dz, B, nblk=8, nl=4):
    """One piece and eight full 4 x 4 blocks: the mixing launch dominates."""
    rng = np.random.default_rng(B)
    G = 60
    args = dict(
        chi_grid=np.linspace(-0.99, 0.99, G),
        wtab=rng.normal(size=(1, G)),
        is_mode=np.ones(1, np.int32),
        ctab_re=rng.normal(size=(nblk, nl, nl, G)),
        ctab_im=rng.normal(size=(nblk, nl, nl, G)),
        kvalid=np.full(nblk, nl, np.int32),
        chi_f=rng.uniform(-0.95, 0.95, B),
        M_f=rng.uniform(0.9, 1.0, B),
        s_rot=-1.0,
    )
    return (lambda: dz.swsph_extras64(**args)), {"extras_mixing_ns": B * nblk * nl * nl}


LAUNCH_ESTIMATES = [
    harness.Estimate("segment_order_ns", segment_estimate, (2, 8), "mr_segment_grad"),
    harness.Estimate("blend_sample_ns", blend_estimate, (256, 512), "mr_blend"),
    harness.Estimate("join_sample_ns", join_estimate, (8, 32), "imr_join_grad"),
    harness.Estimate("swsh_weight_ns", swsh_estimate, (4096, 16384), "swsh_weights"),
    harness.Estimate("extras_rate_ns", rates_estimate, (2048, 8192), "swsph_rates"),
    harness.Estimate("extras_mixing_ns", mixing_estimate, (512, 2048), "swsph_mixing"),
]


def report(runs, only):
    harness.report_cases(PARTS)(runs, only)
    if "mr_segment_grad" in only:

        def per_item(ms, a):
            z = a["size"]
            return f"{ms * 1e6 / (z['B'] * z['N'] * z['P']):.1f}"

        columns = [
            harness.Column("case", lambda a, b: a["case"], right=False),
            harness.Column("dtype", lambda a, b: a["dtype"], right=False),
            harness.Column("ours 1 thr (ns)", lambda a, b: per_item(a["ours_ms"], a)),
            harness.Column("ours 8 thr (ns)", lambda a, b: per_item(b["ours_ms"], a)),
            harness.Column("numpy 8-thr run (ns)", lambda a, b: per_item(b["numpy_ms"], a)),
        ]
        print()
        print("mr_segment_grad per (sample, piece):")
        print()
        print(harness.table(columns, harness.pairs(runs, "mr_segment_grad")))
    moved = [p for p in only if p in BYTES]
    if not moved:
        return
    rows = [pair for p in moved for pair in harness.pairs(runs, p)]
    size = {id(a): BYTES[p](a) for p in moved for a, _ in harness.pairs(runs, p)}

    def rate(ms, a):
        return f"{size[id(a)] / ms / 1e6:.1f}"

    columns = [
        harness.Column("case", lambda a, b: a["case"], right=False),
        harness.Column("dtype", lambda a, b: a["dtype"], right=False),
        harness.Column("bytes moved (MB)", lambda a, b: f"{size[id(a)] / 1e6:.0f}"),
        harness.Column("ours 1 thr (GB/s)", lambda a, b: rate(a["ours_ms"], a)),
        harness.Column("ours 8 thr (GB/s)", lambda a, b: rate(b["ours_ms"], a)),
        harness.Column("numpy 8-thr run (GB/s)", lambda a, b: rate(b["numpy_ms"], a)),
    ]
    print()
    print("Bandwidth (the bytes each call must move over its median time):")
    print()
    print(harness.table(columns, rows))


if __name__ == "__main__":
    harness.main(__doc__, PARTS, report)
