"""Every name real: each of the module's public names, called once on a small valid input.

One table row per base name gives a small valid call and the shapes and dtypes its result must
have; the `_serial` twins, the `_device` twin and the `_host` twins that are functions of their
own run the row of their base name, and the `_host` aliases that are the base name's own object
are checked as that object.  No name may still be a placeholder raising NotImplementedError.
"""

import re

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import misaligned
from tests.module.name_cases import (
    ATTRIBUTES,
    CASES,
    LABEL_VARIANTS,
    after_finalize_calls,
    array_calls,
    array_keys,
    base_of,
    is_array,
    parameters,
    same,
    with_arrays,
)
from tests.surface import ALIASES, SCATTER, SURFACE


def test_the_table_covers_the_surface_and_nothing_else():
    covered = {base_of(n) for n in SURFACE} - {"finalize_kokkos"} - set(ATTRIBUTES)
    assert covered == set(CASES)


@pytest.mark.parametrize("name", [n for n in SURFACE if n != "finalize_kokkos"])
def test_every_name_is_real(name):
    obj = getattr(dz, name)
    if name in ATTRIBUTES:
        assert type(obj) is ATTRIBUTES[name]
        return
    if name in ALIASES:
        return  # the base name's row calls this very object
    call, check = CASES[base_of(name)]
    try:
        result = call(obj)
    except NotImplementedError as e:
        pytest.fail(f"{name} is still a placeholder: {e}")
    assert check(result) is not False, result


# After finalize_kokkos, each name's valid call again: a kernel refuses with the one message, a
# name that launches nothing returns what it returned before, and no refused call stages or counts.
FINALIZED = """
from redivazidaduv import dizevezaze as dz
from tests.module.name_cases import CASES, after_finalize_calls, base_of, same
from tests.surface import SURFACE


def outcome(call):
    try:
        return "value", call()
    except Exception as e:
        return "raised", f"{type(e).__name__}: {e}"


names = [n for n in SURFACE if callable(getattr(dz, n)) and n != "finalize_kokkos"]
run = {n: (lambda n=n: CASES[base_of(n)][0](getattr(dz, n))) for n in names}
extra = after_finalize_calls()
staged = dz.workspace_bytes() > 0
before = {n: outcome(call) for n, call in [*extra.items(), *run.items()]}
print(staged, dz.finalize_kokkos(), dz.finalize_kokkos())
scatter_calls = dz.gpr_scatter_calls()
for key, call in [*run.items(), *extra.items()]:
    kind, got = outcome(call)
    print(f"{key}|{'same' if kind == 'value' and same(got, before[key][1]) else got}")
print(dz.workspace_bytes(), dz.gpr_scatter_calls() == scatter_calls)
print(sorted(k for k, (kind, got) in before.items() if k.endswith("-bad-shape") and kind == "raised"
             and got.split(":")[0] in ("ValueError", "TypeError", "IndexError")))
"""

REFUSED = "RuntimeError: Kokkos has been finalized (finalize_kokkos was called): no kernel can run"
# What a call gives after finalize_kokkos when it is not REFUSED: "same" is the result it gave before.
AFTER_FINALIZE = {
    "quadrature_grid_size_probe": "same",
    "pack_device_available": "same",
    "pack_kernel_names": "same",
    "pn4_probe2": "same",
    "pn4_probe": "same",
    "gpr_scatter_calls": "same",
    "residency_begin": "same",
    "residency_end": "same",
    "residency_active": "same",
    "workspace_bytes": "0",
    "workspace_high_water": "same",
    "release_workspaces": "same",
    "execution_space": "same",
    "host_execution_space": "same",
    "BatchEvaluator64.workspace_bytes": "0",
    "BatchEvaluator64.tau_nonconverged_count": "RuntimeError: this evaluator was released by finalize_kokkos",
}


