"""Oracle of median_h2_batch: the squared median over each row's grid of |h_j(v)| and its theta-gradient.

The median of N magnitudes is the middle one of the sorted sequence for odd N and the mean of the
two middle ones for even N.  The sort is NumPy's stable argsort: ascending, NaN after every number,
equal magnitudes by sample index.  With a = |h_j| and Dh_p = (dh_j/dv) dv_p + dh_j/dtheta_p at the
M middle samples (in sorted order), med = (sum a) / M and

    med2 = med med,   dmed2_p = (sum Re(conj(h) Dh_p) / max(a, 1e-300)) / M * (med + med),

the floor also taken for a NaN magnitude.  The magnitudes are np.hypot of the module's weights
(pn4_weights_batch: np.hypot is the C library's hypot, Python's math.hypot is not); the partials are
pn4_dmode_batch's at the middle samples; the rest runs in Python floats, one operation at a time, in
the order the function promises, so it gives the kernel's bits.
"""

import numpy as np

FLOOR = 1e-300


def middle_samples(magnitudes):
    """The middle sample indices of one grid, in sorted order."""
    N = len(magnitudes)
    order = np.argsort(magnitudes, kind="stable")
    return [int(order[N // 2])] if N % 2 else [int(order[N // 2 - 1]), int(order[N // 2])]


def median_h2(dv, weights, partials, pnIdx):
    """(med2 (B, K), dmed2 (B, 3, K)) from the (B, 8, N) weights and the (B, 32, N) partials."""
    B, _, N = weights.shape
    K = len(pnIdx)
    mag = np.hypot(weights.real, weights.imag)
    med2, dmed2 = np.zeros((B, K)), np.zeros((B, 3, K))
    for b in range(B):
        for k, j in enumerate(int(j) for j in pnIdx):
            if j < 0:
                continue
            mid = middle_samples(mag[b, j])
            S, D = 0.0, [0.0, 0.0, 0.0]
            for n in mid:
                hr, hi = float(weights[b, j, n].real), float(weights[b, j, n].imag)
                a = float(mag[b, j, n])
                S = S + a
                den = a if a > FLOOR else FLOOR
                for p in range(3):
                    dvp = float(dv[b, p, n])
                    Dre = float(partials[b, 4 * j, n].real) * dvp + float(partials[b, 4 * j + 1 + p, n].real)
                    Dim = float(partials[b, 4 * j, n].imag) * dvp + float(partials[b, 4 * j + 1 + p, n].imag)
                    D[p] = D[p] + (hr * Dre + hi * Dim) / den
            M = len(mid)
            med = S / M
            med2[b, k] = med * med
            for p in range(3):
                dmed2[b, p, k] = (D[p] / M) * (med + med)
    return med2, dmed2
