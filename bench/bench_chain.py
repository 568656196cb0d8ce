"""Benchmark of the whole chain (examples/chain.py) against a NumPy chain made of the subsystem baselines.

    tools/sid run python3 -m bench.bench_chain [--quick] [--only chain,quiet,busy,pool,memory,percore,
        stages,grad,kernels,small,tuning,samples,sampler,import,turns,handlers] [--against LABEL=PATH ...]

The model is examples/model.py's synthetic one (P = 9 inspiral pieces of E = 12 elements and O = 12
coefficients, 6 modes, merger-ringdown fits of 2 x 6 pieces, E = 12, O = 12), sampled every 1 M up to
mr_hi = 80 M; the batch is model.sources (every fourth row below the fits' reach, extended by a PN pack),
at B = 1, 64 and 256.

The NumPy chain runs the same stages through the baselines of bench/baselines.py, the ones the subsystem
benchmarks time their kernels against: fmin_numpy, grid_numpy, span_pack_numpy, scatter_numpy (as
bench_glue), NumpyRowEvaluator.evaluate_time, numpy_hybrid_batch, assemble_numpy (as bench_evaluator),
tcg_baseline (as bench_gpr), extras_numpy, segment_numpy, blend_numpy, swsh_numpy (as bench_swsph) and
reference/extension_pack.py's build_pack looped over the rows (as bench_pn's pack_batch).  The GPR
prediction is the model's own NumPy regression (trend matmul plus kernel rows, as bench_gpr's baseline
does for its groups).  Both chains must agree on (hp, hc) within 1e-8 of the largest |h| before anything is timed.

Reported per B: the whole chain at 1 and 8 threads against NumPy (goal: 20x at 8 threads), the 1->8
scaling against the sincos reference loop's (goal: 75% of it), waveforms per second, the peak resident
memory one call adds (ours and NumPy's), and per stage its time at 1 and 8 threads, its share of the
total (goal: no stage above 40% unless at its own roofline) and NumPy's time for it.

The other parts run the chain as a user would, `Chain(model)(sources)` with default arguments, in
processes of their own (harness.Fleet, harness.run_job) that each build the model; processes run at once
are timed in windows that start together after each has warmed up (4 s and at least 5 calls; 1 s and 2
with --quick), and each window or process states the cores other work kept busy:
- quiet: at B = 64 and 256, one 8-thread process against 8 one-thread processes at once (goal: 75% of
  their total waveforms per second).
- busy: at B = 64, a process with default settings (no thread or OpenMP variable: 8 threads on 8 cores)
  quiet and beside a busy core the benchmark starts (a Python loop), against a 1-thread process in both
  conditions (goals: busy at least 2/3 of quiet, and never below the 1-thread process).
- pool: at B = 64, 8 processes with default settings at once against 8 one-thread processes (goal: 75%
  of their total).
- memory: B = 256 and 4096, each in a fresh process with default settings: ru_maxrss after building the
  model and at the end, the first call's time against the second's (goal: within 1.5x), waveforms per
  second (goal: B = 4096 at least B = 256's), peak (goal: at most 1.5 GiB).
- percore: the 1-thread chain at B = 64 against a yardstick timed in the same process, NumPy's sin(x) +
  cos(x) over 2^22 doubles (goal: the ratio at most 0.6 of the previous build's, 0.6 x 1.25 = 0.75).
- stages: at B = 1 and 64, the chain per stage with default settings against 1 thread, each in a fresh
  process, steady medians (goal: no stage slower at default settings).
- grad: the chain with gradients on the rows of B = 64 inside the fits' reach, in five fresh processes with
  default settings and one at 1 thread: each first call against the steady one (goal: within 2x), and
  evaluate_time_grad with default settings against 1 thread at steady state (goal: 3.5x).
- kernels: the kernels whose 1-thread call takes 10 ms or more (blend_project, dc_grid_batch, median_h2_batch,
  mr_segment_grad and theta_contract_grad as their own benchmarks build them; evaluate_time and
  evaluate_time_grad with the chain's coefficients and times), called 3 ms apart as in the chain, at 1
  thread, with default settings and under OMP_WAIT_POLICY=active, each in a fresh process (goal: default
  within 1.25x of active).
- small: the batches samplers send, default settings against 1 thread, as ratios of medians over interleaved
  pairs of fresh processes (5 pairs; 3 with --quick), each process timing every case (15 steady calls; 5):
  B = 16 with 4 rows below the fits' reach (goal: 3.5x) and its extension-pack stage (5x), B = 32 (4.5x),
  B = 1 with its row below the fits' reach (1.6x) and its pack stage (3x), the gradient chain on the 12 rows
  of B = 16 in reach (3x), B = 1 in reach (not slower); the 1-thread cost per waveform (not above the 1.5 ms
  of before); and, in a fresh fleet per pair, B = 64 in one process with default settings against 8
  one-thread processes at once (75%).
- tuning: what keep_freed_memory() buys: the chain with default settings at B = 256 and 16, and the gradient
  chain on the rows of B = 64 in reach, in a process that made the call and in one that did not, interleaved
  pairs of fresh processes (3; 2 with --quick): the first call and the steady one.
- samples: the cost per waveform by the samples of its rows (about 500, 1000 and 2400, f_min chosen per row),
  at B = 1 and 16, at 1 thread and with default settings, in fresh processes (3 each; 2 with --quick).
- sampler: an ensemble sampler's batch of 16 in one process with default settings against 8 one-thread
  processes each taking its rows one per call, and the rows one per call in one process (a fleet's windows);
  the batch under OMP_WAIT_POLICY=active, quiet and beside a busy core; and a sampler's loop in fresh
  processes: the batch in one process (default settings, then active) against its rows mapped over the
  README's pool of 8 one-thread workers.  Rounds of each (3; 2 with --quick).
- import: the engine's import in fresh interpreters at 1 thread and with default settings (15 of each; 5
  with --quick), after NumPy's in the same interpreter, the floor every program pays.
- turns: what a call's turn costs (taken and given back however the call ends): a refused call, B = 1 in
  reach and B = 16, through the Chain and through the same steps on the same evaluators without the turn
  (the floor), alternately in fresh processes at 1 thread and with default settings (3 of each; 2 with
  --quick).  Then the turn contended, one shared Chain in a fresh process per case with default settings
  (3 rounds; 1 with --quick): 2, 4 and 8 threads calling in a loop for 3 s (1 s) at B = 1 in reach and at
  B = 16, and one thread calling in a loop at B = 1 or 64 while the main thread makes up to 150 calls at
  B = 1 (15 s at most; 5 s).  Every call's start and end give: the most times a call was overtaken (by a
  call of another thread that started after it and ended before it) and the calls overtaken more than twice,
  each thread's count while all were calling (smallest over largest, the main thread's share), the worst
  call over the same call alone in the same process, and the calls per second.  Goals (of a turn that
  serves its waiters in order): with the main thread's calls, none overtaken more than twice and the main
  thread at least 1/3 of the calls; 4 threads, none overtaken more than 4 times and every count at least
  70% of the largest; and, against the checkouts of the earlier turns in the same run, the worst call over
  alone within twice e691776's, calls per second at least 90% of 8515865's (with the main thread's calls:
  the calls weighted by their time alone; the median over the rounds of the ratio of two processes run one
  after the other), and the uncontended turn / floor no more than 8515865's (+2%).
  Then the main thread under signals, in the same fresh processes with default settings (3 rounds; 1 with
  --quick), its figures per process:
  - signals: the main thread loops B = 16 calls beside 4 threads looping B = 16 calls for 8 s (3 s) with
    SIGALRM every 0.5 and every 1 ms (setitimer) and a handler that only counts: the main thread's share
    of the calls while all were calling over fair (1/5), the fraction of its calls overtaken by a call that
    asked after it (as above), its worst call, the signals handled.  Goals: the share at least 0.8 of fair,
    at most 5% of its calls overtaken, its worst call within twice e691776's.
  - lateness: the main thread loops B = 1 calls beside one thread looping B = 1 calls for 5 s (2 s),
    SIGALRM once at a time 2-20 ms apart at random, the handler arming the next: the handler's start after
    the signal was due, largest and 99th percentile (figures, beside the other checkouts).
  - hand-off: the main thread and one thread alternating calls, every other turn handed to the main
    thread's wait, for 3 s (1 s): calls of time.sleep(0) alone in the turn (Turn.run; it lets go of the
    interpreter's lock, so the other thread asks meanwhile and each turn is handed) and B = 1 calls.  Goal:
    calls per second at least 90% of 8515865's (as above).
  And handlers on the main thread while its call waits first in line, a fresh process per case and checkout
  running 20 trials (5 with --quick): a B = 1 call ahead holds the turn 0.1-0.3 s (its first stage sleeps),
  the main thread calls, a thread calling in a loop comes behind it 50 ms later, and 1 ms before the call
  ahead's first stage ends the signal comes: SIGALRM at the main thread (setitimer), SIGUSR1 at the thread
  holding the turn (pthread_kill) or interrupt_main(SIGUSR1).  join: the handler stops the thread behind
  and joins it (1.5 s at most); goal: every join returns within 1 s with that thread's call ended.  sleep:
  the handler sleeps 0.4 s; goal: in every trial the thread behind ends a call meanwhile.  Ctrl-C:
  interrupt_main() with SIGINT's own handler, 1 ms before the call ahead leaves, or in 40 trials (10) 0-4 ms
  after the main thread asks while the call ahead holds the turn 2 ms more; goal: among the trials whose
  interrupt came after the main thread asked and before the call ahead's last stage ended (so before the
  hand-off), the KeyboardInterrupt comes from the wait in every one, the main call's first stage not run.
  --against LABEL=PATH (repeatable) runs all of them on the checkout at PATH too, built, its root first on
  PYTHONPATH and as the working directory, process by process in turn with this one, side by side:

      tools/sid run python3 -m bench.bench_chain --only turns --against e691776=/tmp/be69 --against 8515865=/tmp/b851

  The goals compare with the checkout labelled with the commit or, else, whose HEAD is at it.  Inside
  tools/sid run only this checkout and /tmp are visible: put the others under /tmp (a clone built there
  with its own tools/sid run tools/build, or a copy of a built checkout).
- handlers: what a handler on the main thread costs its own wait and the threads behind, a fresh process per
  case (and --against checkout, in turn) with default settings, 20 trials (5 with --quick): B = 1 calls, a
  call ahead holds the turn 0.1-0.3 s before its last stage, the main thread's call waits first in line, a
  thread calling in a loop comes behind it, and SIGUSR1 comes at the main thread as the hold ends: the turn
  is handed to the wait as it takes the interpreter's lock to run the handler, and kept for it while the
  handler runs.  The handler sleeps 0.2 ms (it lets go of the interpreter's lock and needs it back) with
  nothing else running Python, beside a thread that runs Python, and as the call ahead's thread runs 20 ms
  of Python on its result; or it runs 20 ms of Python; or it sleeps 20 ms.  Figures, no goals: the handler's
  start after the signal, its time, the trials whose wait was passed over (a call of the thread behind ran
  first) and the calls served first, and how long after the turn could go on to the thread behind (the
  grace's end, or the call ahead's leave) its first stage ran.
Every process of the benchmark calls keep_freed_memory() first (tuning: one of each pair; import, turns and
handlers: none), as a batch program would.  Every process part states the cores that other work kept busy meanwhile.
"""

import contextlib
import functools
import importlib
import itertools
import json
import multiprocessing
import os
import resource
import subprocess
import sys
import time

import numpy as np

from bench import baselines, harness
from bench.harness import Column
from examples import chain as C
from examples import model as M
from redivazidaduv import dizevezaze as dz
from reference import extension_pack

SIZES = (1, 64, 256)
GOAL = 20
SHARE_GOAL = 0.40
SCALING_GOAL = 0.75
AGREE = 1e-8