def test_after_finalize_every_kernel_refuses_instead_of_aborting(run_threads):
    out = run_threads(FINALIZED, threads=(1, 2, 8))
    names = [n for n in SURFACE if n not in ATTRIBUTES and n != "finalize_kokkos"]
    extra = list(after_finalize_calls())
    want = [f"{key}|{AFTER_FINALIZE.get(key, REFUSED)}" for key in names + extra]
    for threads, text in out.items():
        lines = text.splitlines()
        assert lines[0] == "True True False", threads
        assert lines[1:-2] == want, threads
        assert lines[-2] == "0 True", threads  # nothing staged, no scatter counted
        # each subsystem's bad call is refused by its plan while Kokkos lives, by enter after finalize
        assert lines[-1] == str(sorted(k for k in extra if k.endswith("-bad-shape"))), threads


# Every name's valid call, and the calls of LABEL_VARIANTS, each filed under its own key.  The
# residency names go last: their tracking takes the Tools callbacks over from the label probe.
LABELLED = """
from tests.module.name_cases import CASES, LABEL_VARIANTS, base_of
from tests.surface import SURFACE

for name in sorted(SURFACE, key=lambda n: n.startswith("residency_")):
    f = getattr(dz, name)
    if callable(f) and name != "finalize_kokkos":
        label(name)
        CASES[base_of(name)][0](f)
        for variant, call in LABEL_VARIANTS.get(base_of(name), {}).items():
            label(f"{name}:{variant}")
            call(f)
"""


@pytest.fixture(scope="module")
def emitted(kernel_labels):
    return kernel_labels(LABELLED)


SCATTER_LABELS = ["scatter_rows.zero", "scatter_rows"]  # both kernels, on empty extents and N = 0 too
GPR_POINT = ["gpr_contract", "gpr_kernel", "gpr_kernel"] + ["gpr_contract", "gpr_kernel"] * 3 + ["gpr_kernel"]
GPR_BATCH = ["gpr_batch_rows", "gpr_batch_contract"] * 4 + ["gpr_batch_var"]
EVALUATOR = {
    "": ["evaluate"],
    "evaluate-mixing": ["evaluate", "swsph_mixing"],
    "evaluate_time": ["evaluate_time", "evaluate_time_pieces"],
    "evaluate_time-warm-mixing": ["evaluate_time", "evaluate_time_pieces", "swsph_mixing"],
    "evaluate_grad": ["evaluate_grad"],
    "evaluate_time_grad": ["evaluate_time_grad", "evaluate_time_grad_pieces"],
}
# base name -> {variant: the kernel labels its call launches, in order}; "" is the valid call of
# CASES, the others the calls of LABEL_VARIANTS.  Twins launch their base name's kernels.
LABELS = {
    "evaluate_batch": {"": ["evaluate"]},
    "project_phi": {"": ["project_phi"]},
    "evaluate_hybrid": {"": ["hybrid_synthesis"], "weights": ["hybrid_synthesis"]},
    "evaluate_hybrid_batch": {"": ["hybrid_synthesis_batch"]},
    "assemble_imr64": {"": ["assemble_imr"]},
    "assemble_imr32": {"": ["assemble_imr"]},
    "BatchEvaluator64": EVALUATOR,
    "BatchEvaluator32": EVALUATOR,
    "build_extension_pack": {"": ["pack_time_map", "pack_mode_content", "pack_mode_splines"], "declined": []},
    # Two launches per call whatever the rows do; a failing row stops the call before the compaction.
    "build_extension_pack_batch": {
        "": ["pack_batch_rows", "pack_batch_compact"],
        "declined-then-failing": ["pack_batch_rows", "pack_batch_compact", "pack_batch_rows"],
    },
    "quadrature_grid_size_probe": {"": []},
    "pn4_weights_grid": {"": ["pn4_weights_grid"]},
    "pn4_weights_batch": {"": ["pn4_weights_batch"]},
    "pn4_dmode_batch": {"": ["pn4_dmode_batch"]},
    "dc_grid_batch": {"": ["dc_grid_batch"]},
    "median_h2_batch": {"": ["median_h2_mag", "median_h2_select"]},
    "blend_project": {
        "": ["fused_pieces_weights", "fused_median", "fused_blend", "fused_project"],  # pack_kernel_names
        "timing": ["fused_pieces_weights", "fused_median", "fused_blend", "fused_project"],
        "order-33": [],  # refused before any launch
    },
    "pack_device_available": {"": []},
    "pack_kernel_names": {"": []},
    "pn4_probe2": {"": []},
    "pn4_probe": {"": []},
    "GPRContraction": {"": GPR_BATCH[:2], "rich": GPR_POINT + GPR_BATCH + GPR_BATCH},
    "gpr_scatter_calls": {"": []},
    "anchor_contract64": {"": ["anchor_contract"]},
    "fmin_starts64": {"": ["fmin_starts.stencil", "fmin_starts.solve"]},
    "span_pack64": {
        "": ["span_pack.bounds", "span_pack.gather", "span_pack.tail"],
        "no-tail": ["span_pack.bounds", "span_pack.gather"],  # i0 = J
    },
    "scatter64": {"": SCATTER_LABELS},
    "scatter32": {"": SCATTER_LABELS},
    "scatterc64": {"": SCATTER_LABELS},
    "scatterc32": {"": SCATTER_LABELS, "empty": SCATTER_LABELS},
    "scatterb": {"": SCATTER_LABELS, "N0": SCATTER_LABELS},
    "grid_bounds64": {"": []},
    "residency_begin": {"": []},
    "residency_end": {"": []},
    "residency_active": {"": []},
    "swsph_scalar_map": {"": ["swsph_scalar_map"]},
    "swsph_scalar_map_grad": {"": ["swsph_scalar_map_grad"]},
    "swsph_extras64": {"": ["swsph_rates", "swsph_mixing"]},
    "swsph_extras32": {"": ["swsph_rates", "swsph_mixing"]},
    "mr_segment_grad": {"": ["mr_segment_grad"] * 2},  # without and with dh/dt
    "imr_join_grad": {"": ["imr_join_grad"]},
    "theta_contract_grad": {"": ["theta_contract_grad_rows", "theta_contract_grad_apply"]},
    "mr_blend64": {"": ["mr_blend"]},
    "mr_blend32": {"": ["mr_blend"]},
    "swsh_weights64": {"": ["swsh_weights"]},
    "workspace_bytes": {"": []},
    "workspace_high_water": {"": []},
    "release_workspaces": {"": []},
    "execution_space": {"": []},
    "host_execution_space": {"": []},
}
LABEL_KEYS = [
    (name, variant)
    for name in SURFACE
    if name not in ATTRIBUTES and name != "finalize_kokkos"
    for variant in LABELS[base_of(name)]
]


