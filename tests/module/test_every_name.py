"""Every name real: each of the module's public names, called once on a small valid input.

One table row per base name gives a small valid call and the shapes and dtypes its result must
have; the `_serial` twins, the `_device` twin and the `_host` twins that are functions of their
own run the row of their base name, and the `_host` aliases that are the base name's own object
are checked as that object.  No name may still be a placeholder raising NotImplementedError.
"""

import pytest

from redivazidaduv import dizevezaze as dz
from tests.module.name_cases import ATTRIBUTES, CASES, after_finalize_calls, base_of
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
