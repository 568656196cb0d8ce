"""theta_contract_grad in NumPy: the symmetrised kernel rows by np.exp with their theta-derivatives (the
coordinate Jacobian folded in by einsum), then per group one contraction of the stacked trend and kernel
rows (B x 4 channels) with the group's coefficient block, through BLAS, scattered into (B, P, E, O) and
(B, 3, P, E, O).  The benchmarks time the kernel against it; the tests check the kernel against it to
rounding, beside their exact oracle.
"""

import numpy as np

REFLECT = np.array([-1.0, 1.0, -1.0])  # the exchange q -> 1/q, chi1z <-> chi2z in the symmetric coordinates


def theta_contract_grad(
    *,
    kernel_coordinates,
    coordinate_jacobian,
    trend_rows,
    training_coordinates,
    group_parity_sign,
    group_length_scale,
    group_term_count,
    group_column_count,
    group_padded_column_count,
    group_block_offset,
    group_piece_offset,
    group_piece_index,
    coefficient_blocks_real,
    coefficient_blocks_imag,
    n_pieces,
    n_elements,
    n_order,
    scale=False,
):
    """(C, dC); with scale=True also (C_scale, dC_scale): per entry the sum of the magnitudes of its terms,
    against which a difference of rounding is measured.  Pieces that no group lists are zero."""
    u = np.asarray(kernel_coordinates, np.float64)
    J = np.asarray(coordinate_jacobian, np.float64)
    U = np.asarray(training_coordinates, np.float64)
    trend = np.asarray(trend_rows, np.float64)
    re = np.asarray(coefficient_blocks_real, np.float64).ravel()
    im = np.asarray(coefficient_blocks_imag, np.float64).ravel()
    B, nP, EO = len(u), n_pieces, n_elements * n_order
    out = np.zeros((B, 4, nP * EO), np.complex128)
    magnitude = np.zeros((B, 4, nP * EO)) if scale else None
    dA = u[:, None, :] - U[None, :, :]  # (B, n_train, 3)
    dB = (u * REFLECT)[:, None, :] - U[None, :, :]
    for g in range(len(group_term_count)):
        ell, sign = np.asarray(group_length_scale, np.float64)[g], float(group_parity_sign[g])
        nt, nc, npad = (int(a[g]) for a in (group_term_count, group_column_count, group_padded_column_count))
        kA = np.exp(-0.5 * np.sum((dA / ell) ** 2, axis=2))
        kB = np.exp(-0.5 * np.sum((dB / ell) ** 2, axis=2))
        # dk(u)/du_a = -(u_a - U_a) / l_a^2 k(u); the image's carries the reflection of u_a.
        du = 0.5 * (-dA / ell**2 * kA[..., None] + sign * (-dB / ell**2 * REFLECT) * kB[..., None])
        R = nt + len(U)
        W = np.empty((B, 4, R))
        W[:, :, :nt] = trend[:, g, :, :nt]
        W[:, 0, nt:] = 0.5 * (kA + sign * kB)
        W[:, 1:, nt:] = np.einsum("bna,bac->bcn", du, J)
        W = W.reshape(B * 4, R)
        lo = int(group_block_offset[g])
        block_re = re[lo : lo + R * npad].reshape(R, npad)[:, :nc]
        block_im = im[lo : lo + R * npad].reshape(R, npad)[:, :nc]
        cols = np.arange(nc)
        first = int(group_piece_offset[g])
        dest = np.asarray(group_piece_index)[first + cols // EO].astype(np.int64) * EO + cols % EO
        out[:, :, dest] = (W @ block_re + 1j * (W @ block_im)).reshape(B, 4, nc)
        if scale:
            magnitude[:, :, dest] = (np.abs(W) @ np.hypot(block_re, block_im)).reshape(B, 4, nc)
    shape = (B, 4, nP, n_elements, n_order)
    out = out.reshape(shape)
    if not scale:
        return out[:, 0], out[:, 1:]
    magnitude = magnitude.reshape(shape)
    return out[:, 0], out[:, 1:], magnitude[:, 0], magnitude[:, 1:]