def numpy_chain(model, chain, src, timer=None):
    """The chain's stages through the subsystem baselines; (hp, hc)."""
    stage = timer or C.untimed
    K, P, E, O = model.K, model.P, model.E, model.O
    thetas, f_min = src.thetas, src.f_min
    B = len(thetas)
    with stage("gpr"):
        Cf = model.inspiral.predict(thetas).reshape(B, P, E, O)
    with stage("fmin_starts64"):
        C_tau, C_x = np.ascontiguousarray(Cf[:, M.TAU].real), np.ascontiguousarray(Cf[:, M.XPC].real)
        tau0, _, low = baselines.fmin_numpy(C_tau, C_x, chain.kidx, chain.V, f_min)
    engaged = np.zeros(B, bool)
    with stage("build_extension_pack_batch"):
        packs = []
        for b in np.flatnonzero(low):
            fit = (model.breaks, Cf[b, M.TAU], Cf[b, M.JPC], Cf[b, M.N_FIXED :], chain.ell, chain.emm, chain.slot)
            status, pack = extension_pack.build_pack(*fit, *thetas[b], f_min[b])
            if status == 0:  # 1: f_low inside the row's reach, declined
                engaged[b] = True
                packs.append([pack[k] for k in extension_pack.PACK_ARRAYS])
            elif status != 1:
                raise RuntimeError(f"the NumPy pack builder failed with status {status} on row {b}")
        if packs:
            offsets, coffsets, t_knots, phi_knots, phi_c, mode_c = baselines.ragged(packs)
            tau0[engaged] = t_knots[offsets[:-1]]
    with stage("grid_bounds64"):
        t_lo, t_hi, _, _ = baselines.grid_numpy(tau0, np.ones(B), np.zeros(B), M.MR_HI, C.T_FIRST, M.MR_HI, True)
        N = int(np.floor((float(t_hi) - float(t_lo)) / chain.dt)) + 1
        t_geo = np.broadcast_to(float(t_hi) - chain.dt * np.arange(N - 1, -1, -1.0), (B, N))
    with stage("span_pack64"):
        _, t_eval, tail, n0, n1, i0 = baselines.span_pack_numpy(t_geo, tau0, M.MR_LO, M.MR_HI, M.B0, C.MASK_TOL)
        i0 = int(i0)
    with stage("evaluate_time"):
        m_all = np.concatenate([np.zeros(M.N_FIXED, np.int32), chain.emm])
        ev = baselines.NumpyRowEvaluator(model.breaks, m_all, M.PHASE_SIGN, Cf, tau_piece=M.TAU)
        h = ev.evaluate_time(t_eval)[0][:, M.N_FIXED :]
    with stage("evaluate_hybrid_batch"):
        if engaged.any():
            ext = np.flatnonzero(engaged)
            h[ext] = baselines.numpy_hybrid_batch(
                t_knots, offsets, phi_c, coffsets, phi_knots, mode_c, chain.emm, M.PHASE_SIGN, t_eval[ext]
            )
    with stage("theta_contract_grad (mr)"):
        Cm, dCm = baselines.tcg_baseline(**model.merger_contract_args(thetas))
    with stage("swsph_extras64"):
        chi_f, M_f, _, _ = M.remnant(thetas)
        names = ("chi_grid", "wtab", "is_mode", "ctab_re", "ctab_im", "kvalid", "chi_f", "M_f", "s_rot")
        rates, mixing = baselines.extras_numpy(**dict(zip(names, model.swsph_args(chi_f, M_f), strict=True)))
        dchi, drate, slopes = model.swsph_gradients(thetas)
    with stage("mr_segment_grad"):
        h_mr, _ = baselines.segment_numpy(
            ring_breaks=M.RING_BREAKS, ring_coefficients=Cm[:, :K], ring_coefficient_gradients=dCm[:, :, :K],
            plunge_breaks=M.PLUNGE_BREAKS, plunge_coefficients=Cm[:, K:], plunge_coefficient_gradients=dCm[:, :, K:],
            rewind_rate=rates, rewind_rate_gradient=drate, mixing_blocks=M.MIXING_BLOCKS, mixing_matrices=mixing,
            mixing_matrix_chi_slopes=slopes, remnant_spin_gradient=dchi, t=tail, t_split=M.T_SPLIT,
            t_blend_end=M.T_BLEND_END,
        )  # fmt: skip
    with stage("mr_blend64"):
        w = C.join_ramp(t_eval[:, i0:])
        h[:, :, i0:] = baselines.blend_numpy(h[:, :, i0:], h_mr, w)
    with stage("scatterc64"):
        full = baselines.scatter_numpy(h, n0, n1, N)
    with stage("swsh_weights64"):
        modes = list(zip(chain.swsh_ells, chain.swsh_emms, strict=True))
        terms = [baselines.goldberg_terms(int(l), int(m)) for l, m in modes]
        Y = baselines.swsh_numpy(modes, terms, src.inclination, src.azimuth)
        wp, wm = Y[:, :K], Y[:, K:] * chain.reflection
    with stage("assemble_imr64"):
        return baselines.assemble_numpy(
            h_insp=full, idx=chain.modes, h_mr=np.empty((B, K, 0), complex), jdx=chain.modes, i0=N,
            t_geo=t_geo, tau0=tau0, t_start=tau0, tau_end=np.full(B, M.T_END), mr_hi=M.MR_HI, b0=M.B0,
            blend1=M.BLEND1, wp=wp, wm=wm,
        )  # fmt: skip


def check(ours, ref):
    """(hp, hc) of the two chains within AGREE of the largest |h|; grids of one length."""
    errors = {}
    for name, o, r in zip(("hp", "hc"), ours, ref, strict=True):
        if o.shape != r.shape:
            raise harness.Disagreement(f"{name}: shape {o.shape} against NumPy's {r.shape}")
        err = float(np.abs(o - r).max() / np.abs(r).max())
        if not err <= AGREE:
            raise harness.Disagreement(f"{name}: relative error {err:.1e} above {AGREE:.0e}")
        errors[f"{name} rel err"] = err
    return errors


def stage_medians(fn, repeats):
    runs = []
    for _ in range(repeats):
        timer = C.StageTimer()
        fn(timer)
        runs.append(timer.seconds)
    return {k: 1e3 * float(np.median([r[k] for r in runs])) for k in runs[0]}


def tuned_chain(model, keep=True):
    """The chain as the benchmarks time it: in a process that keeps freed memory (keep_freed_memory, a batch
    program's own choice, so the figures hold for such a program), or, with keep=False, as a Chain leaves it."""
    if keep:
        C.keep_freed_memory()
    return C.Chain(model)


def chain_part(w):
    model = M.build_model()
    chain = tuned_chain(model)
    rows = []
    for B in SIZES:
        src = M.sources(model, B)

        def ours(src=src):
            out = chain(src)
            return out.hp, out.hc

        numpy = functools.partial(numpy_chain, model, chain, src)
        row = w.checked_row({"case": f"chain B={B}", "dtype": "64", "size": {"B": B}, "goal": GOAL}, ours, numpy, check)
        row["stages_ours"] = stage_medians(lambda t, src=src: chain(src, timer=t), w.repeats)
        row["stages_numpy"] = stage_medians(lambda t, src=src: numpy_chain(model, chain, src, t), w.numpy_repeats)
        row["peak_ours_mib"] = harness.peak_mib(ours)
        row["peak_numpy_mib"] = harness.peak_mib(numpy)
        rows.append(row)
    return rows


def report(runs, only):
    one, eight = runs[1], runs[8]
    ref = harness.reference_scaling(one, eight)
    print(harness.timing_note())
    print()
    pairs = harness.pairs(runs, "chain")
    print(harness.table(harness.timing_columns(ref, GOAL), pairs))
    print()
    print(
        harness.table(
            [
                Column("case", lambda a, b: a["case"], right=False),
                Column("waveforms/s 1 thr", lambda a, b: f"{a['size']['B'] / a['ours_ms'] * 1e3:.0f}"),
                Column("waveforms/s 8 thr", lambda a, b: f"{b['size']['B'] / b['ours_ms'] * 1e3:.0f}"),
                Column("numpy waveforms/s", lambda a, b: f"{b['size']['B'] / b['numpy_ms'] * 1e3:.1f}"),
                Column(
                    f"1->8 vs {SCALING_GOAL:.0%} of reference",
                    lambda a, b: "met" if a["ours_ms"] / b["ours_ms"] >= SCALING_GOAL * ref else "NOT met",
                    right=False,
                ),
                Column("peak MiB ours / numpy", lambda a, b: f"{b['peak_ours_mib']:.0f} / {b['peak_numpy_mib']:.0f}"),
                Column("hp, hc rel err", lambda a, b: f"{max(b['errors'].values()):.1e}"),
                Column("bits equal 1 vs 8 thr", lambda a, b: "yes" if a["digest"] == b["digest"] else "no", False),
            ],
            pairs,
        )
    )
    for a, b in pairs:
        print()
        print(f"{a['case']}, per stage (share of the 8-thread total; goal: none above {SHARE_GOAL:.0%}):")
        print()
        names = [s.name for s in C.STAGES]
        total1, total8 = sum(a["stages_ours"].values()), sum(b["stages_ours"].values())
        stage_rows = [
            {"name": n, "one": a["stages_ours"][n], "eight": b["stages_ours"][n], "numpy": b["stages_numpy"][n]}
            for n in names
        ]
        stage_rows.append({"name": "total", "one": total1, "eight": total8, "numpy": sum(b["stages_numpy"].values())})
        print(
            harness.table(
                [
                    Column("stage", lambda r, _: r["name"], right=False),
                    Column("ours 1 thr (ms)", lambda r, _: f"{r['one']:.2f}"),
                    Column("ours 8 thr (ms)", lambda r, _: f"{r['eight']:.2f}"),
                    Column("share at 8 thr", lambda r, _: f"{r['eight'] / total8:.0%}"),
                    Column("1->8", lambda r, _: f"{r['one'] / r['eight']:.1f}x"),
                    Column("numpy 8-thr run (ms)", lambda r, _: f"{r['numpy']:.1f}"),
                    Column("speed-up", lambda r, _: f"{r['numpy'] / r['eight']:.1f}x"),
                ],
                [(r, r) for r in stage_rows],
            )
        )
    print()
    print(harness.reference_line(one, eight))


# ---------------------------------------------------------------------------------------------
# Processes against each other

JOBS = "bench.bench_chain"  # the module of the jobs below, in the children
BATCH = 64
QUIET_SIZES = (64, 256)
MEMORY_SIZES = (256, 4096)
YARDSTICK_N = 1 << 22
SHARED_GOAL = 0.75  # of the 1-thread processes' total
BUSY_GOAL = 2 / 3  # of the quiet throughput
FIRST_GOAL = 1.5  # first call against the second
PEAK_GOAL_MIB = 1.5 * 1024
PREVIOUS_MS, PREVIOUS_RATIO, PERCORE_FACTOR = 199.0, 1.25, 0.6
PERCORE_GOAL = PERCORE_FACTOR * PREVIOUS_RATIO


def member(keep=True):
    """A fleet member: call(B) runs the chain with its default arguments at batch B, call([B]) on one row of
    batch B at a time, the next row at each call (as a pool's worker gets a sampler's batch), and
    call("yardstick") NumPy's sin + cos over 2^22 doubles."""
    model = M.build_model()
    chain = tuned_chain(model, keep)
    x = np.random.default_rng(0).uniform(0.0, 64.0, YARDSTICK_N)
    batch = functools.cache(functools.partial(M.sources, model))

    @functools.cache
    def rows(B):
        return itertools.cycle(one_by_one(batch(B)))

    def call(arg):
        if arg == "yardstick":
            return np.sin(x) + np.cos(x)
        return chain(next(rows(arg[0])) if isinstance(arg, list) else batch(arg))

    return call


def one_by_one(src):
    """The rows of a batch as batches of one."""
    fields = (src.thetas, src.f_min, src.inclination, src.azimuth)
    return [M.Sources(*(a[b : b + 1] for a in fields)) for b in range(len(src.thetas))]


def maxrss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def memory_job(B, calls):
    """The chain at batch B in this fresh process: every call's seconds, and ru_maxrss after building
    the model and the batch, after the first call and at the end."""
    model = M.build_model()
    chain = tuned_chain(model)
    src = M.sources(model, B)
    built = maxrss_mib()
    times = [harness.timed_call(lambda: chain(src))[1]]
    first = maxrss_mib()
    times += [harness.timed_call(lambda: chain(src))[1] for _ in range(calls - 1)]
    return {"B": B, "times": times, "built_mib": built, "adds_mib": first - built, "peak_mib": maxrss_mib()}


def fleet(envs):
    return harness.Fleet(f"{JOBS}:member", envs)


def timed(fleet, quick, name, B, members=None, load=(), arg=None):
    """A row: the fleet's window of `members` running call(arg), by default call(B), side by side (see
    harness.Fleet.window); B is the rows per call."""
    budget = dict(seconds=1.0, min_calls=2) if quick else dict(seconds=4.0, min_calls=5)
    return {"name": name, "B": B, **fleet.window(B if arg is None else arg, members=members, load=load, **budget)}


ONE, DEFAULT = harness.child_env(1), harness.child_env()


def quiet_run(quick):
    with fleet([harness.child_env(8)] + [ONE] * 8) as f:
        return [
            row
            for B in QUIET_SIZES
            for row in (timed(f, quick, "1 x 8 thr", B, [0]), timed(f, quick, "8 x 1 thr", B, range(1, 9)))
        ]


def busy_run(quick):
    with fleet([DEFAULT, ONE]) as f:
        rows = [timed(f, quick, "default, quiet", BATCH, [0]), timed(f, quick, "1 thr, quiet", BATCH, [1])]
        with harness.busy_core() as busy:
            rows += [
                timed(f, quick, "default, busy core", BATCH, [0], [busy]),
                timed(f, quick, "1 thr, busy core", BATCH, [1], [busy]),
            ]
    return rows


def pool_run(quick):
    with fleet([DEFAULT] * 8 + [ONE] * 8) as f:
        return [timed(f, quick, "8 x default", BATCH, range(8)), timed(f, quick, "8 x 1 thr", BATCH, range(8, 16))]


def memory_run(quick):
    return [harness.run_job(f"{JOBS}:memory_job", DEFAULT, B=B, calls=2 if quick else 4) for B in MEMORY_SIZES]


def percore_run(quick):
    with fleet([ONE]) as f:
        return [timed(f, quick, "1 thr", "yardstick"), timed(f, quick, "1 thr", BATCH)]


def rows_table(columns, rows):
    return harness.table(columns, [(r, r) for r in rows])


def cell(fmt):
    """Column cell of a row (a dict): fmt.format(**row)."""
    return lambda r, _: fmt.format(**r)


WINDOW_COLUMNS = [
    Column("processes", cell("{name}"), right=False),
    Column("B", cell("{B}")),
    Column("median call ms per process", lambda r, _: " ".join(f"{m:.1f}" for m in r["ms"]), right=False),
    Column("calls per process", lambda r, _: " ".join(dict.fromkeys(map(str, r["calls"]))), right=False),
    Column("waveforms/s (sum of B / median)", lambda r, _: f"{r['B'] * r['per_second']:.0f}"),
    Column("wall-clock waveforms/s", lambda r, _: f"{r['B'] * r['wall_per_second']:.0f}"),
    Column("busy loop (cores)", cell("{load_cores:.2f}")),
    Column("other work (cores)", cell("{foreign_cores:.2f}")),
]


def goals_table(goals):
    """| goal | figure | met | of (text, figure, bool) triples."""
    columns = [
        Column("goal", lambda g, _: g[0], right=False),
        Column("figure", lambda g, _: g[1]),
        Column("met", lambda g, _: "met" if g[2] else "NOT met", right=False),
    ]
    return harness.table(columns, [(g, g) for g in goals])


def share(rows, name, of):
    """Throughput of the row `name` over that of the row `of` (sums of B / median call)."""
    by = {r["name"]: r for r in rows}
    return by[name]["per_second"] * by[name]["B"] / (by[of]["per_second"] * by[of]["B"])


WINDOWS_NOTE = (
    "Processes run at once start together after each built the model and warmed up; each times its calls "
    "for 4 s and at least 5 calls (1 s and 2 with --quick)."
)


def quiet_report(rows):
    print(f"The chain at batch B: one 8-thread process alone, then 8 one-thread processes at once. {WINDOWS_NOTE}")
    print()
    print(rows_table(WINDOW_COLUMNS, rows))
    print()
    goals = []
    for B in QUIET_SIZES:
        part = [r for r in rows if r["B"] == B]
        ratio = share(part, "1 x 8 thr", "8 x 1 thr")
        goals.append((f"B = {B}: 1 x 8 thr >= {SHARED_GOAL:.0%} of 8 x 1 thr", f"{ratio:.0%}", ratio >= SHARED_GOAL))
    print(goals_table(goals))