def test_the_label_table_covers_every_variant():
    assert {base: set(labels) for base, labels in LABELS.items()} == {
        base: {"", *LABEL_VARIANTS.get(base, {})} for base in CASES
    }


@pytest.mark.parametrize(("name", "variant"), LABEL_KEYS, ids=[f"{n}-{v}" if v else n for n, v in LABEL_KEYS])
def test_kernel_labels(emitted, name, variant):
    assert emitted[f"{name}:{variant}" if variant else name] == LABELS[base_of(name)][variant]


# Whole docstrings, each written once: the names that carry it, and its text.
WHOLE_DOCS = {
    ("swsph_scalar_map",): (
        "swsph._ScalarMap.predict for a batch, WITHOUT the target transform. Bitwise: numpy pairwise reductions, "
        "_rbf's leading 0. + , and std::exp (bitwise numpy's on this build)."
    ),
    ("swsph_scalar_map_grad",): (
        "swsph._ScalarMap._raw_value_and_gradient for a batch: (B, 4) as (y, dy/dlog q, dy/dchi1z, dy/dchi2z) of the "
        "RAW output, WITHOUT the target transform. Closed-form GPR gradient; bitwise the numpy body on a "
        "non-contracting build."
    ),
    ("swsph_extras64", "swsph_extras32"): (
        "enable_swsph's NumPy body: (B, P) re-wind rates and the padded (B, nblk, nlmax, nlmax) mixing tensor from "
        "~175 np.interp calls reduced to one dispatch. Bitwise: np.interp verbatim, the rate cast on store, and "
        "explicit +0.0 padding."
    ),
    ("mr_segment_grad",): (
        "Merger-ringdown values and parameter gradients for a batch: the per-sample body of "
        "physics.spin_weighted_angular_harmonics.spherical_plunge_spheroidal_ringdown_grad, fused. Returns (h "
        "(B,P,N), dh (B,3,P,N), dh/dt (B,P,N) or None). All three theta channels -- coefficients, detrend, mixing -- "
        "are carried."
    ),
    ("imr_join_grad",): (
        "The inspiral/merger-ringdown cosine join, differentiated, applied IN PLACE to h and dh over the contiguous "
        "sample window [window_start, window_start + Nw). Carries the dw (h_MR - h_insp) term and the peak-alignment "
        "clock term dh_MR/dt dtau_end/dtheta."
    ),
    ("theta_contract_grad",): (
        "gradients._symmetrised_gradient for a batch: the exchange-adapted coefficient tensor C (B, P, E, O) and its "
        "parameter gradient dC (B, 3, P, E, O), with the coordinate Jacobian folded into the rows so the (B, 3, P, E, "
        "O) d/du tensor is never materialised. NOT bitwise vs numpy (the reference goes through BLAS); bitwise across "
        "execution spaces at fixed flags."
    ),
    ("mr_blend64", "mr_blend32"): (
        "Fused merger-ringdown blend: (1 - w) h_p + w h_r over (B, P, N) in one pass, no temporaries. w is (B, N) or "
        "(1, N). Returns complex128 in BOTH precisions, reproducing the numpy path's complex64 * float64 -> "
        "complex128 promotion. Bitwise vs numpy: the complex-times-real products carry numpy's dead +0.0 terms."
    ),
    ("swsh_weights64",): (
        "Spin-weight -2 spherical harmonics on the device: (B, K) complex128 with out[b, k] = -2Y_{l_k "
        "m_k}(inclination_b, azimuth_b), the Goldberg closed form of fisher.spin_weighted_ylm term for term. Any "
        "signed m with |m| <= l, 2 <= l <= 8; a negative m is its own term table, not a reflection."
    ),
}
NUMBER = "typing.SupportsFloat | typing.SupportsIndex"
F64_ARG = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
I32_ARG = "typing.Annotated[numpy.typing.ArrayLike, numpy.int32]"
PROBE_ARGS = "(" + ", ".join(f"{n}: {NUMBER}" for n in ("v", "q", "chi1z", "chi2z")) + ")"
BEP_END = f"n_x_err_target: {NUMBER} = 1e-06) -> "
COMPLEX_OUT = "exec_space: str = 'host') -> numpy.typing.NDArray[numpy.complex128]"
# (name or Class.method, part, how, text): `sig` is the first line of the docstring after the
# name, from its "(" on; `doc` is the rest, stripped.  how: "starts", "ends", "has", "is", or
# "none" (pybind11 renders only the signature when a function has no docstring of its own).
# Every twin of a name is held to its name's rows.
DOCS = [
    ("assemble_imr32", "doc", "none", ""),
    ("execution_space", "doc", "none", ""),
    ("host_execution_space", "doc", "none", ""),
    ("workspace_bytes", "doc", "ends", "Bytes currently retained by ALL persistent workspace pools."),
    ("release_workspaces", "doc", "has", "Only safe from a QUIESCENT state"),
    ("build_extension_pack", "sig", "starts", f"(breaks: {F64_ARG}, "),
    ("build_extension_pack", "sig", "has", f", weight_index: {I32_ARG}, "),
    ("build_extension_pack", "sig", "ends", BEP_END + "dict | None"),
    ("build_extension_pack", "doc", "ends", "Returns None when f_low is inside the model's reach."),
    ("build_extension_pack_batch", "sig", "starts", f"(breaks: {F64_ARG}, "),
    ("build_extension_pack_batch", "sig", "has", f", weight_index: {I32_ARG}, "),
    ("build_extension_pack_batch", "sig", "has", f", thetas: {F64_ARG}, "),
    ("build_extension_pack_batch", "sig", "ends", BEP_END + "dict"),
    (
        "build_extension_pack_batch",
        "doc",
        "ends",
        "a (B,) engaged flag (False = f_low inside that row's reach), and a dict-of-arrays report.",
    ),
    ("quadrature_grid_size_probe", "sig", "ends", f"err_target: {NUMBER} = 1e-06) -> int"),
    ("quadrature_grid_size_probe", "doc", "ends", "A probe only -- the builder calls the rule itself."),
    ("pn4_weights_grid", "sig", "ends", COMPLEX_OUT),
    ("pn4_weights_grid", "doc", "ends", "mode_coeffs always runs host-side (see the source note)."),
    ("pn4_weights_batch", "sig", "ends", COMPLEX_OUT),
    ("pn4_dmode_batch", "doc", "ends", "over the 7 AA modes then the delta-stripped (5, 5)."),
    ("blend_project", "sig", "starts", "(breaks: "),
    ("blend_project", "sig", "ends", "exec_space: str = 'host', timing: bool = False) -> object"),
    ("pack_device_available", "sig", "is", "() -> bool"),
    ("pack_kernel_names", "sig", "is", "() -> tuple[str, str, str, str]"),
    ("pn4_probe2", "sig", "starts", PROBE_ARGS + " -> "),
    ("pn4_probe2", "doc", "ends", "Two-stage weight probe: (8,) complex at one v (gate vs Python)."),
    ("pn4_probe", "sig", "starts", PROBE_ARGS + " -> "),
    ("GPRContraction.evaluate_batch", "doc", "has", "bitwise B per-point evaluate() calls"),
    ("GPRContraction.evaluate_batch_into", "doc", "has", "PORT ITEM 1d."),
    ("gpr_scatter_calls", "doc", "has", "reachability observable for the item-1d A/B arm"),
    ("fmin_starts64", "sig", "ends", "-> tuple"),
    ("span_pack64", "sig", "ends", "-> tuple"),
    ("grid_bounds64", "sig", "ends", "-> tuple"),
    *[
        row
        for name, kind in [(name, np.dtype(dtype).name) for name, dtype in SCATTER.items()]
        for row in [
            (name, "sig", "ends", f"-> numpy.typing.NDArray[numpy.{kind}]"),
            (name, "sig", "has", f"rows_pack: typing.Annotated[numpy.typing.ArrayLike, numpy.{kind}]"),
            (name, "sig", "has", "N: typing.SupportsInt | typing.SupportsIndex"),
        ]
        + ([] if name == "scatterb" else [(name, "doc", "none", "")])  # only scatterb has a docstring
    ],
    (
        "residency_begin",
        "doc",
        "ends",
        "Install Kokkos::Tools callbacks and start counting deep_copies (classified H2D/D2H/H2H/D2D by memory-space "
        "name, with bytes), fences, and kernel launches.  Not nestable.",
    ),
    ("residency_begin", "sig", "starts", "(max_events: "),
    ("residency_begin", "sig", "ends", " = 4096) -> None"),
    (
        "residency_end",
        "doc",
        "ends",
        "Stop counting, uninstall the callbacks, and return the counter dict (counts, bytes, and the recorded event "
        "list).",
    ),
    ("residency_active", "doc", "none", ""),
    ("theta_contract_grad", "sig", "has", "group_block_offset: typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"),
    ("theta_contract_grad", "sig", "has", f"group_piece_index: {I32_ARG}"),
    ("theta_contract_grad", "sig", "ends", "n_order: typing.SupportsInt | typing.SupportsIndex) -> tuple"),
    *[(name, "doc", "is", doc) for names, doc in WHOLE_DOCS.items() for name in names],
]


