"""The kernel labels each evaluator call launches, as Kokkos Tools see them."""

import pytest

SETUP = """
import numpy as np
ev = dz.BatchEvaluator{bits}(np.linspace(0, 4, 5).astype(np.float{bits}), np.array([0, 2, -1], np.int32), 1.0)
c = np.zeros((2, 3, 4, 3), np.complex{cbits})
c[:, 0, :, 0] = np.arange(4) + 0.5
c[:, 0, :, 1] = 0.5
ev.set_coefficients(c)
ev.set_gradient_coefficients(np.ones((2, 6, 4, 3), np.complex{cbits}))
phi = np.linspace(0, 4, 700).astype(np.float{bits})
"""
MIX = "ev.set_mixing(np.ones((2, 1, 2, 2), np.complex{cbits}), np.array([[1, 2]], np.int32))\n"


@pytest.mark.parametrize(
    ("call", "mixing", "expected"),
    [
        ("ev.evaluate(phi)", False, ["evaluate"]),
        ("ev.evaluate(phi)", True, ["evaluate", "swsph_mixing"]),
        ("ev.evaluate_time(phi, 0)", False, ["evaluate_time", "evaluate_time_pieces"]),
        ("ev.evaluate_time(phi, 0, warm_start=1)", True, ["evaluate_time", "evaluate_time_pieces", "swsph_mixing"]),
        ("ev.evaluate_grad(phi)", True, ["evaluate_grad"]),
        ("ev.evaluate_time_grad(phi, 0)", True, ["evaluate_time_grad", "evaluate_time_grad_pieces"]),
        ("dz.evaluate_batch(np.linspace(0, 4, 5), np.ones((2, 3, 4, 3)), phi.astype(float))", False, ["evaluate"]),
    ],
)
@pytest.mark.parametrize("bits", [64, 32])
def test_each_call_launches_its_labelled_kernels(kernel_labels, call, mixing, expected, bits):
    setup = SETUP + (MIX if mixing else "")
    setup = setup.format(bits=bits, cbits=2 * bits)
    before = kernel_labels(setup)
    after = kernel_labels(setup + call + "\n")
    assert after[len(before) :] == expected


HYBRID = """
import numpy as np
pack = (np.array([0.0, 1.0, 2.0]), np.ones((4, 2)), np.array([0.0, 1.0, 2.0]), np.ones((2, 4, 2), np.complex128),
        np.array([1, -2], np.int32), 1.0)
"""


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        ("dz.evaluate_hybrid(*pack, np.linspace(0, 2, 3000))", ["hybrid_synthesis"]),
        ("dz.evaluate_hybrid_host(*pack, np.linspace(0, 2, 30), np.ones(30), 40)", ["hybrid_synthesis"]),
        (
            "dz.evaluate_hybrid_batch(pack[0], [0, 3], pack[1], [0, 2], *pack[2:], np.ones((1, 9)))",
            ["hybrid_synthesis_batch"],
        ),
    ],
)
def test_hybrid_synthesis_launches_its_labelled_kernel(kernel_labels, call, expected):
    before = kernel_labels(HYBRID)
    after = kernel_labels(HYBRID + call + "\n")
    assert after[len(before) :] == expected