def busy_report(rows):
    print(
        f"The chain at B = {BATCH} in a process with default settings (no thread or OpenMP variable) and in a "
        "1-thread process, each alone, quiet and then beside a busy core (a Python loop the benchmark starts). "
        + WINDOWS_NOTE
    )
    print()
    print(rows_table(WINDOW_COLUMNS, rows))
    print()
    quiet = share(rows, "default, busy core", "default, quiet")
    one = [(c, share(rows, "default, busy core", f"1 thr, {c}")) for c in ("quiet", "busy core")]
    print(
        goals_table(
            [(f"default beside the busy core >= {BUSY_GOAL:.0%} of default quiet", f"{quiet:.0%}", quiet >= BUSY_GOAL)]
            + [(f"default beside the busy core >= 1 thr, {c}", f"{x:.2f}x", x >= 1) for c, x in one]
        )
    )


def pool_report(rows):
    print(
        f"8 processes at once running the chain at B = {BATCH}: with default settings (no thread or OpenMP "
        f"variable), then at 1 thread each. {WINDOWS_NOTE}"
    )
    print()
    print(rows_table(WINDOW_COLUMNS, rows))
    print()
    ratio = share(rows, "8 x default", "8 x 1 thr")
    print(goals_table([(f"8 x default >= {SHARED_GOAL:.0%} of 8 x 1 thr", f"{ratio:.0%}", ratio >= SHARED_GOAL)]))


def rate(r):
    """Waveforms per second over the calls after the first (median)."""
    return r["B"] / float(np.median(r["times"][1:]))


MEMORY_COLUMNS = [
    Column("B", cell("{B}")),
    Column("first call (s)", lambda r, _: f"{r['times'][0]:.2f}"),
    Column("second call (s)", lambda r, _: f"{r['times'][1]:.2f}"),
    Column("first / second", lambda r, _: f"{r['times'][0] / r['times'][1]:.2f}x"),
    Column("waveforms/s", lambda r, _: f"{rate(r):.0f}"),
    Column("MiB after build", cell("{built_mib:.0f}")),
    Column("MiB the first call adds", cell("{adds_mib:.0f}")),
    Column("peak MiB (ru_maxrss)", cell("{peak_mib:.0f}")),
    Column("other work (cores)", cell("{foreign_cores:.2f}")),
]


def memory_report(rows):
    print(
        "The chain with default settings, each batch in a fresh process: ru_maxrss after building the model and "
        "the batch, what the first call adds to it, and at the end; waveforms/s over the calls after the first "
        "(3 of them; 1 with --quick)."
    )
    print()
    print(rows_table(MEMORY_COLUMNS, rows))
    print()
    small, big = rows
    first, faster = big["times"][0] / big["times"][1], rate(big) / rate(small)
    print(
        goals_table(
            [
                (f"B = {big['B']}: first call within {FIRST_GOAL}x of the second", f"{first:.2f}x",
                 first <= FIRST_GOAL),
                (f"B = {big['B']}: waveforms/s at least B = {small['B']}'s", f"{faster:.2f}x", faster >= 1),
                (f"B = {big['B']}: peak at most {PEAK_GOAL_MIB / 1024} GiB", f"{big['peak_mib']:.0f} MiB",
                 big["peak_mib"] <= PEAK_GOAL_MIB),
            ]
        )
    )  # fmt: skip


def percore_report(rows):
    print(
        f"One 1-thread process: a yardstick, NumPy's np.sin(x) + np.cos(x) over 2^22 doubles, then the chain at "
        f"B = {BATCH}, each timed for 4 s and at least 5 calls (1 s and 2 with --quick)."
    )
    print()
    print(rows_table(WINDOW_COLUMNS[:4] + WINDOW_COLUMNS[-1:], rows))
    print()
    yardstick, chain = (r["ms"][0] for r in rows)
    ratio = chain / yardstick
    print(
        goals_table(
            [
                (f"chain / yardstick <= {PERCORE_FACTOR} x {PREVIOUS_RATIO} = {PERCORE_GOAL:.2f} (previous build "
                 "1.1-1.4)", f"{ratio:.2f}", ratio <= PERCORE_GOAL),
                (f"chain <= {PERCORE_FACTOR} x the previous build's {PREVIOUS_MS:.0f} ms = "
                 f"{PERCORE_FACTOR * PREVIOUS_MS:.0f} ms", f"{chain:.1f} ms", chain <= PERCORE_FACTOR * PREVIOUS_MS),
            ]
        )
    )  # fmt: skip


# ---------------------------------------------------------------------------------------------
# Steady stages, first calls and kernels called apart, each in fresh processes of their own

STAGE_SIZES = (1, 64)
WARM_CALLS = 2  # before the steady ones: the first calls grow workspaces and the heap
FRESH_PROCESSES = 5
FIRST_CALL_GOAL = 2.0  # first gradient call against the steady one
GRAD_SPEEDUP_GOAL = 3.5  # evaluate_time_grad, default settings against 1 thread
GAP_SECONDS = 0.003  # between kernel calls, as in the chain
WAIT_GOAL = 1.25  # default settings against OMP_WAIT_POLICY=active
ACTIVE = dict(DEFAULT, OMP_WAIT_POLICY="active")


def batch(model, chain, B, grad):
    """model.sources at B, or with grad its rows inside the fits' reach (as examples/demo.py picks them)."""
    src = M.sources(model, B)
    if not grad:
        return src
    inside = np.flatnonzero(~chain(src).engaged)
    return M.Sources(*(a[inside] for a in (src.thetas, src.f_min, src.inclination, src.azimuth)))


def stages_job(B, grad, calls, keep=True):
    """The chain in this fresh process (keep: see tuned_chain): the first call's seconds per stage ("first"),
    then medians per stage over `calls` calls after WARM_CALLS more ("steady"), each with its "total"."""
    model = M.build_model()
    chain = tuned_chain(model, keep)
    src = batch(model, chain, B, grad)
    runs = []
    for _ in range(1 + WARM_CALLS + calls):
        timer = C.StageTimer()
        timer.seconds["total"] = harness.timed_call(lambda t=timer: chain(src, grad=grad, timer=t))[1]
        runs.append(timer.seconds)
    steady = runs[1 + WARM_CALLS :]
    return {
        "B": len(src.thetas),
        "first": runs[0],
        "steady": {k: float(np.median([r[k] for r in steady])) for k in steady[0]},
    }


def stages_run(quick):
    calls = 3 if quick else 15
    return {
        (B, name): harness.run_job(f"{JOBS}:stages_job", env, B=B, grad=False, calls=calls)
        for B in STAGE_SIZES
        for name, env in (("default", DEFAULT), ("1 thr", ONE))
    }


def stages_report(runs):
    print(
        f"The chain with default settings and at 1 thread, each B and setting in a fresh process: medians per stage "
        f"over 15 calls (3 with --quick) after {1 + WARM_CALLS} warm-up calls (goal: no stage slower at default "
        "settings than at 1 thread)."
    )
    print()
    rows = [{"stage": s.name} for s in C.STAGES] + [{"stage": "total"}]
    columns = [Column("stage", lambda r, _: r["stage"], right=False)]
    for B in STAGE_SIZES:
        default, one = runs[B, "default"]["steady"], runs[B, "1 thr"]["steady"]
        columns += [
            Column(f"B={B} default (ms)", lambda r, _, d=default: f"{d[r['stage']] * 1e3:.2f}"),
            Column(f"B={B} 1 thr (ms)", lambda r, _, o=one: f"{o[r['stage']] * 1e3:.2f}"),
            Column(
                f"B={B} default / 1 thr",
                lambda r, _, d=default, o=one: (
                    f"{d[r['stage']] / o[r['stage']]:.2f}x" + ("" if d[r["stage"]] <= o[r["stage"]] else " slower")
                ),
            ),
        ]
    print(rows_table(columns, [r for r in rows if r["stage"] in runs[1, "default"]["steady"]]))
    print()
    print("Other work (cores): " + ", ".join(f"B={B} {name} {r['foreign_cores']:.2f}" for (B, name), r in runs.items()))


def grad_run(quick):
    calls = 3 if quick else 10
    job = functools.partial(harness.run_job, f"{JOBS}:stages_job", B=BATCH, grad=True, calls=calls)
    return {"fresh": [job(DEFAULT) for _ in range(FRESH_PROCESSES)], "one": job(ONE)}


def grad_report(runs):
    fresh, one = runs["fresh"], runs["one"]
    print(
        f"The chain with d(hp, hc)/dtheta on the {fresh[0]['B']} rows of B = {BATCH} inside the fits' reach, in "
        f"{FRESH_PROCESSES} fresh processes with default settings and one at 1 thread: the first call, and the "
        f"medians over 10 calls (3 with --quick) after {1 + WARM_CALLS} warm-up calls (steady)."
    )
    print()
    key = "evaluate_time_grad"
    first_columns = [
        Column("process", lambda r, _: r["name"], right=False),
        Column("first call (ms)", lambda r, _: f"{r['first']['total'] * 1e3:.1f}"),
        Column("steady call (ms)", lambda r, _: f"{r['steady']['total'] * 1e3:.1f}"),
        Column("first / steady", lambda r, _: f"{r['first']['total'] / r['steady']['total']:.2f}x"),
        Column(f"{key} first (ms)", lambda r, _: f"{r['first'][key] * 1e3:.1f}"),
        Column(f"{key} steady (ms)", lambda r, _: f"{r['steady'][key] * 1e3:.1f}"),
        Column(f"{key} first / steady", lambda r, _: f"{r['first'][key] / r['steady'][key]:.2f}x"),
        Column("other work (cores)", lambda r, _: f"{r['foreign_cores']:.2f}"),
    ]
    named = [dict(r, name=f"default {i + 1}") for i, r in enumerate(fresh)] + [dict(one, name="1 thr")]
    print(rows_table(first_columns, named))
    print()
    steady = {n: float(np.median([r["steady"][n] for r in fresh])) for n in fresh[0]["steady"]}
    names = [s.name for s in C.GRADIENT_STAGES] + ["total"]
    print(
        rows_table(
            [
                Column("stage (steady)", lambda n, _: n, right=False),
                Column("default, median of the processes (ms)", lambda n, _: f"{steady[n] * 1e3:.2f}"),
                Column("1 thr (ms)", lambda n, _: f"{one['steady'][n] * 1e3:.2f}"),
                Column("1 thr / default", lambda n, _: f"{one['steady'][n] / steady[n]:.2f}x"),
            ],
            names,
        )
    )
    print()
    worst = max(r["first"]["total"] / r["steady"]["total"] for r in fresh)
    speedup = one["steady"][key] / steady[key]
    print(
        goals_table(
            [
                (f"first call within {FIRST_CALL_GOAL}x of the steady one in each fresh process", f"{worst:.2f}x",
                 worst <= FIRST_CALL_GOAL),
                (f"{key}: default at least {GRAD_SPEEDUP_GOAL}x the 1-thread speed (steady)", f"{speedup:.2f}x",
                 speedup >= GRAD_SPEEDUP_GOAL),
            ]
        )
    )  # fmt: skip


class Recorder:
    """An evaluator whose calls are recorded (name -> args) on the way through."""

    def __init__(self, ev):
        self.ev, self.calls = ev, {}

    def __getattr__(self, name):
        fn = getattr(self.ev, name)

        def call(*args):
            self.calls[name] = args
            return fn(*args)

        return call


def chain_evaluator(grad):
    """evaluate_time at B = 64, or evaluate_time_grad on its rows inside the fits' reach, with the chain's
    own coefficients and times: the evaluator is left set by a chain call."""
    model = M.build_model()
    chain = tuned_chain(model)
    chain.evaluator, chain.grad_evaluator = Recorder(chain.evaluator), Recorder(chain.grad_evaluator)
    chain(batch(model, chain, BATCH, grad), grad=grad)
    recorder, name = (chain.grad_evaluator, "evaluate_time_grad") if grad else (chain.evaluator, "evaluate_time")
    return functools.partial(getattr(recorder.ev, name), *recorder.calls[name])


def bench_case(module, part, **size):
    """A kernel call of another benchmark's Case (its first dtype), built by its own setup."""
    case = importlib.import_module(module).PARTS[part]
    state = case.setup(dz, case.dtypes[0], **size)
    return lambda: case.ours(state)


def tcg_call(B):
    gpr = importlib.import_module("bench.bench_gpr")
    state = gpr.tcg_setup(dz, B)
    return lambda: gpr.tcg_ours(state)


KERNELS = {
    "blend_project B=64 N=4096 C=32 O=25": lambda: bench_case("bench.bench_pn", "blend", O=25),
    "dc_grid_batch B=64 N=4096 K=8 G=48": lambda: bench_case("bench.bench_pn", "dc", B=64, N=4096, K=8, G=48),
    "median_h2_batch B=64 N=4096 K=8": lambda: bench_case("bench.bench_pn", "median", B=64, N=4096, K=8),
    "mr_segment_grad B=128 P=15 N=2048": lambda: bench_case(
        "bench.bench_swsph", "mr_segment_grad", B=128, P=15, E=16, O=10, N=2048, dt=1
    ),
    "theta_contract_grad B=256": lambda: tcg_call(256),
    "evaluate_time (chain, B=64)": lambda: chain_evaluator(False),
    "evaluate_time_grad (chain, in reach of B=64)": lambda: chain_evaluator(True),
}


def kernel_job(name, calls):
    """One kernel of KERNELS in this fresh process, called GAP_SECONDS apart: the median call after two
    warm-up calls."""
    call = KERNELS[name]()
    times = []
    for i in range(2 + calls):
        time.sleep(GAP_SECONDS)
        seconds = harness.timed_call(call)[1]
        if i >= 2:
            times.append(seconds)
    return {"ms": 1e3 * float(np.median(times))}


KERNEL_ENVS = (("1 thr", ONE), ("default", DEFAULT), ("active", ACTIVE))


def kernels_run(quick):
    calls = 3 if quick else 30
    return {
        (name, setting): harness.run_job(f"{JOBS}:kernel_job", env, name=name, calls=calls)
        for name in KERNELS
        for setting, env in KERNEL_ENVS
    }


