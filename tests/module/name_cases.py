"""One small valid call per public name: the table that the module-wide tests run.

One row per base name gives a small valid call and a check of the shapes and dtypes of its
result; the `_serial` twins, the `_device` twin and the `_host` twins run the row of their base
name.
"""

import functools

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.hybrid_packs import batch_args, make_ragged, make_row
from tests.gpr import map_cases, theta_cases
from tests.gpr.oracle_gpr_contraction import Block, Group, Model, build
from tests.helpers import COMPLEX, cnormal, exact
from tests.pn import oracle_build_extension_pack as pn_oracle
from tests.surface import ALIASES, SCATTER

RNG_SEED = 23


def rng():
    return np.random.default_rng(RNG_SEED)


def array(x, dtype, shape):
    assert isinstance(x, np.ndarray), type(x)
    assert x.dtype == dtype and x.shape == shape, (x.dtype, x.shape)
    assert x.flags.c_contiguous


def returns(*specs):
    """check(result): a tuple of arrays (dtype, shape) and Python types, in order."""

    def check(result):
        assert type(result) is tuple and len(result) == len(specs)
        for got, spec in zip(result, specs):
            if isinstance(spec, tuple):
                array(got, *spec)
            else:
                assert type(got) is spec, (type(got), spec)

    return check


def one(dtype, shape):
    return lambda result: array(result, dtype, shape)


F64, F32, C128, C64 = np.float64, np.float32, np.complex128, np.complex64
B, P, N = 2, 3, 7
THETAS = np.array([[2.0, 0.3, -0.2], [1.3, -0.1, 0.4]])


# ---- inputs of the larger rows ----


def evaluator_call(cls, real, cplx):
    ev = cls(np.array([0.0, 1.0, 2.0], real), np.array([0, 1, -2], np.int32), 1.0)
    ev.set_coefficients(cnormal(rng(), (B, P, 2, 4), cplx))
    ev.set_rewind_rates(rng().uniform(-0.5, 0.5, (B, P)).astype(real))
    return ev.evaluate(np.linspace(0.0, 2.0, N).astype(real))


def assemble_args(real, cplx, i0=4):
    t_geo = np.tile(np.linspace(-1.0, 1.0, N), (B, 1)).astype(real)
    return (
        cnormal(rng(), (B, P, N), cplx),
        np.array([0, 2], np.int32),
        cnormal(rng(), (B, 1, N - i0), cplx),
        np.array([0, 0], np.int32),
        i0,
        t_geo,
        np.full(B, -2.0, real),
        np.full(B, -2.0, real),
        np.full(B, 2.0, real),
        0.9,
        0.2,
        0.6,
        cnormal(rng(), (B, 2), cplx),
        cnormal(rng(), (B, 2), cplx),
    )


def hybrid_pack():
    row = make_row(rng(), 5, 2)
    keys = ("t_knots", "phi_coefs", "phi_knots", "mode_coefs")
    return (*[row[k] for k in keys], np.array([2, -1], np.int32), 1.0)


def hybrid_call(f):
    return f(*hybrid_pack(), np.linspace(-3.0, 1.0, N))


def hybrid_batch_call(f):
    pack, t = make_ragged(rng(), [3, 4], 2, N)
    return f(*batch_args(pack), np.array([2, -1], np.int32), 1.0, t)


PACK_ARRAYS = ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")
PACK_OPTIONS = dict(n_per_orbit=64, n_x=400)
FIT = pn_oracle.pn_fit(2.0, 0.3, -0.2, E=4, O=8, orbits=4.0, modes=pn_oracle.MODES[:2])
F_LOW = pn_oracle.f_low_for_orbits(2, 2.0, 0.3, -0.2)


def pack_call(f):
    return f(*[FIT[k] for k in PACK_ARRAYS], 2.0, 0.3, -0.2, F_LOW, **PACK_OPTIONS)


def check_pack(pack):
    assert type(pack) is dict and list(pack) == ["t_knots", "phi_knots", "phi_c", "mode_c", "report"]
    n = pack["t_knots"].shape[0]
    array(pack["t_knots"], F64, (n,))
    array(pack["phi_knots"], F64, (n,))
    array(pack["phi_c"], F64, (4, n - 1))
    array(pack["mode_c"], C128, (2, 4, n - 1))
    assert type(pack["report"]) is dict