def twins_of(path):
    """The distinct module objects of a name (or of the class of Class.method): it and its twins."""
    base, _, method = path.partition(".")
    names = [n for n in SURFACE if base_of(n) == base and n not in ALIASES]
    return [(method or n, getattr(getattr(dz, n), method) if method else getattr(dz, n)) for n in names]


def sig_and_doc(name, obj):
    head, _, doc = obj.__doc__.partition("\n")
    assert head.startswith(name + "("), head
    return head[len(name) :], doc.strip()


@pytest.mark.parametrize(("path", "part", "how", "text"), DOCS, ids=[f"{r[0]}-{r[1]}-{i}" for i, r in enumerate(DOCS)])
def test_signatures_and_docstrings(path, part, how, text):
    for name, obj in twins_of(path):
        sig, doc = sig_and_doc(name, obj)
        got = sig if part == "sig" else doc
        check = {
            "starts": got.startswith,
            "ends": got.endswith,
            "has": lambda t: t in got,
            "is": lambda t: got == t,
            "none": lambda t: got == "",
        }[how]
        assert check(text), (name, got)


TWINS = [n for n in SURFACE if base_of(n) != n and n not in ALIASES]


@pytest.mark.parametrize("name", TWINS)
def test_twins_share_their_base_names_parameters_and_serial_twins_its_docstring(name):
    sig, doc = sig_and_doc(name, getattr(dz, name))
    base_sig, base_doc = sig_and_doc(base_of(name), getattr(dz, base_of(name)))
    assert sig == base_sig
    if name.endswith("_serial"):
        assert doc == base_doc