def kernels_report(runs):
    print(
        f"Kernels called {GAP_SECONDS * 1e3:.0f} ms apart (as in the chain), each kernel and setting in a fresh "
        "process: at 1 thread, with default settings (idle workers spin briefly, then sleep) and under "
        "OMP_WAIT_POLICY=active (idle workers spinning); medians over 30 calls (3 with --quick) after two warm-up "
        "calls."
    )
    print()

    def ms(name, setting):
        return runs[name, setting]["ms"]

    print(
        rows_table(
            [
                Column("kernel", lambda n, _: n, right=False),
                *(Column(f"{s} (ms)", lambda n, _, s=s: f"{ms(n, s):.2f}") for s, _ in KERNEL_ENVS),
                Column("default / active", lambda n, _: f"{ms(n, 'default') / ms(n, 'active'):.2f}x"),
                Column(f"within {WAIT_GOAL}x", lambda n, _: "met" if ms(n, "default") <= WAIT_GOAL * ms(n, "active")
                       else "NOT met", right=False),
                Column("other work (cores)", lambda n, _: " / ".join(
                    f"{runs[n, s]['foreign_cores']:.2f}" for s, _ in KERNEL_ENVS), right=False),
            ],
            list(KERNELS),
        )
    )  # fmt: skip


# ---------------------------------------------------------------------------------------------
# Small batches, as samplers send them: default settings against 1 thread in interleaved fresh processes

SMALL_PAIRS = (3, 5)  # pairs of fresh processes (default, 1 thread), with --quick and without
SMALL_CALLS = (5, 15)  # steady calls per case and process, after WARM_CALLS
PACK = "build_extension_pack_batch"
SMALL_CASES = {  # name: (B, rows below the fits' reach every `below` rows (0: none), grad)
    "B=16": (16, 4, False),
    "B=32": (32, 4, False),
    "B=1 below reach": (1, 1, False),
    "B=1 in reach": (1, 0, False),
    "grad B=16": (16, 4, True),
}
# (measure, case, stage or "total", goal of default over 1 thread)
SMALL_GOALS = [
    ("B = 16 (4 rows below the fits' reach)", "B=16", "total", 3.5),
    ("B = 32 (8 rows below the fits' reach)", "B=32", "total", 4.5),
    ("extension-pack stage at B = 16", "B=16", PACK, 5.0),
    ("B = 1, its row below the fits' reach", "B=1 below reach", "total", 1.6),
    ("  its extension-pack stage", "B=1 below reach", PACK, 3.0),
    ("gradient chain at B = 16 (its 12 rows in reach)", "grad B=16", "total", 3.0),
    ("B = 1 in reach (not slower)", "B=1 in reach", "total", 1.0),
]
SMALL_POOL = 64
PER_WAVEFORM_MS = 1.5  # the 1-thread cost per waveform before the work on small batches


def small_source(model, chain, B, below, grad):
    src = M.sources(model, B, below_every=below)
    if not grad:
        return src
    inside = np.flatnonzero(~chain(src).engaged)
    return M.Sources(*(a[inside] for a in (src.thetas, src.f_min, src.inclination, src.azimuth)))


def small_job(calls):
    """Every case of SMALL_CASES in this fresh process: per case the rows, and the median seconds per stage
    and of the whole call over `calls` steady calls after WARM_CALLS."""
    model = M.build_model()
    chain = tuned_chain(model)
    out = {}
    for name, (B, below, grad) in SMALL_CASES.items():
        src = small_source(model, chain, B, below, grad)
        runs = []
        for i in range(WARM_CALLS + calls):
            timer = C.StageTimer()
            timer.seconds["total"] = harness.timed_call(lambda t=timer: chain(src, grad=grad, timer=t))[1]
            if i >= WARM_CALLS:
                runs.append(timer.seconds)
        out[name] = {"rows": len(src.thetas), **{k: float(np.median([r[k] for r in runs])) for k in runs[0]}}
    return out


def small_run(quick):
    pairs, calls = SMALL_PAIRS[not quick], SMALL_CALLS[not quick]
    jobs = {"default": [], "1 thr": []}
    windows = []
    for i in range(pairs):
        # Interleaved, the first of each pair alternating, so a drift of the load favours neither setting.
        order = (("default", DEFAULT), ("1 thr", ONE)) if i % 2 == 0 else (("1 thr", ONE), ("default", DEFAULT))
        for name, env in order:
            jobs[name].append(harness.run_job(f"{JOBS}:small_job", env, calls=calls))
        with fleet([DEFAULT] + [ONE] * 8) as f:
            windows.append(
                [
                    timed(f, quick, "1 x default", SMALL_POOL, [0]),
                    timed(f, quick, "8 x 1 thr", SMALL_POOL, range(1, 9)),
                ]
            )
    return {"jobs": jobs, "windows": windows}


def small_report(runs):
    jobs, windows = runs["jobs"], runs["windows"]
    pairs = len(jobs["default"])
    print(
        f"Small batches: each case with default settings (no thread or OpenMP variable) and at 1 thread, in {pairs} "
        f"interleaved pairs of fresh processes, medians over {SMALL_CALLS[1]} steady calls ({SMALL_CALLS[0]} with "
        f"--quick) after {WARM_CALLS} warm-up calls; the ratio is of the medians over the processes, the range over "
        f"the pairs.  B = {SMALL_POOL}: one process with default settings against 8 one-thread processes at once, "
        f"in a fresh fleet per pair. {WINDOWS_NOTE}"
    )
    print()

    def ms(setting, case, key):
        return [1e3 * j[case][key] for j in jobs[setting]]

    def ratio(case, key):
        one, default = ms("1 thr", case, key), ms("default", case, key)
        pair = [o / d for o, d in zip(one, default, strict=True)]
        return float(np.median(one)), float(np.median(default)), float(np.median(one) / np.median(default)), pair

    rows = []
    for measure, case, key, goal in SMALL_GOALS:
        one, default, r, pair = ratio(case, key)
        rows.append(
            {"measure": measure, "one": one, "default": default, "ratio": r, "pair": pair, "goal": goal,
             "rows": jobs["default"][0][case]["rows"]}
        )  # fmt: skip
    pool = [share(w, "1 x default", "8 x 1 thr") for w in windows]
    print(
        rows_table(
            [
                Column("measure", lambda r, _: r["measure"], right=False),
                Column("rows", cell("{rows}")),
                Column("1 thr (ms)", cell("{one:.2f}")),
                Column("default (ms)", cell("{default:.2f}")),
                Column("default vs 1 thr", cell("{ratio:.2f}x")),
                Column("range over pairs", lambda r, _: f"{min(r['pair']):.2f}-{max(r['pair']):.2f}x"),
                Column("goal", lambda r, _: f">= {r['goal']}x"),
                Column("met", lambda r, _: "met" if r["ratio"] >= r["goal"] else "NOT met", right=False),
            ],
            rows,
        )
    )
    print()
    per_waveform = {
        case: float(np.median(ms("1 thr", case, "total"))) / jobs["1 thr"][0][case]["rows"]
        for case in ("B=16", "B=32", "B=1 in reach")
    }
    print(
        goals_table(
            [
                (f"B = {SMALL_POOL}: 1 x default >= {SHARED_GOAL:.0%} of 8 x 1 thr (median; range "
                 f"{min(pool):.0%}-{max(pool):.0%})", f"{np.median(pool):.0%}", np.median(pool) >= SHARED_GOAL),
                *((f"1-thread cost per waveform, {case} (before: about {PER_WAVEFORM_MS} ms)", f"{v:.2f} ms",
                   v <= PER_WAVEFORM_MS) for case, v in per_waveform.items()),
            ]
        )
    )  # fmt: skip
    print()
    print(rows_table(WINDOW_COLUMNS, [r for w in windows for r in w]))
    print()
    print(
        "Other work (cores) per process, pair by pair: "
        + "; ".join(
            f"default {d['foreign_cores']:.2f}, 1 thr {o['foreign_cores']:.2f}"
            for d, o in zip(jobs["default"], jobs["1 thr"], strict=True)
        )
    )


# ---------------------------------------------------------------------------------------------
# What keep_freed_memory buys: with and without it, in interleaved fresh processes with default settings

TUNING_PAIRS = (2, 3)  # pairs of fresh processes per case, with --quick and without
TUNING_CASES = {  # name: (B, grad)
    "B=256": (256, False),
    "B=16": (16, False),
    "grad B=64": (64, True),
}


def tuning_run(quick):
    calls = 3 if quick else 15
    runs = {(name, keep): [] for name in TUNING_CASES for keep in (True, False)}
    for i in range(TUNING_PAIRS[not quick]):
        for name, (B, grad) in TUNING_CASES.items():
            for keep in (True, False) if i % 2 == 0 else (False, True):
                job = harness.run_job(f"{JOBS}:stages_job", DEFAULT, B=B, grad=grad, calls=calls, keep=keep)
                runs[name, keep].append(job)
    return runs


def tuning_report(runs):
    pairs = len(runs["B=256", True])
    print(
        f"The chain with default settings in a process that called keep_freed_memory() and in one that did not, "
        f"{pairs} interleaved pairs of fresh processes per case: the first call, and medians over 15 calls (3 with "
        f"--quick) after {1 + WARM_CALLS} warm-up calls (steady); the ratio is of the medians over the processes, "
        "the range over the pairs.  The gradient chain runs on the rows of B = 64 inside the fits' reach."
    )
    print()
    rows = []
    for name in TUNING_CASES:
        for when in ("steady", "first"):
            with_, without = ([1e3 * r[when]["total"] for r in runs[name, keep]] for keep in (True, False))
            pair = [b / a for a, b in zip(with_, without, strict=True)]
            rows.append(
                {"measure": f"{name}, {when} call", "rows": runs[name, True][0]["B"], "with": np.median(with_),
                 "without": np.median(without), "ratio": np.median(without) / np.median(with_), "pair": pair,
                 "other": [r["foreign_cores"] for k in (True, False) for r in runs[name, k]]}
            )  # fmt: skip
    print(
        rows_table(
            [
                Column("measure", cell("{measure}"), right=False),
                Column("rows", cell("{rows}")),
                Column("with the call (ms)", cell("{with:.2f}")),
                Column("without (ms)", cell("{without:.2f}")),
                Column("without / with", cell("{ratio:.2f}x")),
                Column("range over pairs", lambda r, _: f"{min(r['pair']):.2f}-{max(r['pair']):.2f}x"),
                Column("other work (cores)", lambda r, _: f"{min(r['other']):.2f}-{max(r['other']):.2f}"),
            ],
            rows,
        )
    )


# ---------------------------------------------------------------------------------------------
# The cost per waveform by the number of samples, at 1 thread and with default settings

SAMPLE_TARGETS = (500, 1000, 2400)  # samples per row
SAMPLE_BATCHES = (1, 16)
SAMPLE_PROCESSES = (2, 3)  # fresh processes per setting, with --quick and without


def sized_sources(model, chain, B, samples, seed=3):
    """B source points drawn inside the domain, each with the f_min that starts it `samples` - 1 steps before
    mr_hi (to within a step, no earlier): a bisection on log f_min between half the fits' reach (rows
    below it are extended by a 4PN pack, as a sampler's would be) and just below their end."""
    src = M.sources(model, B, seed=seed, below_every=0)
    first = M.MR_HI - (samples - 1) * chain.dt
    _, f_end = M.fit_ends(model, src.thetas)
    lo, hi = np.log(0.5 * M.reach(model, src.thetas)), np.log(0.98 * f_end)
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        early = chain(M.Sources(src.thetas, np.exp(mid), src.inclination, src.azimuth)).tau0 < first
        lo, hi = np.where(early, mid, lo), np.where(early, hi, mid)
    return M.Sources(src.thetas, np.exp(hi), src.inclination, src.azimuth)


def samples_job(calls):
    """For each SAMPLE_TARGETS and SAMPLE_BATCHES in this fresh process: the samples of the grid, the rows
    extended by a pack, and the median seconds of `calls` steady calls after WARM_CALLS."""
    model = M.build_model()
    chain = tuned_chain(model)
    out = {}
    for samples in SAMPLE_TARGETS:
        sized = sized_sources(model, chain, max(SAMPLE_BATCHES), samples)
        for B in SAMPLE_BATCHES:
            src = M.Sources(*(a[:B] for a in (sized.thetas, sized.f_min, sized.inclination, sized.azimuth)))
            for _ in range(WARM_CALLS):
                got = chain(src)
            seconds = [harness.timed_call(lambda src=src: chain(src))[1] for _ in range(calls)]
            out[f"{samples} {B}"] = {"N": int(got.t.size), "engaged": int(got.engaged.sum()),
                                     "seconds": float(np.median(seconds))}  # fmt: skip
    return out


def samples_run(quick):
    calls = 5 if quick else 15
    runs = {"1 thr": [], "default": []}
    for i in range(SAMPLE_PROCESSES[not quick]):
        for name in ("1 thr", "default") if i % 2 == 0 else ("default", "1 thr"):
            runs[name].append(harness.run_job(f"{JOBS}:samples_job", ONE if name == "1 thr" else DEFAULT, calls=calls))
    return runs


def samples_report(runs):
    n = len(runs["1 thr"])
    print(
        f"The cost per waveform by the samples of its row: rows drawn inside the domain, each with the f_min that "
        f"gives it the samples asked for (rows below the fits' reach extended by a 4PN pack), at 1 thread and with "
        f"default settings, {n} fresh processes each (interleaved); medians over 15 calls (5 with --quick) after "
        f"{WARM_CALLS} warm-up calls, then the median over the processes and the range."
    )
    print()
    rows = []
    for samples in SAMPLE_TARGETS:
        for B in SAMPLE_BATCHES:
            key, first = f"{samples} {B}", runs["1 thr"][0][f"{samples} {B}"]
            per = {k: [1e3 * r[key]["seconds"] / B for r in rs] for k, rs in runs.items()}
            rows.append({"samples": first["N"], "B": B, "engaged": first["engaged"], "per": per})

    def per_waveform(setting):
        def text(r, _):
            v = r["per"][setting]
            return f"{np.median(v):.3f} ({min(v):.3f}-{max(v):.3f})"

        return text

    print(
        rows_table(
            [
                Column("samples per row", cell("{samples}")),
                Column("B", cell("{B}")),
                Column("rows extended", cell("{engaged}")),
                Column("1 thr ms per waveform (range)", per_waveform("1 thr")),
                Column("1 thr us per sample", lambda r, _: f"{1e3 * np.median(r['per']['1 thr']) / r['samples']:.2f}"),
                Column("default ms per waveform (range)", per_waveform("default")),
            ],
            rows,
        )
    )
    print()
    print("Other work (cores): " + "; ".join(f"{k} " + ", ".join(f"{r['foreign_cores']:.2f}" for r in rs)
                                             for k, rs in runs.items()))  # fmt: skip


