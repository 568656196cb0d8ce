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
# Both rows, half the samples in the tail, in the working precision of `bits`.
ASSEMBLE = (
    "dz.assemble_imr{bits}(np.ones((2, 3, 8), np.complex{cbits}), np.array([0, 2], np.int32), "
    "np.ones((2, 1, 4), np.complex{cbits}), np.zeros(2, np.int32), 4, np.zeros((2, 8)), np.zeros(2), np.zeros(2), "
    "np.ones(2), 1.0, 0.5, 0.9, np.ones((2, 2)), np.ones((2, 2)))"
)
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
        ("dz.project_phi(np.ones((2, 3, 9)), np.arange(8), np.zeros(8), np.eye(4))", False, ["project_phi"]),
        (ASSEMBLE, False, ["assemble_imr"]),
    ],
)
@pytest.mark.parametrize("bits", [64, 32])
def test_each_call_launches_its_labelled_kernels(kernel_labels, call, mixing, expected, bits):
    setup = SETUP + (MIX if mixing else "")
    setup = setup.format(bits=bits, cbits=2 * bits)
    before = kernel_labels(setup)
    after = kernel_labels(setup + call.format(bits=bits, cbits=2 * bits) + "\n")
    assert after[len(before) :] == expected