# Names whose calls take no array.
NO_ARRAY_ARGUMENT = {
    "quadrature_grid_size_probe",
    "pack_device_available",
    "pack_kernel_names",
    "pn4_probe2",
    "pn4_probe",
    "gpr_scatter_calls",
    "residency_begin",
    "residency_end",
    "residency_active",
    "workspace_bytes",
    "workspace_high_water",
    "release_workspaces",
    "execution_space",
    "host_execution_space",
}
# Misaligned inputs of every name are checked here.  A subsystem's own tests keep only those that
# also watch workspace counters, read-only inputs or in-place writes.  Names whose valid call takes
# no array, builds an object, writes in place (imr_join_grad: its own test follows the caller's
# misaligned buffers) or keeps state across calls are left out.
NO_MISALIGNED_CALL = NO_ARRAY_ARGUMENT | {"BatchEvaluator64", "BatchEvaluator32", "GPRContraction", "imr_join_grad"}
MISALIGNABLE = [
    n for n in SURFACE if n not in ATTRIBUTES and n != "finalize_kokkos" and base_of(n) not in NO_MISALIGNED_CALL
]


@pytest.mark.parametrize("offset", [None, 1], ids=["half-item", "offset1"])
@pytest.mark.parametrize("name", MISALIGNABLE)
def test_misaligned_inputs_give_the_same_bits(name, offset):
    f = getattr(dz, name)
    moved = []

    def move(_, a):
        if a.dtype.itemsize > 1:
            moved.append(misaligned(a, offset))
            return moved[-1]
        return a

    call = CASES[base_of(name)][0]
    want = call(f)
    got = call(with_arrays(f, move))
    assert moved and not all(a.flags.aligned for a in moved)
    assert same(got, want)


