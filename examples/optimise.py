"""A gradient optimiser on the chain: SciPy's L-BFGS-B recovers an injected source point.

    tools/sid run python3 -m examples.optimise [--full]

The data are the chain's hp at THETA0 plus white noise of a fixed seed (SNR about 40).  The likelihood is
Gaussian, log L = -sum (d - hp)^2 / (2 sigma^2), over the samples t >= latest_start(model, F_MIN) only: there
every row is running whatever theta, so log L has no step where theta moves a row's start, and the chain's
gradients (grad=True) are its whole gradient.  L-BFGS-B (bounds DOMAIN) runs from the STARTS, spread over
the domain, and prints each result, the point they reach and the share of the injection's SNR^2 the cut
drops.  --full scores every sample of the injection's grid instead (the model zero before its start): the
steps there stop the line searches short of the maximum.  Each result's log L is evaluated at the theta
printed beside it (after an abnormal line search SciPy's r.fun belongs to another point)."""

import argparse
from dataclasses import dataclass

import numpy as np
from scipy.optimize import minimize

from examples import model as M
from examples.chain import Chain

F_MIN = 0.0077  # above the fits' reach everywhere in DOMAIN: grad=True refuses extended rows
INCLINATION, AZIMUTH = 0.7, 1.9
THETA0 = np.array([2.3, 0.2, -0.1])
SNR, NOISE_SEED = 40.0, 6
STARTS = np.array(
    [
        [1.2, -0.4, -0.4],
        [3.8, 0.4, 0.4],
        [1.3, 0.4, -0.3],
        [3.6, -0.4, 0.3],
        [2.5, 0.0, 0.0],
        [1.8, -0.2, 0.45],
    ]
)


def tail(a, n):
    """The last n samples of a (..., N), zero before where N < n: a row on a longer grid ending at mr_hi."""
    if a.shape[-1] >= n:
        return a[..., a.shape[-1] - n :]
    return np.concatenate([np.zeros(a.shape[:-1] + (n - a.shape[-1],)), a], axis=-1)


@dataclass
class Injection:
    data: np.ndarray  # the samples scored: the last n of the chain's grid
    sigma: float
    snr2_full: float  # the noise-free signal's SNR^2 over its whole grid
    snr2_scored: float  # ... over the samples scored


def inject(chain, cut=True):
    """The data: hp at THETA0 plus noise, on the samples t >= latest_start (cut) or on the injection's grid."""
    out = chain(M.Sources(THETA0[None], F_MIN, INCLINATION, AZIMUTH))
    signal = out.hp[0]
    sigma = np.sqrt(np.sum(signal**2)) / SNR
    n = np.count_nonzero(out.t >= M.latest_start(chain.model, F_MIN)) if cut else signal.size
    noise = np.random.default_rng(NOISE_SEED).normal(0.0, sigma, signal.size)
    scored = tail(signal, n)
    return Injection(tail(signal + noise, n), sigma, SNR**2, float(np.sum(scored**2) / sigma**2))


def negative_log_likelihood(chain, injection):
    """theta -> (-log L, its gradient) over the scored samples."""
    n = injection.data.size

    def f(theta):
        out = chain(M.Sources(np.asarray(theta, float)[None], F_MIN, INCLINATION, AZIMUTH), grad=True)
        r = (injection.data - tail(out.hp[0], n)) / injection.sigma
        return 0.5 * np.dot(r, r), -(tail(out.dhp[0], n) @ r) / injection.sigma

    return f


def optimise(model, cut=True):
    """L-BFGS-B from each of STARTS: SciPy's results, each with log L at its theta (`log_likelihood`: after an
    abnormal line search r.fun is another point's), and the injection."""
    chain = Chain(model)
    injection = inject(chain, cut)
    f = negative_log_likelihood(chain, injection)
    bounds = [(lo, hi) for _, lo, hi in M.DOMAIN]
    results = [minimize(f, x0, method="L-BFGS-B", jac=True, bounds=bounds) for x0 in STARTS]
    for r in results:
        r.log_likelihood = -f(r.x)[0]
    return results, injection


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="score every sample of the injection's grid")
    args = parser.parse_args()
    model = M.build_model()
    results, injection = optimise(model, cut=not args.full)
    print(f"injection theta0 = {THETA0.tolist()}, f_min = {F_MIN}, SNR {SNR:g}; {injection.data.size} samples scored")
    print(f"the scored samples hold {injection.snr2_scored / injection.snr2_full:.2%} of the injection's SNR^2")
    print("  start                    success  calls     log L    theta")
    for x0, r in zip(STARTS, results):
        theta = "(" + ", ".join(f"{v:.5f}" for v in r.x) + ")"
        print(
            f"  {str(x0.tolist()):24s} {str(r.success):7s} {r.nfev:6d} {r.log_likelihood:9.3f}    {theta}  {r.message}"
        )
    xs = np.array([r.x for r in results])
    print(f"largest spread of the end points per coordinate: {np.ptp(xs, axis=0).max():.2e}")


if __name__ == "__main__":
    main()