def pack_batch_call(f):
    stacked = {k: FIT[k][None] for k in ("tau_coefs", "J_coefs", "mode_coefs")}
    arrays = {**FIT, **stacked}
    return f(*[arrays[k] for k in PACK_ARRAYS], THETAS[:1], np.array([F_LOW]), **PACK_OPTIONS)


def check_pack_batch(pack):
    keys = ["offsets", "coffsets", "t_knots", "phi_knots", "phi_c", "mode_c", "engaged", "report"]
    assert type(pack) is dict and list(pack) == keys
    n = int(pack["offsets"][1])
    array(pack["offsets"], np.int64, (2,))
    array(pack["coffsets"], np.int64, (2,))
    array(pack["t_knots"], F64, (n,))
    array(pack["phi_knots"], F64, (n,))
    array(pack["phi_c"], F64, (4, n - 1))
    array(pack["mode_c"], C128, (2, 4, n - 1))
    array(pack["engaged"], np.bool_, (1,))
    assert type(pack["report"]) is dict


def dc_grid_args():
    r = rng()
    return dict(
        vals=cnormal(rng(), (B, 8, N)),
        v=np.sort(r.uniform(0.05, 0.4, (B, N)), axis=1),
        dv=r.normal(size=(B, 3, N)),
        thetas=THETAS,
        dIdx=np.array([0, 4], np.int32),
        rIdx=np.array([-1, 0], np.int32),
        pnIdx=np.array([0, 7], np.int32),
        emm=np.array([2, 1], np.int32),
        W=r.uniform(0, 1, (B, 2)),
        dW=r.normal(size=(B, 3, 2)),
    )


def blend_project_args():
    r = rng()
    E, C, K = 2, 2, 4
    breaks = np.array([0.5, 1.5, 2.5])
    return (
        breaks,
        cnormal(rng(), (B, 7, E, 3)) * 1e-2 + 0.05,
        np.linspace(0.6, 2.4, N),
        0,
        1,
        np.array([2, 3, 4, 5], np.int32),
        np.array([-1, 6, 3, 0], np.int32),
        np.array([0, 1, 3, 7], np.int32),
        np.array([2, 1, 0, 5], np.int32),
        THETAS,
        r.uniform(0.5, 2, (B, K)),
        r.uniform(0.5, 2, (B, K)),
        r.uniform(0.5, 2, K),
        r.integers(0, N - 1, E * C).astype(np.int64),
        r.uniform(0, 1, E * C),
        r.normal(size=(2, C)),
    )


def gpr_call(cls):
    r = rng()
    model = Model(P=P, E=2, O=3, degree=2, bounds=np.array([[-1.0, 2.0], [-1.0, 1.0], [-1.0, 1.0]]))
    group = Group(0, 0, [0, 2], r.uniform(-1, 1, (3, 3)), cnormal(rng(), (2, 12)), r.integers(0, 3, (2, 3)))
    group.blocks.append(Block((1.0, 0.8, 1.2), [1], cnormal(rng(), (3, 6))))
    model.groups = [group]
    return build(model, cls).evaluate_batch(THETAS)


def fmin_args():
    C_x = np.full((B, 2, 3), 1e-3)
    C_x[:, :, 0] = [0.05, 0.07]
    V = np.zeros((4, 3))
    V[:, 0] = 1.0
    return (cnormal(rng(), (B, 2, 3)).real, C_x, np.array([0, 0, 1, 1], np.int32), V, np.array([0.01, 0.02]))


def extras_args():
    r = rng()
    return (
        np.linspace(-0.5, 0.9, 5),
        r.uniform(0.2, 0.6, (P, 5)),
        np.array([1, 0, 1], np.int32),
        r.normal(size=(2, 2, 2, 5)),
        r.normal(size=(2, 2, 2, 5)),
        np.array([2, 1], np.int32),
        np.array([0.3, 0.7]),
        np.array([0.95, 0.9]),
        -1.0,
    )