# ---------------------------------------------------------------------------------------------
# A sampler's calls: its batch in one process against a pool of one-thread processes, and the wait policy

SAMPLER_B = 16  # an ensemble sampler's batch: half of 32 walkers
SAMPLER_ROUNDS = (2, 3)  # with --quick and without
VECTORIZED = f"1 x default, B={SAMPLER_B}"
POOL, SINGLE = "8 x 1 thr, its rows one by one", "1 x default, its rows one by one"
ACTIVE_ROW = f"1 x active, B={SAMPLER_B}"
BUSY = ", busy core"


def pool_start():
    global POOL_CHAIN
    POOL_CHAIN = tuned_chain(M.build_model())


def pool_call(src):
    POOL_CHAIN(src)


def ensemble_job(how, seconds):
    """An ensemble sampler's calls for `seconds` (and at least 5, after 3 warm-up calls): the rows of a batch
    of SAMPLER_B in one call of this process ("vectorized", default settings), or mapped over the README's
    pool ("pool": 8 worker processes started with 'spawn' under KOKKOS_NUM_THREADS=1, one row per task), each
    call waiting for all its rows as a sampler's step does.  The median call and the waveforms per second."""
    model = M.build_model()
    src = M.sources(model, SAMPLER_B)
    with contextlib.ExitStack() as stack:
        if how == "vectorized":
            call = functools.partial(tuned_chain(model), src)
        else:
            os.environ["KOKKOS_NUM_THREADS"] = "1"  # inherited by the workers, as in the README
            pool = stack.enter_context(multiprocessing.get_context("spawn").Pool(8, initializer=pool_start))
            call = functools.partial(pool.map, pool_call, one_by_one(src))
        for _ in range(3):
            call()
        times, t0 = [], time.monotonic()
        while len(times) < 5 or time.monotonic() < t0 + seconds:
            times.append(harness.timed_call(call)[1])
        span = time.monotonic() - t0
    return {"ms": 1e3 * float(np.median(times)), "per_second": SAMPLER_B * len(times) / span}


ENSEMBLE = {  # name: (how, environment) of ensemble_job
    "vectorized, default": ("vectorized", DEFAULT),
    "README pool": ("pool", DEFAULT),
    "vectorized, active": ("vectorized", ACTIVE),
}


def sampler_run(quick):
    """Rounds of: a fleet of one process with default settings and 8 one-thread processes (the batch in one
    process, its rows one per call in the pool and in one process, the batch beside a busy core), then a
    fleet of its own for the process under OMP_WAIT_POLICY=active (idle, its workers spin and would take
    cores from the others' windows), quiet and beside a busy core; then each of ENSEMBLE in a fresh process,
    in an order that turns from round to round."""
    rounds = []
    for i in range(SAMPLER_ROUNDS[not quick]):
        with fleet([DEFAULT] + [ONE] * 8) as f:
            windows = [
                timed(f, quick, VECTORIZED, SAMPLER_B, [0]),
                timed(f, quick, POOL, 1, range(1, 9), arg=[SAMPLER_B]),
                timed(f, quick, SINGLE, 1, [0], arg=[SAMPLER_B]),
            ]
            with harness.busy_core() as busy:
                windows.append(timed(f, quick, VECTORIZED + BUSY, SAMPLER_B, [0], [busy]))
        with fleet([ACTIVE]) as f:
            windows.append(timed(f, quick, ACTIVE_ROW, SAMPLER_B))
            with harness.busy_core() as busy:
                windows.append(timed(f, quick, ACTIVE_ROW + BUSY, SAMPLER_B, load=[busy]))
        names = list(ENSEMBLE)
        names = names[i % len(names) :] + names[: i % len(names)]
        jobs = {}
        for name in names:
            how, env = ENSEMBLE[name]
            jobs[name] = harness.run_job(f"{JOBS}:ensemble_job", env, how=how, seconds=1.0 if quick else 4.0)
        rounds.append({"windows": windows, "jobs": jobs})
    return rounds


def sampler_report(rounds):
    print(
        f"A sampler's calls, in {len(rounds)} rounds: its batch of {SAMPLER_B} in one process with default settings "
        "(vectorized) against a pool of 8 one-thread processes called with one of its rows at a time (each "
        "process taking the rows in turn), its rows one per call in one process with default settings, and the "
        "batch under OMP_WAIT_POLICY=active (a fleet of its own), each quiet and beside a busy core (a Python "
        f"loop). {WINDOWS_NOTE}"
    )
    print()
    print(rows_table(WINDOW_COLUMNS, [r for rnd in rounds for r in rnd["windows"]]))
    print()
    print(
        f"A sampler's loop: the batch of {SAMPLER_B} called again and again for 4 s (1 s with --quick) in one process "
        "(default settings, then OMP_WAIT_POLICY=active), or its rows mapped over the README's pool of 8 "
        "one-thread workers ('spawn', one row per task, every call waiting for all its rows); each in a fresh "
        "process."
    )
    print()
    print(
        rows_table(
            [
                Column("round", cell("{round}")),
                Column("how", cell("{name}"), right=False),
                Column("median call (ms)", cell("{ms:.1f}")),
                Column("waveforms/s", cell("{per_second:.0f}")),
                Column("other work (cores)", cell("{foreign_cores:.2f}")),
            ],
            [dict(r, name=name, round=i + 1) for i, rnd in enumerate(rounds) for name, r in rnd["jobs"].items()],
        )
    )
    print()

    def span(values):
        return f"{np.median(values):.2f}x ({min(values):.2f}-{max(values):.2f}x)"

    def windows(name, of):
        # Wall-clock: the pool's rows differ in cost (a row below the fits' reach takes a pack), so the
        # median call leaves out its slow calls.
        by = [{r["name"]: r["B"] * r["wall_per_second"] for r in rnd["windows"]} for rnd in rounds]
        return span([b[name] / b[of] for b in by])

    def loops(name, of):
        return span([rnd["jobs"][name]["per_second"] / rnd["jobs"][of]["per_second"] for rnd in rounds])

    def busy_loop(name):
        v = [next(r for r in rnd["windows"] if r["name"] == name)["load_cores"] for rnd in rounds]
        return f"{min(v):.2f}-{max(v):.2f}"

    figures = [
        ("windows: vectorized batch / pool of one-thread processes", windows(VECTORIZED, POOL)),
        ("windows: pool / one process, one waveform per call", windows(POOL, SINGLE)),
        ("windows: active / default, the batch, quiet", windows(ACTIVE_ROW, VECTORIZED)),
        ("windows: active / default, the batch, beside a busy core", windows(ACTIVE_ROW + BUSY, VECTORIZED + BUSY)),
        ("windows: the busy loop's cores beside default", busy_loop(VECTORIZED + BUSY)),
        ("windows: the busy loop's cores beside active", busy_loop(ACTIVE_ROW + BUSY)),
        ("sampler's loop: vectorized / README pool", loops("vectorized, default", "README pool")),
        ("sampler's loop: vectorized active / default", loops("vectorized, active", "vectorized, default")),
    ]
    columns = [
        Column("waveforms per second (windows: wall-clock)", lambda g, _: g[0], right=False),
        Column("median (range)", lambda g, _: g[1]),
    ]
    print(rows_table(columns, figures))


# A fresh interpreter times NumPy's import (the floor: what every user's program pays first), then the
# engine's: the runtime and Kokkos loaded and started, the environment checked.
IMPORT_TIMES = """
import json, time
t0 = time.perf_counter()
import numpy
t1 = time.perf_counter()
import redivazidaduv.dizevezaze
t2 = time.perf_counter()
print(json.dumps({"numpy": t1 - t0, "engine": t2 - t1}))
"""
IMPORT_PROCESSES = 15


def settings(code, label=None, root=harness.config.REPO):
    """Jobs of `interleaved`: `code` at 1 thread and with default settings in the checkout `root`, keyed by
    the setting ("1 thread", "default"), or with a label by (label, setting)."""
    return [
        (name if label is None else (label, name), code, harness.child_env(threads, root), root)
        for name, threads in (("1 thread", 1), ("default", None))
    ]


def interleaved(jobs, processes):
    """The JSON that each job (key, code, env, cwd) prints in `processes` fresh interpreters
    (`python3 -c code`, or `python3 -c code ARG` for a job (key, code, env, cwd, ARG)), the jobs in turn,
    process by process: {key: [...], "foreign": {key: [the cores other work kept busy during each
    process]}, "foreign_cores": the same over the whole run}."""
    runs = {key: [] for key, *_ in jobs} | {"foreign": {key: [] for key, *_ in jobs}}
    before = start = harness.processes.reading()
    for _ in range(processes):
        for key, code, env, cwd, *arg in jobs:
            proc = subprocess.run([sys.executable, "-c", code, *arg], cwd=cwd, env=env, capture_output=True,
                                  text=True, check=False)  # fmt: skip
            if proc.returncode != 0:
                sys.stderr.write(proc.stderr)
                raise SystemExit(f"{key} in {cwd} failed (exit {proc.returncode})")
            runs[key].append(json.loads(proc.stdout))
            after = harness.processes.reading()
            runs["foreign"][key].append(harness.processes.foreign_cores(before, after))
            before = after
    runs["foreign_cores"] = harness.processes.foreign_cores(start, before)
    return runs


def import_run(quick):
    return interleaved(settings(IMPORT_TIMES), 5 if quick else IMPORT_PROCESSES)


def import_report(runs):
    print(
        f"The engine's import in fresh interpreters ({len(runs['default'])} of each, interleaved): NumPy's import "
        "first (the floor), then the engine's, medians in ms; other work kept "
        f"{runs['foreign_cores']:.2f} cores busy."
    )
    print()
    rows = [(name, runs[name]) for name in ("1 thread", "default")]
    print(
        rows_table(
            [
                Column("process", lambda r, _: r[0], right=False),
                Column("numpy (ms)", lambda r, _: f"{np.median([x['numpy'] for x in r[1]]) * 1e3:.1f}"),
                Column("engine (ms)", lambda r, _: f"{np.median([x['engine'] for x in r[1]]) * 1e3:.1f}"),
                Column(
                    "engine range (ms)",
                    lambda r, _: (
                        f"{min(x['engine'] for x in r[1]) * 1e3:.1f}-{max(x['engine'] for x in r[1]) * 1e3:.1f}"
                    ),
                ),
            ],
            rows,
        )
    )


# A fresh interpreter times each sampler-sized call through the Chain (its turn taken and given back) and
# through the same steps on the same evaluators without the turn (the floor), alternately, and gives the
# medians in seconds.
TURNS_TIMES = """
import json, time
import numpy as np
from examples import chain as C, model as M
model = M.build_model()
chain = C.Chain(model)
refused = M.sources(model, 1, seed=41, below_every=0)
refused.thetas[0, 0] = np.nan
cases = {{"refused at its first check": (refused, {repeats} * 10), "B = 1 in reach": (M.sources(model, 1, seed=41,
    below_every=0), {repeats}), "B = 16": (M.sources(model, 16, seed=1), max(1, {repeats} // 8))}}
evaluators = chain._turns._sets[0]
ways = {{"turn": lambda src: chain(src), "floor": lambda src: chain._call(evaluators, src, False, None, C.BLOCK_ROWS,
    False)}}
out = {{}}
for case, (src, repeats) in cases.items():
    times = {{way: [] for way in ways}}
    for i in range(repeats + 3):
        for way, call in ways.items():
            t0 = time.perf_counter()
            try:
                call(src)
            except ValueError:
                pass
            if i >= 3:  # after warm-up calls
                times[way].append(time.perf_counter() - t0)
    out[case] = {{way: float(np.median(t)) for way, t in times.items()}}
print(json.dumps(out))
"""
TURNS_PROCESSES = 3

