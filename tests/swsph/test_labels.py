"""The kernel labels each harmonic call launches, as Kokkos Tools see them."""

import pytest

SETUP = """
import numpy as np
from tests.swsph.test_surface import base
args = {name: base(name) for name in (
    "swsh_weights64", "swsph_extras32", "mr_segment_grad", "mr_blend64", "mr_blend32", "imr_join_grad"
)}
"""


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        ("dz.swsh_weights64{s}(**args['swsh_weights64'])", ["swsh_weights"]),
        ("dz.swsph_extras64{s}(**args['swsph_extras32'])", ["swsph_rates", "swsph_mixing"]),
        ("dz.swsph_extras32{s}(**args['swsph_extras32'])", ["swsph_rates", "swsph_mixing"]),
        ("dz.mr_segment_grad{s}(**args['mr_segment_grad'])", ["mr_segment_grad"]),
        ("dz.mr_segment_grad{s}(**dict(args['mr_segment_grad'], want_time_derivative=False))", ["mr_segment_grad"]),
        ("dz.mr_blend64{s}(**args['mr_blend64'])", ["mr_blend"]),
        ("dz.mr_blend32{s}(**args['mr_blend32'])", ["mr_blend"]),
        ("dz.imr_join_grad{s}(**args['imr_join_grad'])", ["imr_join_grad"]),
    ],
)
@pytest.mark.parametrize("suffix", ["", "_serial"], ids=["openmp", "serial"])
def test_each_call_launches_its_labelled_kernels(kernel_labels, call, expected, suffix):
    before = kernel_labels(SETUP)
    after = kernel_labels(SETUP + call.format(s=suffix) + "\n")
    assert after[len(before) :] == expected
