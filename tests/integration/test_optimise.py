"""examples/optimise.py: L-BFGS-B on the likelihood after latest_start reaches one point from every start."""

import numpy as np

from examples import optimise
from examples.chain import Chain


def test_every_start_reaches_the_same_maximum(chain_model):
    results, injection = optimise.optimise(chain_model)
    assert len(results) == len(optimise.STARTS) == 6
    assert all(r.success for r in results), [r.message for r in results]
    ends = np.array([r.x for r in results])
    assert np.ptp(ends, axis=0).max() < 1e-3
    best = np.array([r.fun for r in results])
    assert np.ptp(best) < 1e-6 * abs(best).max()
    # A maximum: no lower than the injection's own point (the noise moves the maximum off it).
    at_injection, _ = optimise.negative_log_likelihood(Chain(chain_model), injection)(optimise.THETA0)
    assert best.max() <= at_injection
    assert 0.5 < injection.snr2_scored / injection.snr2_full < 1.0


def test_full_reports_log_l_at_the_theta_it_reports(chain_model):
    """Scoring every sample, line searches stop on the steps; an abnormal one leaves r.fun at another point
    than r.x, and the report gives log L at r.x."""
    results, injection = optimise.optimise(chain_model, cut=False)
    f = optimise.negative_log_likelihood(Chain(chain_model), injection)
    for r in results:
        assert r.log_likelihood == -f(r.x)[0]
    # What makes the test bite: some r.fun is not -log L at r.x.
    assert any(r.log_likelihood != -r.fun for r in results)