# A fresh interpreter runs one contended case (JSON in argv[1]) on one shared Chain: first each of its
# batches alone (3 warm-up calls, then at least 10 calls and 0.5 s), then its threads, each after a call
# of its own that starts its team, calling in a loop from one start for case["seconds"], while the main
# thread waits, or makes up to case["calls"] calls of its own (from LEAD seconds after the start, for at
# most case["main_seconds"]).  B = 0 is a call of nothing but time.sleep(0) in the Chain's turn: it lets go
# of the interpreter's lock, so the other threads ask meanwhile and the turn is handed at its end.  While
# the main thread calls, SIGALRM comes every case["every"] s (setitimer; a handler that only counts), or
# once at a time after a delay drawn from case["random"] = [lo, hi] s (its handler notes how late it ran
# after the signal was due, and arms the next).  It prints the median of each batch alone (ns), every
# call made at once: [thread (0: the main thread), B, start, end], ns of perf_counter_ns, the signals
# handled and the random signals' lateness (s).
CONTENDED_TIMES = """
import functools, json, random, signal, sys, threading, time
import numpy as np
from examples import chain as C, model as M
LEAD = 0.1
case = json.loads(sys.argv[1])
model = M.build_model()
chain = C.Chain(model)
batches = {1: M.sources(model, 1, seed=41, below_every=0), 16: M.sources(model, 16, seed=1), 64: M.sources(model, 64)}
work = {B: functools.partial(chain, src) for B, src in batches.items()}
work[0] = functools.partial(chain._turns.run, lambda evaluators: time.sleep(0))


def timed(k, B, calls):
    t0 = time.perf_counter_ns()
    work[B]()
    calls.append((k, B, t0, time.perf_counter_ns()))


alone = {}
for B in {case["loop_B"], case["main_B"]} - {None}:
    times, end = [], time.monotonic() + 0.5
    for _ in range(3):
        work[B]()
    while len(times) < 10 or time.monotonic() < end:
        timed(0, B, times)
    alone[B] = float(np.median([t1 - t0 for _, _, t0, t1 in times]))
calls, go, stop = [], threading.Barrier(case["threads"] + 1), threading.Event()
handled, lateness, due, draw = [0], [], [0.0], random.Random(5)


def counted(signum, frame):
    handled[0] += 1


def late(signum, frame):
    lateness.append(time.perf_counter() - due[0])
    handled[0] += 1
    arm()


def arm():
    delay = draw.uniform(*case["random"])
    due[0] = time.perf_counter() + delay
    signal.setitimer(signal.ITIMER_REAL, delay)


def loop(k):
    mine = []
    work[case["loop_B"]]()  # this thread's first call starts its team of the engine's threads
    go.wait()
    while not stop.is_set():
        timed(k, case["loop_B"], mine)
    calls.extend(mine)


threads = [threading.Thread(target=loop, args=(k,)) for k in range(1, case["threads"] + 1)]
for t in threads:
    t.start()
go.wait()
mine = []
if case["main_B"] is None:
    time.sleep(case["seconds"])
else:
    time.sleep(LEAD)
    if case.get("every"):
        signal.signal(signal.SIGALRM, counted)
        signal.setitimer(signal.ITIMER_REAL, case["every"], case["every"])
    elif case.get("random"):
        signal.signal(signal.SIGALRM, late)
        arm()
    end = time.monotonic() + case["main_seconds"]
    while len(mine) < case["calls"] and time.monotonic() < end:
        timed(0, case["main_B"], mine)
    signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
for t in threads:
    t.join()
calls.extend(mine)
print(json.dumps({"alone": alone, "calls": calls, "signals": handled[0], "lateness": lateness}))
"""
# A fresh interpreter runs case["trials"] trials of one case (JSON in argv[1]) on one shared Chain, B = 1.
# In each, a call ahead holds the turn: its first stage (its timer) waits until the main thread asks for the
# turn, then sleeps `hold` s (drawn from 0.1-0.3 s), and the main thread's call waits first in line.  For
# a handler (case["handler"]: "join" or "sleep"), a thread calling in a loop comes behind the main thread
# 50 ms after it asked, and the signal case["signal"] comes SEND_LEAD s before the call ahead's hold ends:
# "alarm", SIGALRM at the main thread (setitimer); "kill", SIGUSR1 at the thread holding the turn
# (pthread_kill from the call ahead); "main", SIGUSR1 at the main thread (pthread_kill from the call ahead);
# "interrupt", _thread.interrupt_main(SIGUSR1) from the call ahead.
# The handler on the main thread stops the thread behind and joins it (at most JOIN_S s), or sleeps
# SLEEP_S s.  For Ctrl-C (case["signal"] "ctrl-c"), _thread.interrupt_main() with SIGINT's own handler:
# from the call ahead SEND_LEAD s before its hold ends, or ("ctrl-c soon") from another thread 0-4 ms
# after the main thread asked while the call ahead holds the turn 2 ms more.  What a handler costs (the
# handlers part) sets more: case["at"] "last" holds the turn before the call ahead's last stage instead of
# its first, so that the turn is handed soon after the hold; case["lead"] the signal's lead over the
# hold's end (SEND_LEAD by default); handler "sleep" for case["sleep_s"] (SLEEP_S by default) or "python",
# running Python for case["python_s"]; and case["beside"] "python", a thread that runs Python throughout
# the trial, or "result", the call ahead's thread running RESULT_S of Python once its call returns (as a
# thread working on its result).  It prints one record a trial: the join's outcome and time, the thread
# behind's calls that ended while the handler slept, and whether the main thread's call gave its bits; for
# Ctrl-C where the KeyboardInterrupt came from ("wait": the wait, the main call's timer not run; "call":
# inside the call; "before": before the main thread asked; "none"), whether it was sent before the call
# ahead's last stage ended (so before the hand-off) and after the main thread asked; and, in seconds from
# when the main thread asked, when the signal was sent, when the handler began and ended, when the main
# call's first stage ran, the thread behind's first stage and end of each call (with case["at"]: its calls
# are timed then), and when the call ahead's last stage ended.
HANDLER_TRIALS = """
import _thread, contextlib, json, random, signal, sys, threading, time, traceback
import numpy as np
from examples import chain as C, model as M
SEND_LEAD, JOIN_S, SLEEP_S, BEHIND_AFTER, RESULT_S = 0.001, 1.5, 0.4, 0.05, 0.02
case = json.loads(sys.argv[1])
lead = case.get("lead", SEND_LEAD)
model = M.build_model()
chain = C.Chain(model)
src = M.sources(model, 1, seed=41, below_every=0)
alone = chain(src)
want = [np.asarray(a).tobytes() for a in (alone.hp, alone.hc)]
draw = random.Random(11)
trial = {}


class Stage:
    # A stage of a timed call: notes when it ends (the call ahead's last one ends before its turn is given).
    def __init__(self, notes, key):
        self.notes, self.key = notes, key

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.notes[self.key] = time.perf_counter()


def send():
    how = case["signal"]
    if how == "kill":
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
    elif how == "main":
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
    elif how == "interrupt":
        _thread.interrupt_main(signal.SIGUSR1)
    else:  # Ctrl-C: SIGINT's own handler raises KeyboardInterrupt
        _thread.interrupt_main()
    trial["sent"] = time.perf_counter()


def python(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def handler(signum, frame):
    trial["handled"] = True
    trial["began"] = time.perf_counter()
    if case["handler"] == "python":
        python(case["python_s"])
    elif case["handler"] == "join":
        trial["stop"].set()
        t0 = time.perf_counter()
        trial["behind"].join(JOIN_S)
        trial["joined"], trial["join_s"] = not trial["behind"].is_alive(), time.perf_counter() - t0
    else:
        trial["slept"] = [time.perf_counter()]
        time.sleep(case.get("sleep_s", SLEEP_S))
        trial["slept"].append(time.perf_counter())
    trial["ended"] = time.perf_counter()


for signum in (signal.SIGALRM, signal.SIGUSR1):
    signal.signal(signum, handler)
# Ctrl-C's own handler, also where SIGINT came ignored (a job started in the background of a shell), where
# interrupt_main() would do nothing
signal.signal(signal.SIGINT, signal.default_int_handler)


def one(hold):
    inside, asked, stop, notes, behind_ends = threading.Event(), threading.Event(), threading.Event(), {}, []
    behind_firsts = []
    trial.clear()
    trial.update(stop=stop, handled=False)

    def ahead_stage(name):
        if not inside.is_set():
            inside.set()
            asked.wait(10)
        if name == (C.STAGES[-1].name if case.get("at") == "last" else C.STAGES[0].name):
            if case["signal"] in ("kill", "main", "interrupt", "ctrl-c"):
                time.sleep(hold - lead)
                send()
                if lead:  # (a sleep of 0 would let go of the interpreter's lock too)
                    time.sleep(lead)
            else:
                time.sleep(hold)
        return Stage(notes, "ahead_left")

    def ahead():
        chain(src, timer=ahead_stage)
        if case.get("beside") == "result":
            python(RESULT_S)

    def spin():
        while not stop.is_set():
            python(0.001)

    def main_stage(name):
        notes.setdefault("main_ran", time.perf_counter())
        return Stage(notes, "main_left")

    def behind_stage(name):
        if name == C.STAGES[0].name:
            behind_firsts.append(time.perf_counter())
        return contextlib.nullcontext()

    def loop():
        while not stop.is_set():
            chain(src, timer=behind_stage if case.get("at") else None)
            behind_ends.append(time.perf_counter())

    spinner = threading.Thread(target=spin) if case.get("beside") == "python" else None
    if spinner is not None:
        spinner.start()
    ahead = threading.Thread(target=ahead)
    behind = trial["behind"] = threading.Thread(target=loop)
    ahead.start()
    inside.wait(30)
    starter = soon = None
    if case["handler"]:
        starter = threading.Timer(BEHIND_AFTER, behind.start)
        starter.start()
    if case["signal"] == "ctrl-c soon":
        soon = threading.Timer(draw.uniform(0.0, 0.004), send)
        soon.start()
    asked.set()
    if case["signal"] == "alarm":
        signal.setitimer(signal.ITIMER_REAL, hold - lead)
    where, bits, returned = "none", False, False
    try:
        try:
            notes["asked"] = time.perf_counter()
            out = chain(src, timer=main_stage)
            returned = True
            bits = [np.asarray(a).tobytes() for a in (out.hp, out.hc)] == want
            if soon is not None:
                soon.join(30)
            time.sleep(0.02)  # a signal still pending is handled here
        except KeyboardInterrupt as e:
            frames = [f.f_code.co_name for f, _ in traceback.walk_tb(e.__traceback__)]
            if returned:
                where = "after"
            elif "main_ran" in notes or "_at" in frames:
                where = "call"
            elif frames[-1] == "run":
                where = "wait"
            else:
                where = "before"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set()
        for t in (soon, ahead, starter, spinner):
            if t is not None:
                t.join(30)
        if case["handler"]:
            behind.join(30)
    slept = trial.get("slept")
    sent = trial.get("sent")

    def since_asked(t):
        return None if t is None else t - notes["asked"]

    return {
        "hold": hold, "handled": trial["handled"], "joined": trial.get("joined"), "join_s": trial.get("join_s"),
        "ended_asleep": sum(slept[0] < t < slept[1] for t in behind_ends) if slept and len(slept) == 2 else 0,
        "bits": bits, "where": where,
        "before_handoff": sent is not None and sent < notes.get("ahead_left", float("inf")),
        "after_ask": sent is not None and sent > notes["asked"],
        **{key: since_asked(trial.get(key)) for key in ("sent", "began", "ended")},
        **{key: since_asked(notes.get(key)) for key in ("main_ran", "ahead_left")},
        "behind_firsts": [since_asked(t) for t in behind_firsts],
        "behind_ends": [since_asked(t) for t in behind_ends],
    }


hold = case.get("hold")
print(json.dumps([one(hold or draw.uniform(0.1, 0.3)) for _ in range(case["trials"])]))
"""
# name: threads calling in a loop, their batch, and the main thread's batch (None: it only waits)
CONTENDED = {
    **{f"{n} x B={B}": dict(threads=n, loop_B=B, main_B=None) for B in (1, 16) for n in (2, 4, 8)},
    **{f"1 x B={B} + main's B=1": dict(threads=1, loop_B=B, main_B=1, calls=150) for B in (1, 64)},
}
CONTENDED_SECONDS = (1.0, 3.0)  # the loops, with --quick and without
MAIN_SECONDS = (5.0, 15.0)  # at most, for the main thread's calls
CONTENDED_PROCESSES = (1, 3)
# The main thread calling beside threads that call in a loop, through CONTENDED_TIMES as well, each group
# for its own seconds (with --quick and without): under a periodic signal with a handler that only counts,
# under a signal at random times (the handler's lateness), and alternating with one thread (the hand-off).
SIGNALED = {
    f"4 x B=16 + main's B=16, SIGALRM every {every * 1e3:g} ms": dict(
        threads=4, loop_B=16, main_B=16, calls=10**9, every=every
    )
    for every in (0.0005, 0.001)
}
LATE = {"1 x B=1 + main's B=1, SIGALRM 2-20 ms apart": dict(threads=1, loop_B=1, main_B=1, calls=10**9,
                                                             random=[0.002, 0.02])}  # fmt: skip
HANDOFF = {
    "1 x sleep(0) + main's sleep(0)": dict(threads=1, loop_B=0, main_B=0, calls=10**9),
    "1 x B=1 + main's B=1": dict(threads=1, loop_B=1, main_B=1, calls=10**9),
}
GROUP_SECONDS = ((SIGNALED, (3.0, 8.0)), (LATE, (2.0, 5.0)), (HANDOFF, (1.0, 3.0)))
# A handler on the main thread while its call waits first in line (HANDLER_TRIALS), by the signal's way
SENDS = {
    "alarm": "SIGALRM at the main thread",
    "kill": "SIGUSR1 at the thread holding the turn",
    "interrupt": "interrupt_main(SIGUSR1)",
}
TRIALS = {
    **{f"join, {says}": dict(signal=how, handler="join") for how, says in SENDS.items()},
    **{f"sleep, {says}": dict(signal=how, handler="sleep") for how, says in SENDS.items()},
    "Ctrl-C, 1 ms before the call ahead leaves": dict(signal="ctrl-c", handler=None),
    "Ctrl-C, 0-4 ms after the main thread asks": dict(signal="ctrl-c soon", handler=None, hold=0.002, more=2),
}
TRIAL_COUNTS = (5, 20)  # trials per case and checkout ("more" times as many), with --quick and without
JOIN_GOAL_S = 1.0
HERE = "this checkout"
# The turns this one is judged against, by the commit of the checkout given with --against: calls per
# second, the uncontended turn and the hand-off (unchanged from the turn before handlers ran in the wait),
# and the worst call (within WORST_FACTOR of the turn before handlers were passed over).
RATE_REFERENCE, WORST_REFERENCE, WORST_FACTOR = "8515865", "e691776", 2.0
OVERTAKE_GOALS = {1: 2, 4: 4}  # loop threads: the most times a call may be overtaken
MAIN_SHARE_GOAL, COUNT_GOAL, RATE_GOAL, UNCONTENDED_SLACK = 1 / 3, 0.70, 0.90, 1.02
FAIR_GOAL, OVERTAKEN_GOAL = 0.8, 0.05  # under a signal: the main thread's share over fair, calls overtaken


def with_against(against):
    """This checkout and the --against ones: [(label, root)], the labels all different."""
    checkouts = [(HERE, harness.config.REPO), *against]
    labels = [label for label, _ in checkouts]
    if len(set(labels)) < len(labels):
        raise SystemExit(f"--against: labels must differ from each other and from {HERE!r}; got {labels}")
    return checkouts


def checkout_jobs(checkouts, code, cases):
    """interleaved's jobs of `code` for each case (its settings as JSON in argv[1]) on every checkout."""
    return [
        ((case, label), code, harness.child_env(root=root), root, json.dumps(how))
        for case, how in cases.items()
        for label, root in checkouts
    ]


