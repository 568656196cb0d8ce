"""Oracle of swsph_extras64: np.interp per table entry, then (v * s_rot) / M_f in float64 scalars."""

import numpy as np


def swsph_extras_oracle(chi_grid, wtab, is_mode, ctab_re, ctab_im, kvalid, chi_f, M_f, s_rot):
    B, P = len(chi_f), len(wtab)
    nblk, nl = ctab_re.shape[:2]
    rates = np.zeros((B, P))
    re = np.zeros((B, nblk, nl, nl))
    im = np.zeros((B, nblk, nl, nl))
    with np.errstate(all="ignore"):
        for b in range(B):
            x = chi_f[b]
            for p in range(P):
                if is_mode[p]:
                    v = np.float64(np.interp(x, chi_grid, wtab[p]))
                    rates[b, p] = (v * np.float64(s_rot)) / M_f[b]
            for k in range(nblk):
                for r in range(nl):
                    for c in range(nl):
                        if max(r, c) < kvalid[k]:
                            re[b, k, r, c] = np.interp(x, chi_grid, ctab_re[k, r, c])
                            im[b, k, r, c] = np.interp(x, chi_grid, ctab_im[k, r, c])
    mixing = np.empty(re.shape, np.complex128)
    mixing.real, mixing.imag = re, im
    return rates, mixing
