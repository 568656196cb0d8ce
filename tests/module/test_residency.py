"""Residency tracker: residency_begin, residency_end and residency_active."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits, cnormal, exact

NESTED = "residency tracking is already active (nesting is not supported: one global Kokkos::Tools callback set)"
IDLE = "residency tracking is not active"
KEYS = [
    "h2d",
    "d2h",
    "h2h",
    "d2d",
    "bytes_h2d",
    "bytes_d2h",
    "bytes_h2h",
    "bytes_d2d",
    "fences",
    "launches",
    "dropped_events",
    "events",
]
COPIES = ["h2d", "d2h", "h2h", "d2d"]


@pytest.fixture(autouse=True)
def idle_tracker():
    """Every test starts and ends with tracking off, whatever it left behind."""
    if dz.residency_active():
        dz.residency_end()
    yield
    if dz.residency_active():
        dz.residency_end()


def project_once():
    return dz.project_phi(np.ones((1, 2, 4), np.complex128), np.array([0, 2], np.int64), np.zeros(2), np.eye(2))


def evaluator():
    ev = dz.BatchEvaluator64(np.array([0.0, 1.0]), np.array([1], np.int32), 1.0)
    ev.set_coefficients(np.ones((2, 1, 1, 3), np.complex128))
    return ev


def tracked(call, **begin):
    dz.residency_begin(**begin)
    call()
    return dz.residency_end()


def not_fences(events):
    return [e for e in events if e[0] != "fence"]


def test_one_projection_logs_one_launch_between_fences():
    out = tracked(project_once)
    assert list(out) == KEYS
    assert not_fences(out["events"]) == [("launch", "project_phi", "", "", 0)]
    assert out["launches"] == 1 and out["fences"] == len(out["events"]) - 1
    assert all(e[1:] == (e[1], "", "", 0) for e in out["events"])
    assert [out[k] for k in COPIES] == [0] * 4 and out["dropped_events"] == 0


def test_a_scalar_read_is_one_host_to_host_copy():
    ev = evaluator()
    out = tracked(ev.tau_nonconverged_count)
    assert not_fences(out["events"]) == [("copy", "Scalar<-tau_nonconverged_counter", "Host", "Host", 8)]
    assert [out[k] for k in COPIES] == [0, 0, 1, 0]
    assert [out["bytes_" + k] for k in COPIES] == [0, 0, 8, 0]
    assert out["launches"] == 0 and out["fences"] == len(out["events"]) - 1


def calls():
    ev = evaluator()
    project_once()
    ev.tau_nonconverged_count()
    ev.evaluate(np.zeros(3))


@pytest.mark.parametrize("cap", [0, 2, 4096, 2**64 - 1])
def test_max_events_bounds_the_log_and_every_event_is_counted(cap):
    full = tracked(calls)
    out = tracked(calls, max_events=cap)
    total = out["fences"] + out["launches"] + sum(out[k] for k in COPIES)
    assert total == len(full["events"]) and full["dropped_events"] == 0
    assert out["events"] == full["events"][:cap]
    assert out["dropped_events"] == total - len(out["events"])


def test_the_default_log_holds_4096_events():
    ev = evaluator()

    def many():
        for _ in range(1400):
            ev.tau_nonconverged_count()  # a copy and two fences, no launch

    out = tracked(many)
    total = out["fences"] + out["h2h"]
    assert out["h2h"] == 1400 and out["bytes_h2h"] == 8 * 1400 and total > 4096
    assert len(out["events"]) == 4096 and out["dropped_events"] == total - 4096


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5])
def test_max_events_outside_uint64_is_a_type_error(bad):
    with pytest.raises(TypeError):
        dz.residency_begin(bad)
    assert not dz.residency_active()


def test_begin_twice_refuses_and_the_first_period_keeps_counting():
    dz.residency_begin()
    project_once()
    with pytest.raises(RuntimeError, match=exact(NESTED)):
        dz.residency_begin(0)
    assert dz.residency_active()
    project_once()
    out = dz.residency_end()
    assert out["launches"] == 2 and len(out["events"]) == out["launches"] + out["fences"]


def test_end_twice_refuses_and_a_new_period_starts_from_zero():
    assert not dz.residency_active()
    dz.residency_begin()
    assert dz.residency_active()
    project_once()
    assert dz.residency_end()["launches"] == 1
    assert not dz.residency_active()
    with pytest.raises(RuntimeError, match=exact(IDLE)):
        dz.residency_end()
    project_once()  # not counted: tracking is off
    out = tracked(lambda: None)
    assert out == dict.fromkeys(KEYS[:-1], 0) | {"events": []}


def test_results_do_not_change_while_tracking(rng):
    y = cnormal(rng, (3, 2, 40))
    args = y, np.arange(30, dtype=np.int64), rng.uniform(size=30), rng.normal(size=(4, 5))
    want = dz.project_phi(*args)
    dz.residency_begin(1)
    got = dz.project_phi(*args)
    ev = evaluator()
    ev.evaluate(np.zeros(3))  # a tracker left on does not break the calls that follow
    assert_same_bits(got, want)


# A gc collection runs while residency_end builds its result (before `out` is bound), and its
# callback asks the tracker: the tracker's mutex must be free by then, or the call deadlocks.
GC_DURING_END = """
import gc
import numpy as np
from redivazidaduv import dizevezaze as dz