def turns_run(quick, against=()):
    """The uncontended calls (TURNS_TIMES, each setting), the contended cases (CONTENDED_TIMES, default
    settings) and the handlers' trials (HANDLER_TRIALS), each in fresh processes of every checkout in turn:
    {"checkouts": [(label, root)], "uncontended": interleaved's runs by (label, setting), "contended" (the
    CONTENDED cases) and "signaled" (SIGNALED, LATE and HANDOFF) by (case, label), "trials" by (case,
    label)}."""
    checkouts = with_against(against)
    code = TURNS_TIMES.format(repeats=100 if quick else 400)
    uncontended = interleaved([j for label, root in checkouts for j in settings(code, label, root)],
                              2 if quick else TURNS_PROCESSES)  # fmt: skip

    def jobs(code, cases):
        return checkout_jobs(checkouts, code, cases)

    budget = dict(seconds=CONTENDED_SECONDS[not quick], main_seconds=MAIN_SECONDS[not quick])
    contended = interleaved(jobs(CONTENDED_TIMES, {case: how | budget for case, how in CONTENDED.items()}),
                            CONTENDED_PROCESSES[not quick])  # fmt: skip
    signaled = {case: how | dict(main_seconds=seconds[not quick]) for cases, seconds in GROUP_SECONDS
                for case, how in cases.items()}  # fmt: skip
    signaled = interleaved(jobs(CONTENDED_TIMES, signaled), CONTENDED_PROCESSES[not quick])
    n = TRIAL_COUNTS[not quick]
    trials = interleaved(jobs(HANDLER_TRIALS, {case: how | dict(trials=n * how.get("more", 1))
                                               for case, how in TRIALS.items()}), 1)  # fmt: skip
    return {"checkouts": checkouts, "uncontended": uncontended, "contended": contended, "signaled": signaled,
            "trials": trials}  # fmt: skip


def overtaken(start, end):
    """How many times each call was overtaken: by the calls that started after it and ended before it (all of
    other threads, as a thread's own calls follow one another).  A sweep from the latest start back counts
    the ends seen so far that lie before the call's own, in a Fenwick tree over the ends' ranks:
    O(n log n)."""
    n = len(start)
    rank = np.empty(n, np.int64)
    rank[np.argsort(end, kind="stable")] = np.arange(1, n + 1)
    tree, counts = [0] * (n + 1), np.zeros(n, np.int64)
    for i in np.argsort(start, kind="stable")[::-1].tolist():
        r = c = int(rank[i])
        c -= 1
        while c > 0:
            counts[i] += tree[c]
            c &= c - 1
        while r <= n:
            tree[r] += 1
            r += r & -r
    return counts


def contention(result):
    """The figures of a contended process: calls made at once ("calls", the main thread's "main_calls"),
    their rate ("per_second", over the span from the first start to the last end), the most times one was
    overtaken and the number overtaken more than twice, each thread's count while all were calling (the
    smallest over the largest, "count_ratio", and the main thread's share of all, "main_share"), and the
    slowest call over the median of its batch alone ("worst"), the slowest call's and the main thread's
    slowest call's ms ("worst_ms", "main_worst_ms"), the calls' medians alone summed over the span
    ("busy": 1 when the calls follow one another as fast as alone, whatever their batches), the fraction
    of the main thread's calls overtaken at least once ("main_overtaken"), the signals handled and the
    random signals' lateness, its largest and 99th percentile in ms ("late_max_ms", "late_p99_ms")."""
    thread, B, start, end = np.array(result["calls"], np.int64).reshape(-1, 4).T
    alone = {int(b): t for b, t in result["alone"].items()}
    over, took = overtaken(start, end), end - start
    alone_each = np.array([alone[b] for b in B.tolist()])
    span = end.max() - start.min()
    ids = np.unique(thread)
    first, last = max(start[thread == k].min() for k in ids), min(end[thread == k].max() for k in ids)
    counts = {int(k): np.count_nonzero((thread == k) & (start >= first) & (start <= last)) for k in ids}
    return {
        "calls": len(start),
        "main_calls": int(np.count_nonzero(thread == 0)),
        "per_second": len(start) / (span * 1e-9),
        "busy": float(alone_each.sum() / span),
        "most_overtaken": int(over.max()),
        "over_two": int(np.count_nonzero(over > 2)),
        "count_ratio": min(counts.values()) / max(counts.values()),
        "main_share": counts.get(0, 0) / sum(counts.values()),
        "worst": float((took / alone_each).max()),
        "worst_ms": float(took.max() * 1e-6),
        "main_worst_ms": float(took[thread == 0].max(initial=0) * 1e-6),
        "main_overtaken": float(np.mean(over[thread == 0] > 0)) if np.any(thread == 0) else 0.0,
        "signals": result.get("signals", 0),
        "late_max_ms": float(np.max(late) * 1e3) if (late := result.get("lateness")) else float("nan"),
        "late_p99_ms": float(np.percentile(late, 99) * 1e3) if late else float("nan"),
    }


def reference(checkouts, commit):
    """The label of the --against checkout of `commit`: the one labelled with it, else the one at it."""
    for label, _ in checkouts[1:]:
        if label.startswith(commit):
            return label
    for label, root in checkouts[1:]:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "HEAD"], capture_output=True, text=True)
        if head.returncode == 0 and head.stdout.startswith(commit):
            return label
    return None


def turns_report(results):
    checkouts, runs = results["checkouts"], results["uncontended"]
    labels = [label for label, _ in checkouts]
    per_setting = len(runs[HERE, "default"])
    print(
        f"A call's turn: sampler-sized calls through the Chain against the same steps on the same evaluators "
        f"without the turn (the floor), alternately, medians of each fresh process ({per_setting} per "
        f"setting{' and checkout' if len(labels) > 1 else ''}); other work kept {runs['foreign_cores']:.2f} "
        "cores busy."
    )
    print()
    rows = [(label, name, case) for label in labels for name in ("1 thread", "default") for case in runs[HERE, name][0]]

    def median(r, way):
        return np.median([p[r[2]][way] for p in runs[r[0], r[1]]])

    print(
        rows_table(
            checkout_column(checkouts, 0) + [
                Column("process", lambda r, _: r[1], right=False),
                Column("call", lambda r, _: r[2], right=False),
                Column("floor (us)", lambda r, _: f"{median(r, 'floor') * 1e6:.1f}"),
                Column("with the turn (us)", lambda r, _: f"{median(r, 'turn') * 1e6:.1f}"),
                Column(
                    "turn / floor",
                    lambda r, _: " ".join(f"{p[r[2]]['turn'] / p[r[2]]['floor']:.3f}" for p in runs[r[0], r[1]]),
                ),
            ],
            rows,
        )
    )  # fmt: skip
    contended_report(results)
    signaled_report(results)
    trials_report(results)


def checkout_column(checkouts, index):
    """The checkout's label, r[index] of a row, as a column when --against gave others."""
    return [Column("checkout", lambda r, _: r[index], right=False)] if len(checkouts) > 1 else []


def contended_report(results):
    checkouts, runs = results["checkouts"], results["contended"]
    figures = figures_of(runs)
    n = len(next(iter(figures.values())))
    print()
    print(
        f"Contended calls on one shared Chain, default settings, each case in {n} fresh process(es)"
        + (" per checkout, the checkouts in turn" if len(checkouts) > 1 else "")
        + ": threads calling in a loop from one start (B=1 in reach, B=16) for "
        f"{CONTENDED_SECONDS[1]:.0f} s ({CONTENDED_SECONDS[0]:.0f} s with --quick), or one thread in a loop "
        "while the main thread makes up to 150 calls of B=1 (at most "
        f"{MAIN_SECONDS[1]:.0f} s; {MAIN_SECONDS[0]:.0f} s with --quick).  A call is overtaken by another "
        "thread's call that started after it and ended before it; counts per thread while all were calling; "
        "the worst call over the median of the same call alone in the same process; busy: the calls' medians "
        "alone summed over the span of the calls.  One figure per process; "
        f"other work kept {runs['foreign_cores']:.2f} cores busy over the whole run."
    )
    print()

    def each(fmt, key):
        return lambda r, _: " ".join(fmt.format(f[key]) for f in figures[r])

    def main_only(fmt, key):  # a figure of the main thread's calls, in the cases where it calls
        return lambda r, _: each(fmt, key)(r, _) if CONTENDED[r[0]]["main_B"] else "-"

    print(
        rows_table(
            [
                Column("case", lambda r, _: r[0], right=False),
                *checkout_column(checkouts, 1),
                Column("calls", each("{}", "calls")),
                Column("main's calls", main_only("{}", "main_calls")),
                Column("calls/s", each("{:.0f}", "per_second")),
                Column("busy", each("{:.2f}", "busy")),
                Column("most overtaken", each("{}", "most_overtaken")),
                Column("calls overtaken > 2", each("{}", "over_two")),
                Column("count min/max", each("{:.2f}", "count_ratio")),
                Column("main's share", main_only("{:.2f}", "main_share")),
                Column("worst / alone", each("{:.1f}x", "worst")),
                Column("worst call (ms)", each("{:.0f}", "worst_ms")),
                Column("main's worst call (ms)", main_only("{:.0f}", "main_worst_ms")),
                Column("other work (cores)", lambda r, _: " ".join(f"{c:.2f}" for c in runs["foreign"][r])),
            ],
            list(figures),
        )
    )  # fmt: skip
    print()
    print(goals_table(turn_goals(checkouts, results["uncontended"], figures)))


def figures_of(runs):
    """contention's figures of each process of interleaved's runs, by (case, label)."""
    return {key: [contention(r) for r in rs] for key, rs in runs.items() if key not in ("foreign", "foreign_cores")}


def turn_goals(checkouts, uncontended, figures):
    """The goals of a turn that serves its waiters in order, judged on this checkout: its own figures, and
    comparisons with the --against checkouts of RATE_REFERENCE and WORST_REFERENCE in the same run."""
    goals = []

    def ours(case, key, pick):
        return pick([f[key] for f in figures[case, HERE]])

    for case, how in CONTENDED.items():
        most = OVERTAKE_GOALS.get(how["threads"])
        if most is not None:
            worst = ours(case, "most_overtaken", max)
            goals.append((f"{case}: no call overtaken more than {most} times", f"{worst}", worst <= most))
        if how["main_B"]:
            low = ours(case, "main_share", min)
            goals.append((f"{case}: the main thread gets at least 1/3 of the calls", f"{low:.2f}",
                          low >= MAIN_SHARE_GOAL))  # fmt: skip
        elif how["threads"] == 4:
            low = ours(case, "count_ratio", min)
            goals.append((f"{case}: every thread's count at least {COUNT_GOAL:.0%} of the largest", f"{low:.0%}",
                          low >= COUNT_GOAL))  # fmt: skip
    worst_ref, rate_ref = reference(checkouts, WORST_REFERENCE), reference(checkouts, RATE_REFERENCE)
    for commit, label in ((WORST_REFERENCE, worst_ref), (RATE_REFERENCE, rate_ref)):
        if label is None:
            goals.append((f"comparisons with {commit}: no --against checkout of it", "-", False))
    for case in CONTENDED:
        if worst_ref is not None:
            a, b = ours(case, "worst", max), max(f["worst"] for f in figures[case, worst_ref])
            goals.append((f"{case}: worst call / alone within {WORST_FACTOR:g}x {worst_ref}'s",
                          f"{a:.1f}x vs {b:.1f}x", a <= WORST_FACTOR * b))  # fmt: skip
        if rate_ref is not None:
            # Calls of two batches: how they alternate sets the calls per second, so the work done counts.
            key, what = (
                ("busy", "work/s (calls weighted by their time alone)")
                if CONTENDED[case]["main_B"]
                else ("per_second", "calls/s")
            )
            goals.append(rate_goal(case, what, figures, key, rate_ref))
    if rate_ref is not None:
        for name in ("1 thread", "default"):
            for call in uncontended[HERE, name][0]:
                a, b = (np.median([p[call]["turn"] / p[call]["floor"] for p in uncontended[label, name]])
                        for label in (HERE, rate_ref))  # fmt: skip
                goals.append((f"uncontended, {name}, {call}: turn / floor at most {rate_ref}'s (+2%)",
                              f"{a:.3f} vs {b:.3f}", a <= b * UNCONTENDED_SLACK))  # fmt: skip
    return goals


def rate_goal(case, what, figures, key, rate_ref):
    """The goal of `key` (calls or work per second) at least RATE_GOAL of the checkout rate_ref's: the median
    over the rounds of the ratio, as each round's processes of a case ran one after the other, under much
    the same other work."""
    ratios = [a[key] / b[key] for a, b in zip(figures[case, HERE], figures[case, rate_ref], strict=True)]
    ratio = float(np.median(ratios))
    return (f"{case}: {what} at least {RATE_GOAL:.0%} of {rate_ref}'s (median of the rounds)",
            f"{ratio:.0%} ({min(ratios):.0%}-{max(ratios):.0%})", ratio >= RATE_GOAL)  # fmt: skip


