"""Fixtures of the PN tests: fits of the module's own 4PN arm."""

import functools

import pytest

from tests.pn import oracle_build_extension_pack as oracle


@functools.cache
def _fit(q, chi1z, chi2z, modes, ratio_powerlaw):
    ratio = (lambda v: 1 + 2 * v**3) if ratio_powerlaw else None
    return oracle.pn_fit(q, chi1z, chi2z, modes=modes, ratio=ratio)


@pytest.fixture(scope="session")
def pn_fit():
    """pn_fit(q, chi1z, chi2z, modes=oracle.MODES, ratio=False) -> the fit arrays of
    oracle.pn_fit (E = 8, O = 12, ten orbits from x = 0.05 on breaks [0, 20 pi]), as a fresh dict
    of the cached arrays; ratio=True multiplies the modes by 1 + 2 v^3."""

    def make(q, chi1z, chi2z, modes=oracle.MODES, ratio=False):
        return dict(_fit(q, chi1z, chi2z, tuple(modes), ratio))

    return make
