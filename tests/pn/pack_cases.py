"""Helpers of the extension-pack tests, scalar and batched."""

import numpy as np

from tests.pn import oracle_build_extension_pack as oracle


def omega_edge_of(fit):
    """The fit's orbital frequency at its first break, bit for bit as the builder forms it."""
    breaks = [float(b) for b in fit["breaks"]]
    span = breaks[-1] - breaks[0]
    der = oracle.cheb_derivative(breaks, fit["tau_coefs"])
    return 1.0 / oracle.cheb_eval_real(breaks, der, breaks[0] + 1e-9 * span)


def f22_edge_of(fit):
    return omega_edge_of(fit) / oracle.PI


def r(*shape):
    return np.zeros(shape)


def c(*shape):
    return np.zeros(shape, np.complex128)


def i32(*shape):
    return np.zeros(shape, np.int32)
