"""The kernel labels each glue call launches, as Kokkos Tools see them."""

import pytest

SETUP = """
import numpy as np
t = np.tile(np.linspace(0.0, 10.0, 11), (3, 1))
tau0 = np.array([2.0, 3.0, 4.0])
C = np.ones((2, 3, 4))
"""

SPAN = ["span_pack.bounds", "span_pack.gather"]
SCATTER = ["scatter_rows.zero", "scatter_rows"]


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        ("dz.span_pack64{s}(t, tau0, 6.0, 8.0, 7.0, 0.0)", [*SPAN, "span_pack.tail"]),
        ("dz.span_pack64{s}(t, tau0, 6.0, 8.0, 9.0, 0.0)", SPAN),  # i0 = J: no tail kernel
        ("dz.scatter64{s}(np.ones((2, 1, 3)), np.zeros(2, np.int32), np.ones(2, np.int32), 5)", SCATTER),
        (
            "dz.scatterc32{s}(np.ones((0, 1, 3), np.complex64), np.zeros(0, np.int32), np.zeros(0, np.int32), 5)",
            SCATTER,
        ),  # both kernels run on empty extents too
        ("dz.scatterb{s}(np.ones((2, 1, 3), np.uint8), np.zeros(2, np.int32), np.ones(2, np.int32), 0)", SCATTER),
        (
            "dz.fmin_starts64{s}(C, C, np.array([0, 2], np.int32), np.ones((2, 4)), np.ones(2))",
            ["fmin_starts.stencil", "fmin_starts.solve"],
        ),
        ("dz.grid_bounds64{s}(tau0, tau0, tau0, 1.0, 0.0, 1.0, True)", []),
    ],
)
@pytest.mark.parametrize("suffix", ["", "_serial"], ids=["openmp", "serial"])
def test_each_call_launches_its_labelled_kernels(kernel_labels, call, expected, suffix):
    before = kernel_labels(SETUP)
    after = kernel_labels(SETUP + call.format(s=suffix) + "\n")
    assert after[len(before) :] == expected