def changing(key, make):
    """change(k, a) for with_arrays: make(a) for the arrays of `key`, the others as they are.  Its
    list `made` holds each such array and what make gave (None: it left the array as it was)."""
    made = []

    def change(k, a):
        if k != key:
            return a
        made.append((a, make(a)))
        return a if made[-1][1] is None else made[-1][1]

    change.made = made
    return change


def trailing(extra):
    return lambda a: np.ascontiguousarray(np.repeat(a[..., None], extra, axis=-1))


WIDENABLE = [n for n in MISALIGNABLE if n == base_of(n)] + ["imr_join_grad"]


@pytest.mark.parametrize("name", WIDENABLE)
def test_an_array_with_an_axis_more_is_refused_and_a_trailing_unit_axis_changes_nothing(name):
    """No argument is read as the leading part of a buffer with an axis more than its kernel reads:
    a trailing axis of length 2 is refused; one of length 1 (the same data) is refused or gives the
    same bits."""
    f = getattr(dz, name)
    call = CASES[name][0]
    want = call(f)
    for key in array_keys(call, f):
        with pytest.raises((ValueError, IndexError)):
            call(with_arrays(f, changing(key, trailing(2))))
        try:
            got = call(with_arrays(f, changing(key, trailing(1))))
        except ValueError, IndexError:
            continue
        assert same(got, want), key


