"""theta_contract_grad in pure Python, operation by operation: the kernel rows, then the banded contraction.

Python floats round every product and sum by itself and math.exp is the C library's exp, so this
oracle gives the kernels' bits.  `numpy_reference` is the same maths vectorised in NumPy (matmul
through BLAS, reference/theta_contract_grad.py), a second, independent formulation that agrees only to
rounding.
"""

import math

import numpy as np

import reference.theta_contract_grad as reference

REFLECT = (-1.0, 1.0, -1.0)
BAND_ROWS = 32


def kernel_rows(u, jac, ls, sign, U):
    """(B, G, 4, n_train) float64: the symmetrised kernel and its three theta-derivatives."""
    u, jac, ls, sign, U = (np.asarray(x, np.float64).tolist() for x in (u, jac, ls, sign, U))
    B, G, n_train = len(u), len(sign), len(U)
    out = np.empty((B, G, 4, n_train))
    for b in range(B):
        ub = u[b]
        v = [REFLECT[a] * ub[a] for a in range(3)]
        J = jac[b]
        for g in range(G):
            ell = ls[g]
            q = [ell[a] * ell[a] for a in range(3)]
            s = sign[g]
            for n in range(n_train):
                Un = U[n]
                x = [(ub[a] - Un[a]) / ell[a] for a in range(3)]
                y = [(v[a] - Un[a]) / ell[a] for a in range(3)]
                sa = ((0.0 + x[0] * x[0]) + x[1] * x[1]) + x[2] * x[2]
                sb = ((0.0 + y[0] * y[0]) + y[1] * y[1]) + y[2] * y[2]
                ka = math.exp(sa * -0.5)
                kb = math.exp(sb * -0.5)
                out[b, g, 0, n] = (s * kb + ka) * 0.5
                D = []
                for a in range(3):
                    da = -(ub[a] - Un[a]) / q[a]
                    db = -(ub[a] - REFLECT[a] * Un[a]) / q[a]
                    D.append(((db * kb) * s + da * ka) * 0.5)
                for c in range(3):
                    out[b, g, 1 + c, n] = (D[0] * J[0][c] + D[1] * J[1][c]) + D[2] * J[2][c]
    return out


def banded_sum(weights, column):
    """sum_r weights[r] * column[r] in bands of 32 rows, each summed from 0.0 and added to a total from 0.0."""
    total = 0.0
    for r0 in range(0, len(weights), BAND_ROWS):
        part = 0.0
        for w, c in zip(weights[r0 : r0 + BAND_ROWS], column[r0 : r0 + BAND_ROWS]):
            part = part + w * c
        total = total + part
    return total


def theta_contract_grad(
    kernel_coordinates,
    coordinate_jacobian,
    trend_rows,
    training_coordinates,
    group_parity_sign,
    group_length_scale,
    group_term_count,
    group_column_count,
    group_padded_column_count,
    group_piece_offset,
    group_piece_index,
    group_block_offset,
    coefficient_blocks_real,
    coefficient_blocks_imag,
    n_pieces,
    n_elements,
    n_order,
):
    """(C (B, P, E, O), dC (B, 3, P, E, O)) complex128; pieces that no group lists read zero."""
    K = kernel_rows(
        kernel_coordinates, coordinate_jacobian, group_length_scale, group_parity_sign, training_coordinates
    )
    trend = np.asarray(trend_rows, np.float64)
    B, G = trend.shape[:2]
    n_train = K.shape[3]
    EO = n_elements * n_order
    re = np.asarray(coefficient_blocks_real, np.float64).ravel()
    im = np.asarray(coefficient_blocks_imag, np.float64).ravel()
    out = np.zeros((B, 4, n_pieces * EO), np.complex128)
    for g in range(G):
        nt, nc, npad = (int(a[g]) for a in (group_term_count, group_column_count, group_padded_column_count))
        base = int(group_block_offset[g])
        R = nt + n_train
        block_re = re[base : base + R * npad].reshape(R, npad)
        block_im = im[base : base + R * npad].reshape(R, npad)
        for b in range(B):
            for ch in range(4):
                w = trend[b, g, ch, :nt].tolist() + K[b, g, ch].tolist()
                for col in range(nc):
                    p = int(group_piece_index[int(group_piece_offset[g]) + col // EO])
                    tr = banded_sum(w, block_re[:, col].tolist())
                    ti = banded_sum(w, block_im[:, col].tolist())
                    out[b, ch, p * EO + col % EO] = complex(tr, ti)
    out = out.reshape(B, 4, n_pieces, n_elements, n_order)
    return out[:, 0].copy(), out[:, 1:].copy()


def numpy_reference(**args):
    """(C, dC, C_scale, dC_scale) of the NumPy form in reference/ (which the benchmarks time the kernel
    against): the same maths vectorised, with per entry the sum of the magnitudes of its terms, against
    which a difference of rounding is measured."""
    return reference.theta_contract_grad(**args, scale=True)