seen = []
gc.callbacks.append(lambda phase, info: seen.append(("out" in globals(), dz.residency_active())))
dz.residency_begin()
for _ in range(300):
    dz.project_phi(np.ones((1, 1, 3), np.complex128), np.zeros(2, np.int64), np.zeros(2), np.eye(2))
seen.clear()
gc.set_threshold(1)
out = dz.residency_end()
gc.set_threshold(2000)
print(len(out["events"]), (False, False) in seen)
"""


def test_a_gc_callback_during_end_can_ask_whether_tracking_is_on(run_threads):
    out = run_threads(GC_DURING_END, threads=(2,), timeout=60)[2]
    assert out.split() == ["900", "True"]


# Tracking left on at exit: the pools' views are freed by exit-time destructors, and every free
# fences, so Kokkos calls the tracker's callbacks while the process tears down.
EXIT_WHILE_TRACKING = """
import numpy as np
from redivazidaduv import dizevezaze as dz

ev = dz.BatchEvaluator64(np.array([0.0, 1.0]), np.array([1], np.int32), 1.0)
ev.set_coefficients(np.ones((2, 1, 1, 3), np.complex128))
misaligned = np.frombuffer(bytearray(8 * 5 + 3), np.float64, count=5, offset=3)
ev.evaluate(misaligned)
dz.assemble_imr64(np.ones((1, 1, 4), np.complex128), np.zeros(1, np.int32), np.ones((1, 1, 2), np.complex128),
                  np.zeros(1, np.int32), 2, np.frombuffer(bytearray(8 * 4 + 3), np.float64, count=4, offset=3)[None],
                  np.zeros(1), np.zeros(1), np.ones(1), 1.0, 0.5, 0.9, np.ones((1, 1), np.complex128),
                  np.ones((1, 1), np.complex128))
dz.residency_begin()
ev.evaluate(np.zeros(3))
if FINALIZE:
    print(dz.finalize_kokkos())
print("tracking", dz.residency_active())
"""


@pytest.mark.parametrize("finalize", [False, True], ids=["kokkos-live", "after-finalize"])
def test_exit_while_tracking_is_clean(run_threads, finalize):
    out = run_threads(EXIT_WHILE_TRACKING.replace("FINALIZE", str(finalize)), threads=(2,), timeout=60)[2]
    assert out.splitlines() == ["True"] * finalize + ["tracking True"]