# Arrays of a wrong kind: a list of the same values, the other width of the dtype, Fortran order,
# the other byte order.  Each kind's change of an array, or None when it leaves the array as it is.
OTHER_WIDTH = {
    np.complex128: np.complex64,
    np.complex64: np.complex128,
    np.float64: np.float32,
    np.float32: np.float64,
    np.int64: np.int32,
    np.int32: np.int64,
    np.uint8: np.int64,
}
WRONG_KINDS = {
    "list": lambda a: a.tolist(),
    "other-width": lambda a: a.astype(OTHER_WIDTH[a.dtype.type]),
    "fortran": lambda a: None if np.asfortranarray(a).flags.c_contiguous else np.asfortranarray(a),
    "byte-swapped": lambda a: None if a.dtype.itemsize == 1 else a.astype(a.dtype.newbyteorder()),
}
# Arguments written in place: refused in any other kind, as an update would be lost in a copy.
WRITTEN = {"imr_join_grad:h", "imr_join_grad:dh", "GPRContraction.evaluate_batch_into:dest"}
SWEPT = [
    n
    for n in SURFACE
    if n not in ATTRIBUTES and n not in ALIASES and n != "finalize_kokkos" and base_of(n) not in NO_ARRAY_ARGUMENT
]


def base_key(key):
    """A key with its name's base: "imr_join_grad_serial:h" -> "imr_join_grad:h"."""
    path, _, param = key.partition(":")
    name, dot, method = path.partition(".")
    return f"{base_of(name)}{dot}{method}:{param}"


def converted(a, b):
    """b as a casting conversion to a's dtype makes it."""
    return np.ascontiguousarray(np.asarray(b, a.dtype))


def outcome(call):
    """("value", what call() returns) or ("refused", its TypeError or ValueError)."""
    try:
        return "value", call()
    except (TypeError, ValueError) as e:
        return "refused", e


def wrong_kind_fault(call, f, key, make):
    """What is wrong with call(f) given `key`'s arrays changed by make: None when nothing is,
    "unchanged" when make left them as they were."""
    wrong = changing(key, make)
    kind, got = outcome(lambda: call(with_arrays(f, wrong)))
    if all(b is None for _, b in wrong.made):
        return "unchanged"
    if kind == "refused":
        message, param = str(got), key.partition(":")[2]
        if len(message) > 300 or "\n" in message or not re.search(rf"\b{re.escape(param)}\b", message):
            return f"{type(got).__name__}: {message[:200]}"
        reshaped = any(b is not None and converted(a, b).shape != a.shape for a, b in wrong.made)
        return None if base_key(key) in WRITTEN or reshaped else f"refused: {message}"
    if base_key(key) in WRITTEN:
        return "taken, so an update would be lost in a copy"
    same_values = changing(key, lambda a: None if (b := make(a)) is None else converted(a, b))
    return None if same(got, call(with_arrays(f, same_values))) else "converted to other values"


@pytest.mark.parametrize("name", SWEPT)
def test_an_array_of_a_wrong_kind_is_converted_or_refused_in_one_short_line_naming_it(name):
    """An input is converted, giving the bits of a call with the converted values, or refused only
    where the conversion changes its shape (a list of an empty array); an argument written in place
    is refused.  A refusal is one line of at most 300 characters that names the argument."""
    f = getattr(dz, name)
    faults, varied = {}, 0
    for variant, call in array_calls(name).items():
        for key in array_keys(call, f):
            for kind, make in WRONG_KINDS.items():
                fault = wrong_kind_fault(call, f, key, make)
                varied += fault != "unchanged"
                if fault not in (None, "unchanged"):
                    faults[f"{variant}:{key}:{kind}"] = fault
    assert varied
    assert not faults


def test_the_wrong_kinds_reach_every_array_parameter():
    want, got = set(), set()
    for name in SWEPT:
        obj = getattr(dz, name)
        methods = (
            [m for m, v in vars(obj).items() if callable(v) and not m.startswith("_")] if isinstance(obj, type) else []
        )
        for path, f in [(name, obj)] + [(f"{name}.{m}", getattr(obj, m)) for m in methods]:
            want |= {f"{path}:{p}" for p, annotation in parameters(f).items() if is_array(annotation)}
        for call in array_calls(name).values():
            got |= set(array_keys(call, obj))
    assert want - got == set()
    for name in NO_ARRAY_ARGUMENT:
        assert not any(is_array(a) for a in parameters(getattr(dz, name)).values()), name