def segment_args():
    r = rng()
    return dict(
        ring_breaks=np.array([-1.0, 0.5, 2.0]),
        ring_coefficients=cnormal(rng(), (B, P, 2, 3)),
        ring_coefficient_gradients=cnormal(rng(), (B, 3, P, 2, 3)),
        plunge_breaks=np.array([-2.0, 0.0, 1.5]),
        plunge_coefficients=cnormal(rng(), (B, P, 2, 3)),
        plunge_coefficient_gradients=cnormal(rng(), (B, 3, P, 2, 3)),
        rewind_rate=r.normal(size=(B, P)),
        rewind_rate_gradient=r.normal(size=(B, 3, P)),
        mixing_blocks=np.array([[0, 2], [1, -1]], np.int32),
        mixing_matrices=cnormal(rng(), (B, 2, 2, 2)),
        mixing_matrix_chi_slopes=cnormal(rng(), (B, 2, 2, 2)),
        remnant_spin_gradient=r.normal(size=(B, 3)),
        t=np.tile(np.linspace(-1.5, 1.8, N), (B, 1)),
        t_split=-0.5,
        t_blend_end=0.8,
    )


def join_call(f):
    r = rng()
    Nw = 4
    h, dh = cnormal(rng(), (B, P, N)), cnormal(rng(), (B, 3, P, N))
    out = f(
        h,
        dh,
        cnormal(rng(), (B, P, Nw)),
        cnormal(rng(), (B, 3, P, Nw)),
        cnormal(rng(), (B, P, Nw)),
        r.uniform(0, 1, (B, Nw)),
        r.normal(size=(B, 3, Nw)),
        r.normal(size=(B, 3)),
        2,
    )
    assert h.shape == (B, P, N) and dh.shape == (B, 3, P, N)
    return out


def scatter_row(dtype):
    """The row of a scatter name: ones, or complex normal values, placed at columns 0 and 2 of N."""

    def call(f):
        rows = cnormal(rng(), (B, 2, 3), dtype) if np.dtype(dtype).kind == "c" else np.ones((B, 2, 3), dtype)
        return f(rows, np.array([0, 2], np.int32), np.array([3, 5], np.int32), N)

    return call, one(dtype, (B, 2, N))


def residency_cycle(f):
    f()
    return dz.residency_end()


def check_residency(counters):
    assert type(counters) is dict and list(counters)[-1] == "events" and type(counters["events"]) is list


MAP_MODEL = map_cases.make_model(rng(), 3, 4, 2)
MAP_ARGS = map_cases.call_args(map_cases.make_thetas(rng(), B), MAP_MODEL)
TCG_CASE = theta_cases.make_case(rng(), [(2, (0, 2), 1.0), (1, (1,), -1.0)], B=B, n_train=3, P=P, E=2, O=2, nan=False)

