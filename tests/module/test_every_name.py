"""Every name real: each of the module's public names, called once on a small valid input.

One table row per base name gives a small valid call and the shapes and dtypes its result must
have; the `_serial` twins, the `_device` twin and the `_host` twins that are functions of their
own run the row of their base name, and the `_host` aliases that are the base name's own object
are checked as that object.  No name may still be a placeholder raising NotImplementedError.
"""

import pytest

from redivazidaduv import dizevezaze as dz
from tests.module.name_cases import ATTRIBUTES, CASES, LABEL_VARIANTS, after_finalize_calls, base_of
from tests.surface import SURFACE


def test_the_table_covers_the_surface_and_nothing_else():
    assert len(SURFACE) == 101
    covered = {base_of(n) for n in SURFACE} - {"finalize_kokkos"} - set(ATTRIBUTES)
    assert covered == set(CASES)


@pytest.mark.parametrize("name", [n for n in SURFACE if n != "finalize_kokkos"])
def test_every_name_is_real(name):
    obj = getattr(dz, name)
    if name in ATTRIBUTES:
        assert type(obj) is ATTRIBUTES[name]
        return
    base = base_of(name)
    if name != base and obj is getattr(dz, base):
        return  # an alias: the base name's row calls this very object
    call, check = CASES[base]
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
    "BatchEvaluator64.evaluate": "RuntimeError: set_coefficients first",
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
        assert lines[1:-1] == want, threads
        assert lines[-1] == "0 True", threads  # nothing staged, no scatter counted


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


SCATTER = ["scatter_rows.zero", "scatter_rows"]  # both kernels, on empty extents and N = 0 too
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
    "scatter64": {"": SCATTER},
    "scatter32": {"": SCATTER},
    "scatterc64": {"": SCATTER},
    "scatterc32": {"": SCATTER, "empty": SCATTER},
    "scatterb": {"": SCATTER, "N0": SCATTER},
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
