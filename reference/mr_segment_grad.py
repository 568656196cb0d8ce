"""mr_segment_grad in NumPy: the ramp, the element search and Clenshaw's sum vectorised over rows and
samples, np.exp for the rewind rotation, the mixing as sums of products.  The benchmarks time the kernel
against it.  `Arguments` is the kernel's argument list, which this form and the tests' exact oracle both
read their arguments through.
"""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True, kw_only=True)
class Arguments:
    """mr_segment_grad's arguments by name, in its order (want_time_derivative False unless given)."""

    ring_breaks: np.ndarray
    ring_coefficients: np.ndarray
    ring_coefficient_gradients: np.ndarray
    plunge_breaks: np.ndarray
    plunge_coefficients: np.ndarray
    plunge_coefficient_gradients: np.ndarray
    rewind_rate: np.ndarray
    rewind_rate_gradient: np.ndarray
    mixing_blocks: np.ndarray
    mixing_matrices: np.ndarray
    mixing_matrix_chi_slopes: np.ndarray
    remnant_spin_gradient: np.ndarray
    t: np.ndarray
    t_split: float
    t_blend_end: float
    want_time_derivative: bool = False


SEGMENT_ROWS = 8  # rows per block


def locate(breaks, t):
    """Clamped time, element, local coordinate and half-width, as arrays over the samples t."""
    E = len(breaks) - 1
    x = np.clip(t, breaks[0], breaks[E])
    e = np.clip(np.searchsorted(breaks, x, side="right") - 1, 0, E - 1)
    lo, width = breaks[e], breaks[e + 1] - breaks[e]
    return x, e, 2.0 * (x - lo) / width - 1.0, 0.5 * width


def series(c, u, hw=None):
    """Clenshaw over the last axis of c (rows, N, O) at u (rows, N), with the time derivative when hw is given."""
    u2 = 2.0 * u
    b1 = b2 = d1 = d2 = 0.0
    for k in range(c.shape[-1] - 1, 0, -1):
        if hw is not None:
            d1, d2 = u2 * d1 + 2.0 * b1 - d2, d1
        b1, b2 = u2 * b1 + c[..., k] - b2, b1
    value = u * b1 + c[..., 0] - b2
    return value, ((u * d1 + b1 - d2) / hw if hw is not None else None)


def mr_segment_grad(**args):
    """mr_segment_grad in NumPy, SEGMENT_ROWS rows at a time, with its arguments by name: (h, dh), and
    dh/dt with want_time_derivative."""
    a = Arguments(**args)
    rc, rg, pc, pg = (
        a.ring_coefficients,
        a.ring_coefficient_gradients,
        a.plunge_coefficients,
        a.plunge_coefficient_gradients,
    )
    want, t = a.want_time_derivative, a.t
    B, P = rc.shape[:2]
    N = t.shape[1]
    ts, te = a.t_split, a.t_blend_end
    h = np.empty((B, P, N), np.complex128)
    dh = np.empty((B, 3, P, N), np.complex128)
    dhdt = np.empty((B, P, N), np.complex128) if want else None
    for b0 in range(0, B, SEGMENT_ROWS):
        rows = slice(b0, b0 + SEGMENT_ROWS)
        at = np.arange(B)[rows, None]
        tr = t[rows]
        tau = np.clip((tr - ts) / (te - ts), 0.0, 1.0)
        w = 0.5 * (1.0 - np.cos(np.pi * tau))
        dw = np.where((ts < tr) & (tr < te), np.sin(np.pi * tau) * (0.5 * np.pi) / (te - ts), 0.0)
        xr, er, ur, hwr = locate(a.ring_breaks, tr)
        _, ep, up, hwp = locate(a.plunge_breaks, tr)
        for i, block in enumerate(a.mixing_blocks):
            pieces = [p for p in block if p >= 0]
            X, Y, T = [], [], []
            for p in pieces:
                V, dV = series(rc[at, p, er], ur, hwr if want else None)
                omega = a.rewind_rate[rows, p, None]
                rot = np.exp(1j * (omega * xr))
                X.append(rot * V)
                Y.append(
                    [
                        rot
                        * (series(rg[at, j, p, er], ur)[0] + 1j * (xr * a.rewind_rate_gradient[rows, j, p, None]) * V)
                        for j in range(3)
                    ]
                )
                if want:
                    T.append(rot * (dV + 1j * omega * V))
            for r, q in enumerate(pieces):
                F = a.mixing_matrices[rows, i, r, :, None]
                K = a.mixing_matrix_chi_slopes[rows, i, r, :, None]
                M = sum(F[:, k] * X[k] for k in range(len(pieces)))
                L = sum(K[:, k] * X[k] for k in range(len(pieces)))
                Pl, dPl = series(pc[at, q, ep], up, hwp if want else None)
                h[rows, q] = (1.0 - w) * Pl + w * M
                for j in range(3):
                    MG = sum(F[:, k] * Y[k][j] for k in range(len(pieces)))
                    dP = series(pg[at, j, q, ep], up)[0]
                    dh[rows, j, q] = (1.0 - w) * dP + w * (a.remnant_spin_gradient[rows, j, None] * L + MG)
                if want:
                    MT = sum(F[:, k] * T[k] for k in range(len(pieces)))
                    dhdt[rows, q] = (1.0 - w) * dPl + w * MT + (M - Pl) * dw
    return (h, dh, dhdt) if want else (h, dh)