def signaled_report(results):
    checkouts, runs = results["checkouts"], results["signaled"]
    figures = figures_of(runs)
    rounds = len(next(iter(figures.values())))
    (signaled_s, late_s, handoff_s) = (seconds for _, seconds in GROUP_SECONDS)

    def each(fmt, key):
        return lambda r, _: " ".join(fmt.format(f[key]) for f in figures[r])

    def share(f, case):
        return f["main_share"] * (SIGNALED[case]["threads"] + 1)

    other = Column("other work (cores)", lambda r, _: " ".join(f"{c:.2f}" for c in runs["foreign"][r]))
    print()
    print(
        f"The main thread calling under a signal, one shared Chain, default settings, each case in {rounds} fresh "
        f"process(es){' per checkout, the checkouts in turn' if len(checkouts) > 1 else ''}: the main thread "
        f"loops B=16 calls beside 4 threads looping B=16 calls for {signaled_s[1]:g} s ({signaled_s[0]:g} s "
        "with --quick), SIGALRM every 0.5 or 1 ms (setitimer) with a handler that only counts.  The main "
        "thread's share of the calls while all were calling over fair (1/5), its calls overtaken by a call that "
        "asked after it (another thread's call that started after it and ended before it), its worst call.  One "
        f"figure per process; other work kept {runs['foreign_cores']:.2f} cores busy over the whole run."
    )
    print()
    cases = [key for key in figures if key[0] in SIGNALED]
    print(
        rows_table(
            [
                Column("case", lambda r, _: r[0], right=False),
                *checkout_column(checkouts, 1),
                Column("main's calls", each("{}", "main_calls")),
                Column("signals", each("{}", "signals")),
                Column("main's share / fair", lambda r, _: " ".join(f"{share(f, r[0]):.2f}" for f in figures[r])),
                Column("main's calls overtaken", each("{:.0%}", "main_overtaken")),
                Column("most overtaken", each("{}", "most_overtaken")),
                Column("main's worst call (ms)", each("{:.0f}", "main_worst_ms")),
                other,
            ],
            cases,
        )
    )  # fmt: skip
    print()
    print(
        f"A handler's lateness: the main thread loops B=1 calls beside one thread looping B=1 calls for "
        f"{late_s[1]:g} s ({late_s[0]:g} s with --quick), SIGALRM once at a time, 2-20 ms apart at random "
        "(setitimer, armed again by the handler); lateness: the handler's start after the signal was due.  "
        "The hand-off: the main thread and one thread alternating calls of time.sleep(0) alone in the turn "
        "(Turn.run; it lets go of the interpreter's lock, so the other thread asks meanwhile) or B=1 calls for "
        f"{handoff_s[1]:g} s "
        f"({handoff_s[0]:g} s), every other turn handed to the main thread's wait: calls per second."
    )
    print()
    print(
        rows_table(
            [
                Column("case", lambda r, _: r[0], right=False),
                *checkout_column(checkouts, 1),
                Column("calls", each("{}", "calls")),
                Column("calls/s", each("{:.0f}", "per_second")),
                Column("signals", lambda r, _: each("{}", "signals")(r, _) if r[0] in LATE else "-"),
                Column("lateness max (ms)", lambda r, _: each("{:.2f}", "late_max_ms")(r, _) if r[0] in LATE else "-"),
                Column("lateness p99 (ms)", lambda r, _: each("{:.2f}", "late_p99_ms")(r, _) if r[0] in LATE else "-"),
                other,
            ],
            [key for key in figures if key[0] not in SIGNALED],
        )
    )  # fmt: skip
    print()
    goals = []
    worst_ref, rate_ref = reference(checkouts, WORST_REFERENCE), reference(checkouts, RATE_REFERENCE)
    for case in SIGNALED:
        ours = figures[case, HERE]
        low = min(share(f, case) for f in ours)
        goals.append((f"{case}: the main thread's share at least {FAIR_GOAL:g} of fair", f"{low:.2f}",
                      low >= FAIR_GOAL))  # fmt: skip
        most = max(f["main_overtaken"] for f in ours)
        goals.append((f"{case}: at most {OVERTAKEN_GOAL:.0%} of the main thread's calls overtaken", f"{most:.1%}",
                      most <= OVERTAKEN_GOAL))  # fmt: skip
        if worst_ref is None:
            goals.append((f"{case}: the main thread's worst call against {WORST_REFERENCE}: no --against "
                          "checkout of it", "-", False))  # fmt: skip
        else:
            a, b = (max(f["main_worst_ms"] for f in figures[case, label]) for label in (HERE, worst_ref))
            goals.append((f"{case}: the main thread's worst call within {WORST_FACTOR:g}x {worst_ref}'s",
                          f"{a:.0f} vs {b:.0f} ms", a <= WORST_FACTOR * b))  # fmt: skip
    for case in HANDOFF:
        if rate_ref is None:
            goals.append((f"{case}: calls/s against {RATE_REFERENCE}: no --against checkout of it", "-", False))
        else:
            goals.append(rate_goal(case, "calls/s", figures, "per_second", rate_ref))
    print(goals_table(goals))


def trial_counts(case, records):
    """(trials that met the case's goal, the trials it judges, what else they show) of HANDLER_TRIALS's
    records of one process."""
    how = TRIALS[case]
    if how["handler"] == "join":
        met = sum(bool(r["joined"]) and r["join_s"] < JOIN_GOAL_S for r in records)
        joins = [r["join_s"] for r in records if r["join_s"] is not None]
        more = (f"join {np.median(joins) * 1e3:.0f} ms median, {max(joins) * 1e3:.0f} max; " if joins else "") + (
            f"main's bits {sum(r['bits'] for r in records)}/{len(records)}"
        )
        return met, len(records), more
    if how["handler"] == "sleep":
        ended = [r["ended_asleep"] for r in records]
        bits = sum(r["bits"] for r in records)
        more = f"calls ended asleep {np.median(ended):.0f} median; main's bits {bits}/{len(records)}"
        return sum(e > 0 for e in ended), len(records), more
    judged = [r for r in records if r["before_handoff"] and r["after_ask"] and r["where"] != "before"]
    wheres = {w: sum(r["where"] == w for r in records) for w in ("wait", "call", "after", "before", "none")}
    more = "all trials: " + ", ".join(f"{w} {n}" for w, n in wheres.items() if n)
    return sum(r["where"] == "wait" for r in judged), len(judged), more


def trials_report(results):
    checkouts, runs = results["checkouts"], results["trials"]
    keys = [key for key in runs if key not in ("foreign", "foreign_cores")]
    counts = {key: trial_counts(key[0], runs[key][0]) for key in keys}
    print()
    print(
        "A handler on the main thread while its call waits first in line, a fresh process per case"
        + (" and checkout, the checkouts in turn" if len(checkouts) > 1 else "")
        + f", {TRIAL_COUNTS[1]} trials ({TRIAL_COUNTS[0]} with --quick; twice as many for Ctrl-C 0-4 ms after "
        "the main thread asks): a B=1 call ahead holds the turn 0.1-0.3 s (its first stage sleeps), a thread "
        "calling in a loop comes behind the main thread, and the signal comes 1 ms before the call ahead's "
        "first stage ends: SIGALRM at the main thread (setitimer), SIGUSR1 at the thread holding the turn "
        "(pthread_kill), or interrupt_main(SIGUSR1).  join: the handler stops the thread behind and joins it; "
        f"counted, the joins that returned within {JOIN_GOAL_S:g} s with its call ended.  sleep: the handler "
        "sleeps 0.4 s; counted, the trials where the thread behind ended a call meanwhile.  Ctrl-C: "
        "interrupt_main() with SIGINT's own handler, 1 ms before the call ahead leaves, or 0-4 ms after the main "
        "thread asks while the call ahead holds the turn 2 ms more; counted, among the trials whose interrupt "
        "came after the main thread asked and before the call ahead's last stage ended (so before the "
        "hand-off), those whose KeyboardInterrupt came from the wait, the main call's first stage not run "
        "(wait; call: inside the call; after: once the call returned).  Other work kept "
        f"{runs['foreign_cores']:.2f} cores busy over the whole run."
    )
    print()
    print(
        rows_table(
            [
                Column("case", lambda r, _: r[0], right=False),
                *checkout_column(checkouts, 1),
                Column("counted", lambda r, _: "{} of {}".format(*counts[r][:2])),
                Column("details", lambda r, _: counts[r][2], right=False),
                Column("other work (cores)", lambda r, _: " ".join(f"{c:.2f}" for c in runs["foreign"][r])),
            ],
            keys,
        )
    )
    print()
    goals = []
    for case in TRIALS:
        met, of, _ = counts[case, HERE]
        goals.append((f"{case}: every trial counted", f"{met} of {of}", met == of and of > 0))
    print(goals_table(goals))


# What a handler on the main thread costs its own wait and the threads behind (HANDLER_TRIALS): the call ahead
# holds the turn before its last stage, and SIGUSR1 comes at the main thread as that hold ends: the call ahead
# then runs its last stage and leaves, handing the turn to the main thread's wait as it takes the
# interpreter's lock to run the handler, and the turn is kept for the wait while the handler runs.
# A handler that sleeps 0.2 ms (it lets go of the interpreter's lock and needs it back) quiet, beside a thread
# that runs Python, and while the call ahead's thread runs Python on its result; a handler that runs 20 ms of
# Python and one that sleeps 20 ms.
GRACE_S = 0.002
HANDLER_COSTS = {
    **{
        f"sleeps 0.2 ms, {beside_says}": dict(handler="sleep", sleep_s=0.0002, beside=beside)
        for beside, beside_says in (
            (None, "quiet"),
            ("python", "beside a thread that runs Python"),
            ("result", "the call ahead's thread then runs 20 ms of Python"),
        )
    },
    "runs 20 ms of Python": dict(handler="python", python_s=0.02, beside=None),
    "sleeps 20 ms": dict(handler="sleep", sleep_s=0.02, beside=None),
}


def handlers_run(quick, against=()):
    """HANDLER_COSTS's trials in a fresh process per case and checkout, the checkouts in turn: {"checkouts":
    [(label, root)], "trials": interleaved's runs by (case, label)}."""
    checkouts = with_against(against)
    n = TRIAL_COUNTS[not quick]
    cases = {case: how | dict(signal="main", at="last", lead=0.0, trials=n) for case, how in HANDLER_COSTS.items()}
    return {"checkouts": checkouts, "trials": interleaved(checkout_jobs(checkouts, HANDLER_TRIALS, cases), 1)}


def handler_costs(records):
    """The figures of one process's trials: the handler's start after the signal was sent, its time (began to
    returned), the trials whose wait was
    passed over (a call of the thread behind ran its first stage before the main call's), the calls of the
    thread behind that ran first, and, where the wait was passed over, how long after the turn could go on
    (the grace's end, or the call ahead's leave if later) the thread behind's first stage ran and how long its
    first call took from there, beside its later calls; in ms."""
    took = [(r["ended"] - r["began"]) * 1e3 for r in records]
    late = [(r["began"] - r["sent"]) * 1e3 for r in records]
    over = [r for r in records if r["behind_firsts"] and r["behind_firsts"][0] < r["main_ran"]]
    ahead_of_main = [sum(t < r["main_ran"] for t in r["behind_firsts"]) for r in over]
    held = [(r["behind_firsts"][0] - max(r["began"] + GRACE_S, r["ahead_left"])) * 1e3 for r in over]
    first_call = [(r["behind_ends"][0] - r["behind_firsts"][0]) * 1e3 for r in over]
    later_calls = [(b - a) * 1e3 for r in records for a, b in zip(r["behind_firsts"][1:], r["behind_ends"][1:])]
    return {"took": took, "late": late, "over": len(over), "of": len(records), "ahead_of_main": ahead_of_main,
            "held": held, "first_call": first_call, "later_calls": later_calls}  # fmt: skip


def spread(values, fmt="{:.2f}"):
    """min-max (median) of values, or - for none."""
    if not values:
        return "-"
    lo, mid, hi = (fmt.format(v) for v in (min(values), float(np.median(values)), max(values)))
    return f"{lo}-{hi} ({mid})"


def handlers_report(results):
    checkouts, runs = results["checkouts"], results["trials"]
    keys = [key for key in runs if key not in ("foreign", "foreign_cores")]
    figures = {key: handler_costs(runs[key][0]) for key in keys}
    print(
        "What a handler on the main thread costs its own wait and the threads behind, one shared Chain, B=1, "
        "default settings, a fresh process per case"
        + (" and checkout, the checkouts in turn" if len(checkouts) > 1 else "")
        + f", {TRIAL_COUNTS[1]} trials ({TRIAL_COUNTS[0]} with --quick): a call ahead holds the turn 0.1-0.3 s "
        "before its last stage, the main thread's call waits first in line, a thread calling in a loop comes "
        "behind it, and SIGUSR1 comes at the main thread as the hold ends: the call ahead then runs its last stage "
        "and leaves, handing the turn to the main thread's wait as it takes the interpreter's lock to run the "
        "handler, and the turn is kept for the wait while the handler runs.  began after the signal: the "
        "handler's first line after the signal was sent, ms; handler: from its first line to its last, ms, min-max "
        "(median); passed over: trials where a call of the thread behind ran before the main thread's "
        "(its calls ahead of the main one); held: where passed over, the thread behind's first stage after "
        f"the turn could go on to it (the grace's end, {GRACE_S * 1e3:g} ms after the handler began, or the "
        "call ahead's leave if later), ms, and its first call from that stage to its end, beside its later "
        f"calls, ms.  The switch interval: {sys.getswitchinterval() * 1e3:g} ms.  Other "
        f"work kept {runs['foreign_cores']:.2f} cores busy over the whole run."
    )
    print()
    print(
        rows_table(
            [
                Column("handler", lambda r, _: r[0], right=False),
                *checkout_column(checkouts, 1),
                Column("began after the signal (ms)", lambda r, _: spread(figures[r]["late"])),
                Column("handler (ms)", lambda r, _: spread(figures[r]["took"])),
                Column("passed over", lambda r, _: "{over} of {of}".format(**figures[r])),
                Column("calls ahead of main", lambda r, _: spread(figures[r]["ahead_of_main"], "{:g}")),
                Column("held (ms)", lambda r, _: spread(figures[r]["held"])),
                Column("behind's first call (ms)", lambda r, _: spread(figures[r]["first_call"])),
                Column("its later calls (ms)", lambda r, _: spread(figures[r]["later_calls"])),
                Column("other work (cores)", lambda r, _: " ".join(f"{c:.2f}" for c in runs["foreign"][r])),
            ],
            keys,
        )
    )


PARTS = {
    "chain": chain_part,
    "quiet": harness.ProcessPart(quiet_run, quiet_report),
    "busy": harness.ProcessPart(busy_run, busy_report),
    "pool": harness.ProcessPart(pool_run, pool_report),
    "memory": harness.ProcessPart(memory_run, memory_report),
    "percore": harness.ProcessPart(percore_run, percore_report),
    "stages": harness.ProcessPart(stages_run, stages_report),
    "grad": harness.ProcessPart(grad_run, grad_report),
    "kernels": harness.ProcessPart(kernels_run, kernels_report),
    "small": harness.ProcessPart(small_run, small_report),
    "tuning": harness.ProcessPart(tuning_run, tuning_report),
    "samples": harness.ProcessPart(samples_run, samples_report),
    "sampler": harness.ProcessPart(sampler_run, sampler_report),
    "import": harness.ProcessPart(import_run, import_report),
    "turns": harness.ProcessPart(turns_run, turns_report, against=True),
    "handlers": harness.ProcessPart(handlers_run, handlers_report, against=True),
}

if __name__ == "__main__":
    harness.main(__doc__, PARTS, report)