# base name -> (call(f) with f the module object of that name or of its twin, check(result))
CASES = {
    "evaluate_batch": (
        lambda f: f(np.array([0.0, 1.0, 2.0]), cnormal(rng(), (B, P, 2, 4)), np.linspace(0, 2, N)),
        one(C128, (B, P, N)),
    ),
    "project_phi": (
        lambda f: f(cnormal(rng(), (B, 2, N)), np.array([0, 1, 2, 4], np.int64), np.full(4, 0.25), np.ones((3, 2))),
        one(C128, (B, 2, 2, 3)),
    ),
    "evaluate_hybrid": (hybrid_call, returns((C128, (2, N)), (F64, (N,)))),
    "evaluate_hybrid_batch": (hybrid_batch_call, one(C128, (2, 2, N))),
    "assemble_imr64": (lambda f: f(*assemble_args(F64, C128)), returns((F64, (B, N)), (F64, (B, N)))),
    "assemble_imr32": (lambda f: f(*assemble_args(F32, C64)), returns((F32, (B, N)), (F32, (B, N)))),
    "BatchEvaluator64": (lambda cls: evaluator_call(cls, F64, C128), one(C128, (B, P, N))),
    "BatchEvaluator32": (lambda cls: evaluator_call(cls, F32, C64), one(C64, (B, P, N))),
    "build_extension_pack": (pack_call, check_pack),
    "build_extension_pack_batch": (pack_batch_call, check_pack_batch),
    "quadrature_grid_size_probe": (lambda f: f(1.0, 0.0, 0.0, 0.01, 0.2, 6000, 1e-2), lambda n: n == 1529),
    "pn4_weights_grid": (lambda f: f(np.linspace(0.1, 0.4, N), 2.0, 0.3, -0.2), one(C128, (8, N))),
    "pn4_weights_batch": (lambda f: f(np.tile(np.linspace(0.1, 0.4, N), (B, 1)), THETAS), one(C128, (B, 8, N))),
    "pn4_dmode_batch": (lambda f: f(np.tile(np.linspace(0.1, 0.4, N), (B, 1)), THETAS), one(C128, (B, 32, N))),
    "dc_grid_batch": (lambda f: f(**dc_grid_args()), one(C128, (B, 3, 2, N))),
    "median_h2_batch": (
        lambda f: f(
            np.tile(np.linspace(0.1, 0.4, N), (B, 1)),
            rng().normal(size=(B, 3, N)),
            THETAS,
            np.array([0, 3, -1], np.int32),
        ),
        returns((F64, (B, 3)), (F64, (B, 3, 3))),
    ),
    "blend_project": (lambda f: f(*blend_project_args()), returns((C128, (B, 4, 2, 2)), (F64, (B, N)))),
    "pack_device_available": (lambda f: f(), lambda r: r is False),
    "pack_kernel_names": (lambda f: f(), lambda r: type(r) is tuple and len(r) == 4 and all(type(s) is str for s in r)),
    "pn4_probe2": (lambda f: f(0.3, 2.0, 0.3, -0.2), one(C128, (8,))),
    "pn4_probe": (lambda f: f(0.3, 2.0, 0.3, -0.2), returns(float, float, float, float, float, (C128, (7,)))),
    "GPRContraction": (gpr_call, returns((C128, (B, P, 2, 3)), (F64, (B, P)))),
    "gpr_scatter_calls": (lambda f: f(), lambda n: type(n) is int and n >= 0),
    "anchor_contract64": (
        lambda f: f(np.ones((2, 3)), cnormal(rng(), (3, 4)), np.ones((2, 5)), cnormal(rng(), (5, 4))),
        one(C128, (2, 4)),
    ),
    "fmin_starts64": (lambda f: f(*fmin_args()), returns((F64, (B,)), (F64, (B,)), (np.uint8, (B,)))),
    "span_pack64": (
        lambda f: f(np.tile(np.linspace(-3.0, 3.0, N), (B, 1)), np.array([-2.0, -1.0]), -1.0, 2.0, 0.0, 0.0),
        returns((F64, (B, 5)), (F64, (B, 5)), (F64, (B, 4)), (np.int32, (B,)), (np.int32, (B,)), int),
    ),
    **{name: scatter_row(dtype) for name, dtype in SCATTER.items()},
    "grid_bounds64": (
        lambda f: f(np.array([0.1, 0.2]), np.ones(B), np.zeros(B), 4.0, 0.0, 5.0, True),
        returns(float, float, int, int),
    ),
    "residency_begin": (residency_cycle, check_residency),
    "residency_end": (lambda f: (dz.residency_begin(), f())[1], check_residency),
    "residency_active": (lambda f: f(), lambda r: r is False),
    "swsph_scalar_map": (lambda f: f(*MAP_ARGS), one(F64, (B,))),
    "swsph_scalar_map_grad": (lambda f: f(*MAP_ARGS), one(F64, (B, 4))),
    "swsph_extras64": (lambda f: f(*extras_args()), returns((F64, (B, P)), (C128, (B, 2, 2, 2)))),
    "swsph_extras32": (lambda f: f(*extras_args()), returns((F32, (B, P)), (C64, (B, 2, 2, 2)))),
    "mr_segment_grad": (
        lambda f: (f(**segment_args()), f(**segment_args(), want_time_derivative=True)),
        lambda r: (
            returns((C128, (B, P, N)), (C128, (B, 3, P, N)), type(None))(r[0]),
            returns((C128, (B, P, N)), (C128, (B, 3, P, N)), (C128, (B, P, N)))(r[1]),
        ),
    ),
    "imr_join_grad": (join_call, lambda r: r is None),
    "theta_contract_grad": (lambda f: f(**TCG_CASE), returns((C128, (B, P, 2, 2)), (C128, (B, 3, P, 2, 2)))),
    "mr_blend64": (
        lambda f: f(cnormal(rng(), (B, P, N)), cnormal(rng(), (B, P, N)), rng().uniform(0, 1, (B, N))),
        one(C128, (B, P, N)),
    ),
    "mr_blend32": (
        lambda f: f(cnormal(rng(), (B, P, N), C64), cnormal(rng(), (B, P, N), C64), rng().uniform(0, 1, (1, N))),
        one(C128, (B, P, N)),
    ),
    "swsh_weights64": (
        lambda f: f(
            np.array([2, 3, 2], np.int32), np.array([2, -1, 0], np.int32), np.array([0.3, 1.2]), np.array([0.0, 0.5])
        ),
        one(C128, (B, 3)),
    ),
    "workspace_bytes": (lambda f: f(), lambda n: type(n) is int and n >= 0),
    "workspace_high_water": (lambda f: f(), lambda n: type(n) is int and n >= dz.workspace_bytes()),
    "release_workspaces": (lambda f: f(), lambda r: r is None and dz.workspace_bytes() == 0),
    "execution_space": (lambda f: f(), lambda r: r == "OpenMP"),
    "host_execution_space": (lambda f: f(), lambda r: r == "OpenMP"),
}

ATTRIBUTES = {
    "build_source_commit": str,
    "build_cpp_dirty": bool,
    "kokkos_version": str,
    "kokkos_provenance": str,
    "normaliser_uniform_35pn": bool,
    "dmode_normaliser_uniform_35pn": bool,
    "theta_contract_column_tile": int,
}


def base_of(name):
    for suffix in ("_host", "_serial", "_device"):
        if name.endswith(suffix) and name.removesuffix(suffix) in CASES:
            return name.removesuffix(suffix)
    return ALIASES.get(name, name)


def same(a, b):
    """Whether two results are the same: types, and the bits of every array and number."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (np.ndarray, float, complex, np.generic)):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return a == b


def after_finalize_calls():
    """Calls beyond each name's valid one, on objects made while Kokkos lives: calls that a live
    Kokkos refuses (keys ending "-bad-shape", a ValueError or TypeError before finalize) and empty
    batches, whose finalize check comes first, misaligned inputs (refused before staging), and the
    methods of live objects."""
    from tests.helpers import misaligned

    ev = dz.BatchEvaluator64(np.array([0.0, 1.0]), np.array([1], np.int32), 1.0)
    ev.set_coefficients(np.ones((2, 1, 1, 3), np.complex128))
    ev.evaluate(misaligned(np.linspace(0.0, 1.0, 5)))
    g = dz.GPRContraction(1, 1, 1, 0)
    blend = blend_project_args()
    v, th, ix = np.full((1, 3), 0.3), np.array([[2.0, 0.1, 0.2]]), np.zeros(1, np.int32)
    anchor = [
        misaligned(a) for a in (np.ones((2, 3)), np.ones((3, 4), complex), np.ones((2, 5)), np.ones((5, 4), complex))
    ]
    scalar_map = [
        misaligned(a)
        for a in (np.zeros((2, 3)), np.zeros((1, 3), np.int32), np.ones(1), np.ones(2), np.zeros((2, 3)), np.ones(3))
    ]
    i32 = np.zeros(1, np.int32), np.ones(1, np.int32)
    calls = {
        "BatchEvaluator64.workspace_bytes": ev.workspace_bytes,
        "BatchEvaluator64.evaluate": lambda: ev.evaluate(np.zeros(3)),
        "BatchEvaluator64.set_coefficients": lambda: ev.set_coefficients(np.ones((1, 1, 1, 1), np.complex128)),
        "BatchEvaluator64.tau_nonconverged_count": lambda: ev.tau_nonconverged_count(),
        "GPRContraction.evaluate": lambda: g.evaluate(1.0, 0.0, 0.0),
        "GPRContraction.evaluate_batch": lambda: g.evaluate_batch(np.ones((2, 3))),
        "GPRContraction.evaluate_batch_into": lambda: g.evaluate_batch_into(
            np.ones((2, 3)), np.zeros((2, 1, 1, 1), complex), np.zeros(1, np.int32)
        ),
        "evaluate_batch-bad-shape": lambda: dz.evaluate_batch(
            np.array([0.0, 1.0]), np.ones((1, 1, 1, 1), np.complex128), np.zeros((2, 2))
        ),
        "evaluate_hybrid-bad-shape": lambda: dz.evaluate_hybrid(
            np.array([0.0, 1.0]),
            np.ones((4, 1)),
            np.array([0.0, 1.0]),
            np.ones((1, 4, 1), np.complex128),
            np.ones(2, np.int32),
            1.0,
            np.zeros(3),
        ),
        "evaluate_hybrid_batch-bad-shape": lambda: dz.evaluate_hybrid_batch(
            np.array([0.0, 1.0]),
            np.array([0, 3]),
            np.ones((4, 1)),
            np.array([0, 1]),
            np.array([0.0, 1.0]),
            np.ones((1, 4, 1), np.complex128),
            np.ones(1, np.int32),
            1.0,
            np.zeros((1, 3)),
        ),
        "fmin_starts64-bad-shape": lambda: dz.fmin_starts64(
            np.ones((1, 1, 1)), np.ones((1, 1, 1)), np.zeros(2, np.int32), np.ones((2, 1)), np.ones(3)
        ),
        "span_pack64-bad-shape": lambda: dz.span_pack64(np.ones((1, 2)), np.ones(2), 0.0, 1.0, 0.5, 0.0),
        "span_pack64_serial-scalar": lambda: dz.span_pack64_serial(np.float64(1.0), np.ones(1), 0.0, 1.0, 0.5, 0.0),
        "scatter64-bad-shape": lambda: dz.scatter64(np.ones((1, 1)), *i32, 1),
        "scatter32_serial-bad-shape": lambda: dz.scatter32_serial(np.ones((1, 1), np.float32), *i32, 1),
        "scatterc64-bad-shape": lambda: dz.scatterc64(np.ones((1, 1), complex), *i32, 1),
        "scatterc32-bad-shape": lambda: dz.scatterc32(np.ones((1, 1), np.complex64), *i32, 1),
        "scatterb-bad-shape": lambda: dz.scatterb(np.ones((1, 1), np.uint8), *i32, 1),
        "grid_bounds64-bad-shape": lambda: dz.grid_bounds64(np.ones(1), np.ones(2), np.ones(1), 1.0, 0.0, 1.0, True),
        "grid_bounds64_serial-empty": lambda: dz.grid_bounds64_serial(
            np.ones(0), np.ones(0), np.ones(0), 1.0, 0.0, 1.0, False
        ),
        "pn4_weights_batch-empty": lambda: dz.pn4_weights_batch(v[:0], th[:0]),
        "pn4_weights_batch-bad-shape": lambda: dz.pn4_weights_batch(v, np.ones((2, 3))),
        "build_extension_pack-bad-shape": lambda: dz.build_extension_pack(
            np.ones(1), *[np.ones(1)] * 6, 2.0, 0, 0, 0.01
        ),
        "median_h2_batch-empty": lambda: dz.median_h2_batch(v[:0], np.zeros((0, 3, 3)), th[:0], ix),
        "blend_project-empty": lambda: dz.blend_project(
            *[a[:0] if k in (1, 9, 10, 11) else a for k, a in enumerate(blend)]
        ),
        "anchor_contract64-bad-shape": lambda: dz.anchor_contract64(np.ones(2), *[np.ones((2, 2))] * 3),
        "theta_contract_grad-bad-shape": lambda: dz.theta_contract_grad(
            **{**TCG_CASE, "kernel_coordinates": np.ones(3)}
        ),
        "swsph_scalar_map-bad-shape": lambda: dz.swsph_scalar_map(np.ones(3), *MAP_ARGS[1:]),
        "mr_blend64-bad-shape": lambda: dz.mr_blend64(
            np.ones((1, 1, 2), complex), np.ones((1, 1, 3), complex), np.ones(2)
        ),
        "swsh_weights64_serial-bad-shape": lambda: dz.swsh_weights64_serial(
            np.array([2], np.int32), np.array([2, 1], np.int32), np.zeros(1), np.zeros(1)
        ),
        "anchor_contract64-misaligned": lambda: dz.anchor_contract64(*anchor),
        "anchor_contract64_device-misaligned": lambda: dz.anchor_contract64_device(*anchor),
    }
    for name in ("swsph_scalar_map", "swsph_scalar_map_grad"):
        for twin in (name, name + "_serial"):
            calls[twin + "-misaligned"] = lambda f=getattr(dz, twin): f(*scalar_map, 1.0, 0.0, 1.0, 1.0, 0)
    return calls


def labelled_evaluator(cls, mixing):
    """An evaluator of both rows with value and gradient coefficients, mixing pieces 1 and 2 or not."""
    real = np.float64 if cls.__name__.endswith("64") else np.float32
    cplx = COMPLEX[real]
    ev = cls(np.linspace(0, 4, 5).astype(real), np.array([0, 2, -1], np.int32), 1.0)
    c = np.zeros((2, 3, 4, 3), cplx)
    c[:, 0, :, 0] = np.arange(4) + 0.5
    c[:, 0, :, 1] = 0.5
    ev.set_coefficients(c)
    ev.set_gradient_coefficients(np.ones((2, 6, 4, 3), cplx))
    if mixing:
        ev.set_mixing(np.ones((2, 1, 2, 2), cplx), np.array([[1, 2]], np.int32))
    return ev, np.linspace(0, 4, 700).astype(real)


def evaluator_method(method, mixing, *extra, **options):
    def call(cls):
        ev, phi = labelled_evaluator(cls, mixing)
        return getattr(ev, method)(phi, *extra, **options)

    return call


EVALUATOR_VARIANTS = {
    "evaluate-mixing": evaluator_method("evaluate", True),
    "evaluate_time": evaluator_method("evaluate_time", False, 0),
    "evaluate_time-warm-mixing": evaluator_method("evaluate_time", True, 0, warm_start=1),
    "evaluate_grad": evaluator_method("evaluate_grad", True),
    "evaluate_time_grad": evaluator_method("evaluate_time_grad", True, 0),
}


def pack_batch_declined_then_failing(f):
    """A batch with a declined row, then one whose failing row stops the call before the compaction."""
    stacked = {k: np.stack([FIT[k]] * 2) for k in ("tau_coefs", "J_coefs", "mode_coefs")}
    args = [{**FIT, **stacked}[k] for k in PACK_ARRAYS]
    assert f(*args, np.tile(THETAS[:1], (2, 1)), np.array([F_LOW, 1.0]), n_per_orbit=16)["engaged"].tolist() == [
        True,
        False,
    ]
    with pytest.raises(ValueError):  # a row with f_low = 0
        f(*args, np.tile(THETAS[:1], (2, 1)), np.array([F_LOW, 0.0]), n_per_orbit=16)


def blend_project_order_33(f):
    args = list(blend_project_args())
    args[13:16] = np.zeros(66, np.int64), np.zeros(66), np.ones((2, 33))
    with pytest.raises(ValueError, match=exact("collocation order > 32")):
        f(*args)


def rich_contraction(cls):
    from tests.gpr.contraction_cases import POINTS, rich_model

    g = build(rich_model(), cls)
    point = g.evaluate(*POINTS[0])
    batch = g.evaluate_batch(np.array(POINTS))
    dest = np.zeros((6, 7, 2, 3), complex)
    var = g.evaluate_batch_into(np.array(POINTS), dest, np.arange(7, dtype=np.int32))
    return point, batch, var, dest


# base name -> {variant: call(f)}: calls beyond the valid one whose kernel launches are checked too.
LABEL_VARIANTS = {
    "BatchEvaluator64": EVALUATOR_VARIANTS,
    "BatchEvaluator32": EVALUATOR_VARIANTS,
    "evaluate_hybrid": {
        "weights": lambda f: f(*hybrid_pack(), np.linspace(-3.0, 1.0, 30), np.ones(30), 40),
    },
    "span_pack64": {
        "no-tail": lambda f: f(
            np.tile(np.linspace(0.0, 10.0, 11), (3, 1)), np.array([2.0, 3.0, 4.0]), 6.0, 8.0, 9.0, 0.0
        ),
    },
    "scatterc32": {
        "empty": lambda f: f(np.ones((0, 1, 3), np.complex64), np.zeros(0, np.int32), np.zeros(0, np.int32), 5),
    },
    "scatterb": {
        "N0": lambda f: f(np.ones((2, 1, 3), np.uint8), np.zeros(2, np.int32), np.ones(2, np.int32), 0),
    },
    "build_extension_pack": {
        "declined": lambda f: f(*[FIT[k] for k in PACK_ARRAYS], 2.0, 0.3, -0.2, 1.0),
    },
    "build_extension_pack_batch": {"declined-then-failing": pack_batch_declined_then_failing},
    "blend_project": {
        "timing": lambda f: f(*blend_project_args(), timing=True),
        "order-33": blend_project_order_33,
    },
    "GPRContraction": {"rich": rich_contraction},
}


def parameters(f):
    """{name: annotation} of a bound function, method or class (its __init__), `self` left out,
    read from the signature line that starts its docstring."""
    head = (f.__init__ if isinstance(f, type) else f).__doc__.partition("\n")[0]
    found, depth, start = {}, 0, head.index("(") + 1
    for i in range(start, len(head)):
        if head[i] in "([":
            depth += 1
        elif depth and head[i] in ")]":
            depth -= 1
        elif depth == 0 and head[i] in ",)":
            name, _, annotation = head[start:i].partition(":")
            if name.strip():
                found[name.strip()] = annotation.partition("=")[0].strip()
            if head[i] == ")":
                break
            start = i + 1
    found.pop("self", None)
    return found


def is_array(annotation):
    return annotation == "numpy.ndarray" or annotation.startswith(("numpy.typing.NDArray[", "typing.Annotated[numpy"))


class _Methods:
    """An object made by a wrapped class: its methods wrapped as the class was."""

    def __init__(self, obj, path, change):
        self._obj, self._path, self._change = obj, path, change

    def __getattr__(self, name):
        got = getattr(self._obj, name)
        return with_arrays(got, self._change, f"{self._path}.{name}") if callable(got) else got


def with_arrays(f, change, path=None):
    """f, with each ndarray argument of its calls passed through change(key, a), key naming the
    callable and the parameter ("imr_join_grad:h").  A class is wrapped with the methods of the
    objects it makes ("GPRContraction.evaluate_batch_into:dest")."""
    path = path or f.__name__
    names = list(parameters(f))

    @functools.wraps(f, updated=())
    def changed(*args, **kwargs):
        assert len(args) <= len(names), (path, names)

        def move(name, a):
            return change(f"{path}:{name}", a) if isinstance(a, np.ndarray) else a

        out = f(*map(move, names, args), **{k: move(k, v) for k, v in kwargs.items()})
        return _Methods(out, path, change) if isinstance(f, type) else out

    return changed


def array_keys(call, f):
    """The keys of the ndarray arguments that call(f) passes, in the order first passed."""
    keys = {}

    def seen(key, a):
        keys.setdefault(key)
        return a

    call(with_arrays(f, seen))
    return list(keys)


def array_calls(name):
    """{variant: call(f)}: the calls of a name whose array arguments the module-wide tests vary:
    its valid call and, for a class, the calls of LABEL_VARIANTS, which reach the methods the
    valid call leaves out."""
    base = base_of(name)
    return {"": CASES[base][0], **(LABEL_VARIANTS.get(base, {}) if isinstance(getattr(dz, name), type) else {})}
