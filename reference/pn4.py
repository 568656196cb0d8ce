"""NumPy reference of the 4PN series (the tests' independent oracle and the benchmarks' baseline): energetics,
binding energy and the eight mode weights.

Written from the series' definitions, apart from the module's data file.  Every function takes
x or v and the source point (q, chi1z, chi2z) as Python floats, complex numbers or NumPy arrays
that broadcast (per-row values shaped (B, 1) against samples shaped (B, N)), and uses only
+ - * / with NumPy's sqrt and log, so it also runs at complex arguments (complex-step
derivatives).  The mode weights come back as separate real and imaginary series for the same
reason.

Weight order j: (2, 2), (2, 1), (3, 3), (3, 2), (4, 4), (4, 3), (5, 5), and the (5, 5) without
its factor delta.  m1 = q/(1+q) carries chi1z, m2 = 1/(1+q) carries chi2z.

The partials of the weights in u = (v, q, chi1z, chi2z), slot 4 j + p = d h_j / d u_p, come from
the same series twice over: by complex step (exact to rounding, the tests' reference) and in
forward mode with the small dual-number class `Dual` (the benchmarks' NumPy baseline).  The
derivatives of the source-point variables, as the series' definitions state them, are
transcribed in `variable_partials` so that both can be checked against them.
"""

import operator

import numpy as np

PI = 3.141592653589793
NORMALISER = 6.341323676169605  # 8 sqrt(pi/5) as the series stores it (the last digits are not pi's)
WEIGHTS = 8


class Source:
    """Variables of one source point (or of arrays of them)."""

    def __init__(self, q, chi1z, chi2z):
        self.q, self.c1, self.c2 = q, chi1z, chi2z
        self.m1 = q / (1 + q)
        self.m2 = 1 / (1 + q)
        self.nu = q / ((1 + q) * (1 + q))
        self.d = (q - 1) / (1 + q)
        self.S = (q * q * chi1z + chi2z) / ((1 + q) * (1 + q))
        self.Sg = (chi2z - q * chi1z) / (1 + q)


# ---------------------------------------------------------------------------------------------
# Energetics, functions of x = v^2.


def _flux_coefficients(p, ell):
    nu, d, S, Sg = p.nu, p.d, p.S, p.Sg
    return [
        -(3.7113095238095237 + 2.9166666666666665 * nu),
        12.566370614359172 - 4 * S - 1.25 * d * Sg,
        -4.928461199294532
        + 18.39484126984127 * nu
        + 3.6111111111111107 * nu**2
        + 8 * S**2
        + 8 * d * S * Sg
        + (2.0625 - 8 * nu) * Sg**2,
        -PI * (12.188988095238095 + 24.291666666666664 * nu)
        + (-4.5 + 30.22222222222222 * nu) * S
        + (-0.8125 + 10.75 * nu) * d * Sg,
        115.73171667561132
        - 16.304761904761907 * ell
        - 8.872053442382265 * nu
        - 31.21792328042328 * nu**2
        - 2.391975308641975 * nu**3
        - 50.26548245743669 * S
        - 16.231562043547264 * d * Sg
        - (15.234126984126984 + 43 * nu) * S**2
        - (24.553571428571427 + 43 * nu) * d * S * Sg
        + (-8.107142857142858 + 20.720238095238095 * nu + 43 * nu**2) * Sg**2,
        PI * (-32.31150793650794 + 124.27372685185185 * nu + 63.95006613756613 * nu**2)
        + (70.05364491475602 + 32.65608465608465 * nu - 104.07407407407406 * nu**2) * S
        + (28.37797619047619 + 14.674603174603174 * nu - 41.69444444444444 * nu**2) * d * Sg
        + (4.499999999999999 - 18.66666666666667 * nu) * S * Sg**2
        - 5.33333333333333 * S**3
        + (1.458333333333333 - 6 * nu) * d * Sg**3
        + 0.6666666666666679 * d * Sg * S**2,
        -117.50439072267731
        + 52.74308390022676 * ell
        + (-1180.9793953462527 + 169.2979591836735 * ell) * nu
        + 155.06145557561007 * nu**2
        + 13.640873015873016 * nu**3
        + 0.8333333333333333 * nu**4
        + PI
        * ((-36.302083333333336 + 192.76388888888889 * nu) * S + (-10.65922619047619 + 64.7733134920635 * nu) * d * Sg),
    ]


def _slope_brackets(p):
    """B4 .. B8 of the binding-energy slope (B8 without its logarithmic term)."""
    nu, d, S, Sg = p.nu, p.d, p.S, p.Sg
    B4 = 20.25 - 14.25 * nu + 0.25 * nu**2 + 24 * S**2 + 24 * d * S * Sg + 6 * (1 - 4 * nu) * Sg**2
    B5 = (11 - 6.777777777777778 * nu) * S + (3 - 3.333333333333333 * nu) * d * Sg
    B6 = 84.375 - 309.79703592583456 * nu + 12.916666666666666 * nu**2 + 0.05401234567901234 * nu**3
    B7 = (33.75 - 91.75 * nu + 2.4166666666666665 * nu**2) * S + (6.75 - 39 * nu + 1.25 * nu**2) * d * Sg
    B8 = (
        -310.078125
        + 1538.837968299396 * nu
        - 901.3279902620525 * nu**2
        + 1.741898148148148 * nu**3
        + 0.024755658436213992 * nu**4
    )
    return B4, B5, B6, B7, B8


def flux(x, q, chi1z, chi2z):
    """Energy flux F = 6.4 nu^2 x^5 (1 + f2 x + f3 x^(3/2) + ... + f8 x^4)."""
    p = Source(q, chi1z, chi2z)
    r = np.sqrt(x)
    f = _flux_coefficients(p, np.log(r))
    powers = [x, x * r, x * x, x * x * r, x**3, x**3 * r, x**4]
    return 6.4 * p.nu**2 * x**5 * (1 + sum(c * xp for c, xp in zip(f, powers)))


def dE_dx(x, q, chi1z, chi2z):
    """Slope of the binding energy, -(nu/4) (2 + e2 x + e3 x^(3/2) + ... + e8 x^4)."""
    p = Source(q, chi1z, chi2z)
    nu, d, S, Sg = p.nu, p.d, p.S, p.Sg
    r = np.sqrt(x)
    ell = np.log(r)
    B4, B5, B6, B7, B8 = _slope_brackets(p)
    e = [
        -(3 + 0.3333333333333333 * nu),
        23.33333333333333 * S + 10 * d * Sg,
        -B4,
        7 * B5,
        -B6,
        9 * B7,
        B8 + 59.733333333333334 * nu * (1 + 10 * ell),
    ]
    powers = [x, x * r, x * x, x * x * r, x**3, x**3 * r, x**4]
    return -(nu / 4) * (2 + sum(c * xp for c, xp in zip(e, powers)))


def angular_momentum(x, q, chi1z, chi2z):
    """Orbital angular momentum L = -(nu/2) (P_L - 2/sqrt(x))."""
    p = Source(q, chi1z, chi2z)
    nu, d, S, Sg = p.nu, p.d, p.S, p.Sg
    r = np.sqrt(x)
    ell = np.log(r)
    B4, B5, B6, B7, B8 = _slope_brackets(p)
    e3 = 23.33333333333333 * S + 10 * d * Sg
    PL = (
        -(3 + 0.3333333333333333 * nu) * r
        + 0.5 * e3 * x
        - 0.3333333333333333 * B4 * x * r
        + 1.75 * B5 * x**2
        - 0.2 * B6 * x**2 * r
        + 1.5 * B7 * x**3
        + 0.14285714285714285 * B8 * x**3 * r
        + 59.733333333333334 * nu * (1.4285714285714284 * ell - 0.06122448979591835) * x**3 * r
    )
    return -(nu / 2) * (PL - 2 / r)


def dL_dx(x, q, chi1z, chi2z):
    """dL/dx through the circular-orbit relation dE = omega dL, omega = x^(3/2)."""
    return dE_dx(x, q, chi1z, chi2z) / (x * np.sqrt(x))


def binding_energy(x, q, chi1z, chi2z):
    """E = -(nu x / 2) (1 + E2 x + E3 x^(3/2) + ... + E8 x^4)."""
    p = Source(q, chi1z, chi2z)
    nu, d, S, Sg = p.nu, p.d, p.S, p.Sg
    r = np.sqrt(x)
    ell = np.log(r)
    E = [
        -(0.75 + 0.08333333333333333 * nu),
        4.666666666666666 * S + 2 * d * Sg,
        -(3.375 - 2.375 * nu + 0.041666666666666664 * nu**2) + (4 * nu - 1) * Sg**2 - 4 * S**2 - 4 * d * S * Sg,
        (11 - 6.777777777777778 * nu) * S + (3 - 3.333333333333333 * nu) * d * Sg,
        -(10.546875 - 38.72462949072932 * nu + 1.6145833333333333 * nu**2 + 0.006751543209876543 * nu**3),
        (33.75 - 91.75 * nu + 2.4166666666666665 * nu**2) * S + (6.75 - 39 * nu + 1.25 * nu**2) * d * Sg,
        -31.0078125
        + 153.8837968299396 * nu
        - 90.13279902620525 * nu**2
        + 0.1741898148148148 * nu**3
        + 0.002475565843621399 * nu**4
        + 59.733333333333334 * nu * ell,
    ]
    powers = [x, x * r, x * x, x * x * r, x**3, x**3 * r, x**4]
    return -(nu * x / 2) * (1 + sum(c * xp for c, xp in zip(E, powers)))


# ---------------------------------------------------------------------------------------------
# Mode weights, functions of v.


def coefficient_table(q, chi1z, chi2z):
    """The 102 per-source-point values t[i] that the weight tables read."""
    p = Source(q, chi1z, chi2z)
    nu, d, S, Sg, m1, m2 = p.nu, p.d, p.S, p.Sg, p.m1, p.m2
    m1c1, m2c2 = m1 * chi1z, m2 * chi2z
    m1sq_c1, m2sq_c2 = m1 * m1 * chi1z, m2 * m2 * chi2z
    t = [None] * 102
    t[0] = q
    t[1] = 1 / (1 + q) ** 2
    t[2] = 1.3095238095238095 * nu - 2.5476190476190474
    t[3] = -2 * S - 0.6666666666666666 * d * Sg
    t[4] = -1.437169312169312 - 4.9490740740740735 * nu + 1.3538359788359788 * nu**2
    t[5] = Sg**2 + 4 * S**2 + 4 * d * S * Sg - 4 * nu * Sg**2
    t[6] = 5.086388105812046 * nu
    t[7] = (
        -2.5873015873015874 * m1sq_c1
        - 2.587301587301587 * m2sq_c2
        - 1.4603174603174602 * nu * S
        - 0.047619047619047616 * d * Sg
        + 0.31746031746031744 * nu * d * Sg
    )
    t[8] = 1.1487393779060446 * nu**3
    t[9] = -4.1478013791463475 * nu
    t[10] = -7.309163059163059 * nu**2
    t[11] = -3.7142857142857144 * Sg**2
    t[12] = -7.888888888888889 * S**2
    t[13] = -4.1887902047863905 * d * Sg
    t[14] = -12.566370614359172 * m2sq_c2
    t[15] = S
    t[16] = 6.476190476190476 * nu * S**2
    t[17] = 16.523809523809522 * nu * Sg**2
    t[18] = -12.566370614359172 * m1sq_c1
    t[19] = -6.476190476190476 * nu**2 * Sg**2
    t[20] = -11.73015873015873 * d * S * Sg
    t[21] = 6.476190476190475 * nu * d * S * Sg
    t[22] = 4.654211338651545 * nu**2
    t[23] = -20.73617373202787 * nu
    t[24] = q**2
    t[25] = 1 / (1 + q) ** 4
    t[26] = (
        12.630952380952381 * m1sq_c1
        + 12.63095238095238 * m2sq_c2
        + 48.13095238095238 * nu * S
        + 5.94047619047619 * nu**2 * S
        + 5.199735449735449 * d * Sg
        + 20.669312169312168 * nu * d * Sg
        + 4.067460317460317 * nu**2 * d * Sg
        + 6.283185307179586 * Sg**2
        - 25.132741228718345 * nu * Sg**2
        + 25.132741228718345 * S**2
        + 25.132741228718345 * d * S * Sg
        + 6.666666666666667 * S * Sg**2
        - 26.666666666666664 * nu * S * Sg**2
        + 5.333333333333333 * S**3
        + 10.666666666666668 * d * S**2 * Sg
        + 1.3333333333333333 * d * Sg**3
        - 5.333333333333333 * nu * d * Sg**3
    )
    t[27] = 24.558054244515475 * nu**2
    t[28] = 0.8431399169246391 * nu**4
    t[29] = -5.240334960821071 * nu**3
    t[30] = d
    t[31] = -0.6287647870399635 * m2
    t[32] = 0.6287647870399635 * m1
    t[33] = Sg
    t[34] = 0.9431471805599453 * m2c2
    t[35] = S**2
    t[36] = Sg**2
    t[37] = -0.9431471805599453 * m1c1
    t[38] = 0.3817500492742636 * m2
    t[39] = -0.3817500492742636 * m1
    t[40] = 4.202380952380952 * nu * d
    t[41] = 0.09902102579427789 * nu * d
    t[42] = Sg**3
    t[43] = -0.9081786645813101 * m2
    t[44] = 0.9081786645813101 * m1
    t[45] = q**3
    t[46] = 1 / (1 + q) ** 6
    t[47] = -3.548029869725508 * m2c2
    t[48] = -0.861904761904762 * d * S
    t[49] = -2.8386027394359665 * d * S
    t[50] = 4.241400604854903 * nu * Sg
    t[51] = 3.548029869725508 * m1c1
    t[52] = 6.9678571428571425 * nu * Sg
    t[53] = 1.3719265982044608 * m2
    t[54] = -1.3719265982044608 * m1
    t[55] = -5.487706392817843 * m2
    t[56] = 5.487706392817843 * m1
    t[57] = -27.90244246865782 * nu * d
    t[58] = -0.6580145940844734 * m2
    t[59] = 0.6580145940844734 * m1
    t[60] = 1.6576318889620105 * d * S
    t[61] = 2.057889897306691 * m2c2
    t[62] = -2.057889897306691 * m1c1
    t[63] = -4.14803974793387 * nu * Sg
    t[64] = 0.2817180849095055 - 0.8451542547285166 * nu
    t[65] = 0.563436169819011 * (S + d * Sg)
    t[66] = -0.6041287820837175 + 2.269395683993239 * nu - 1.1425233443552167 * nu**2
    t[67] = -5.310260795610529 * nu
    t[68] = (
        -3.6623351038235716 * S
        + 6.8551400661313 * nu * S
        - 2.911086877398224 * d * Sg
        + 2.817180849095055 * nu * d * Sg
    )
    t[69] = -0.10322549020295266 - 1.2369273591721142 * nu + 7.115942717464192 * nu**2 - 1.1398911299255068 * nu**3
    t[70] = 0.9390602830316851 * S**2
    t[71] = 3.540173863740352 * m2sq_c2
    t[72] = 3.540173863740352 * d * Sg
    t[73] = 0.375624113212674 * d * S * Sg
    t[74] = 3.540173863740352 * m1sq_c1
    t[75] = 6.761234037828133 * nu**2 * Sg**2
    t[76] = -2.253744679276044 * nu * Sg**2
    t[77] = -6.761234037828133 * nu * S**2
    t[78] = -6.761234037828133 * nu * d * S * Sg
    t[79] = 13.373990151907998 * nu
    t[80] = -4.523555492557117 * nu**2
    t[81] = (
        2.0740426887504353 * S
        - 10.964951623005577 * nu * S
        - 2.682724490388246 * nu**2 * S
        + 2.737645288759493 * d * Sg
        - 8.277389549341109 * nu * d * Sg
        - 2.2982789017895167 * nu**2 * d * Sg
        + 2.817180849095055 * S * Sg**2
        - 11.26872339638022 * nu * S * Sg**2
        + 2.253744679276044 * S**3
        + 4.507489358552088 * d * S**2 * Sg
        + 0.563436169819011 * d * Sg**3
        - 2.253744679276044 * nu * d * Sg**3
    )
    t[82] = -0.751248226425348 + 2.253744679276044 * nu
    t[83] = 4.04991089336574 - 14.489984730901034 * nu + 5.9758381647470875 * nu**2
    t[84] = 28.321390909922815 * nu
    t[85] = (
        3.8063243472217634 * S
        - 11.418973041665291 * nu * S
        + 1.8029957434208355 * d * Sg
        - 3.605991486841671 * nu * d * Sg
    )
    t[86] = -4.010175791119896 + 28.582079331808508 * nu - 47.154952243217394 * nu**2 + 9.898308289632395 * nu**3
    t[87] = (
        -6.009985811402784 * S**2
        + 18.029957434208352 * nu * S**2
        - 6.009985811402784 * d * S * Sg
        + 18.029957434208352 * nu * d * S * Sg
        - 1.502496452850696 * Sg**2
        + 10.517475169954873 * nu * Sg**2
        - 18.029957434208352 * nu**2 * Sg**2
    )
    t[88] = 60.93390165468244 * nu**2
    t[89] = -177.36628650658736 * nu
    t[90] = (
        -11.938017270831894 * S
        + 45.81703577283805 * nu * S
        - 13.262945961072964 * nu**2 * S
        - 8.359343901314782 * d * Sg
        + 19.71457466922277 * nu * d * Sg
        + 0.9151569303726967 * nu**2 * d * Sg
    )
    t[91] = 1.0668874760895766 * m2
    t[92] = -1.0668874760895766 * m1
    t[93] = 4.103578101951641 * nu * d
    t[94] = -2.6672186902239408 * m2c2
    t[95] = -1.9276709881982852 * d * S
    t[96] = 10.050975123759756 * nu * Sg
    t[97] = 2.6672186902239408 * m1c1
    t[98] = -3.0177162096765717 * m2
    t[99] = 3.0177162096765717 * m1
    t[100] = -12.454250695829879 * nu * d
    t[101] = -12.454250695829879 * nu
    return t


def weight_terms(q, chi1z, chi2z, lnv):
    """Per weight, {power k: (a_k, b_k)}: h_j = N sum_k (a_k + i b_k) v^k, with ln v given."""
    p = Source(q, chi1z, chi2z)
    nu, d, S, Sg = p.nu, p.d, p.S, p.Sg
    t = coefficient_table(q, chi1z, chi2z)

    def T(*slots):
        return sum(t[k] for k in slots)

    z = 0
    w0 = {
        2: (1, z),
        4: (t[2], z),
        5: (t[3] + 6.283185307179586, z),
        6: (t[4] + t[5], z),
        7: (t[6] + t[7] - 16.007162568290852, -24 * nu),
        8: (
            T(8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21) + 32.35880116100775 - 8.152380952380954 * lnv,
            12.805730054632681 - 1.3333333333333333 * S,
        ),
        9: (t[22] + t[23] + t[26] - 9.030001106151614, 88.4753086419753 * nu - 4.302645502645503 * nu**2),
        10: (
            t[27]
            + t[28]
            + t[29]
            - 42.56949104316741
            + 20.769160997732428 * lnv
            - 14.221439471739842 * nu
            + 34.657596371882086 * lnv * nu,
            -32.624121805849924 - 312.4695016913342 * nu,
        ),
    }
    w1 = {
        3: (z, 0.3333333333333333 * d),
        4: (z, 0.5 * Sg),
        5: (z, -0.20238095238095238 * d + 0.23809523809523808 * nu * d),
        6: (
            t[31] + t[32],
            1.0471975511965976 * d - 1.880952380952381 * Sg + 3.3095238095238093 * nu * Sg - 2.0476190476190474 * d * S,
        ),
        7: (
            t[34] + t[37],
            -0.11375661375661375 * d
            + 1.5707963267948966 * Sg
            - 1.3465608465608465 * nu * d
            + 0.15674603174603174 * nu**2 * d
            + 2 * d * S**2
            + 0.3333333333333333 * d * Sg**2
            + 1.3333333333333333 * S * Sg
            - 2 * nu * d * Sg**2
            - 8 * nu * S * Sg,
        ),
        8: (
            T(38, 39, 40, 41),
            -0.6357985132265057 * d
            + 0.38756613756613756 * Sg
            + 0.25 * Sg**3
            + 0.2243994752564138 * nu * d
            - 1.7294973544973544 * nu * Sg
            - nu * Sg**3
            - 4.558201058201058 * nu**2 * Sg
            - 0.4378306878306878 * d * S
            + Sg * S**2
            + 2.0423280423280423 * nu * d * S
            + d * S * Sg**2,
        ),
        9: (
            T(43, 44, 47, 48, 49, 50, 51, 52),
            2.6208921182694187 * d
            - 5.90918618175223 * Sg
            - 0.6793650793650794 * lnv * d
            - 9.057529601919144 * nu * d
            + 9.611777523483056 * nu * Sg
            - 0.16879108545775212 * nu**2 * d
            + 0.09070867404200737 * nu**3 * d
            + 1.255952380952381 * d * S**2
            - 1.1964285714285714 * d * Sg**2
            - 6.4327849573505285 * d * S
            - 2.0595238095238093 * S * Sg
            - 0.2857142857142857 * nu * d * S**2
            + 5.111111111111111 * nu * d * Sg**2
            + 8.805555555555555 * nu * S * Sg
            + 0.2857142857142857 * nu**2 * d * Sg**2
            + 1.1428571428571428 * nu**2 * S * Sg,
        ),
    }
    w2 = {
        3: (z, -0.7763237542601484 * d),
        5: (z, 3.1052950170405937 * d - 1.5526475085202969 * nu * d),
        6: (
            t[53] + t[54],
            -7.316679009572791 * d + 1.1644856313902225 * Sg - 3.493456894170668 * nu * Sg + 2.7171331399105196 * d * S,
        ),
        7: (
            z,
            -0.8680711070363478 * d
            + 8.647776123213047 * nu * d
            - 2.086664151602278 * nu**2 * d
            - 4.65794252556089 * d * S**2
            - 1.1644856313902225 * d * Sg**2
            - 4.65794252556089 * S * Sg
            + 4.65794252556089 * nu * d * Sg**2
            + 18.63177010224356 * nu * S * Sg,
        ),
        8: (
            T(55, 56, 57),
            29.266716038291165 * d
            - 3.338192143318638 * Sg
            - 10.975018514359185 * nu * d
            + 9.31588505112178 * nu * Sg
            + 1.9408093856503712 * nu**2 * Sg
            - 3.596966728072021 * d * S
            + 2.1478290534530773 * nu * d * S,
        ),
        9: (
            T(58, 59, 60, 61, 62, 63),
            -50.33679232025115 * d
            + 10.975018514359185 * Sg
            + 8.650464690327368 * lnv * d
            - 3.312622087412697 * nu * d
            - 32.925055543077555 * nu * Sg
            + 14.424466324712123 * nu**2 * d
            - 2.2358667006436517 * nu**3 * d
            + 14.75015133094282 * d * S**2
            + 5.434266279821039 * d * Sg**2
            + 25.608376533504767 * d * S
            + 18.63177010224356 * S * Sg
            - 9.31588505112178 * nu * d * S**2
            - 26.783169521975122 * nu * d * Sg**2
            - 90.05355549417722 * nu * S * Sg
            + 9.31588505112178 * nu**2 * d * Sg**2
            + 37.26354020448712 * nu**2 * S * Sg,
        ),
    }
    w3 = {
        4: (t[64], z),
        5: (t[65], z),
        6: (t[66], z),
        7: (t[67] + t[68] + 1.770086931870176, -0.8451542547285166 + 3.718678720805473 * nu),
        8: (T(69, 70, 71, 72, 73, 74, 75, 76, 77, 78), -0.563436169819011 * S - 1.6903085094570331 * d * Sg),
        9: (
            t[79] + t[80] + t[81] - 3.7958530872327114,
            1.8123863462511522 - 13.508330001395066 * nu + 21.129482408401604 * nu**2,
        ),
    }
    w4 = {
        4: (t[82], z),
        6: (t[83], z),
        7: (t[84] + t[85] - 9.440463636640938, 2.1446803815938087 - 9.90856419199866 * nu),
        8: (t[86] + t[87], z),
        9: (
            t[88] + t[89] + t[90] + 50.89268124116434,
            -11.56177696622844 + 89.93986593712972 * nu - 118.8166800087977 * nu**2,
        ),
    }
    w5 = {
        5: (z, -0.26892643710023856 * d + 0.5378528742004771 * nu * d),
        6: (z, -0.6723160927505963 * Sg + 2.016948278251789 * nu * Sg - 0.6723160927505963 * d * S),
        7: (z, 0.9534664588099367 * d - 2.5812863318636534 * nu * d + 1.0675564624282199 * nu**2 * d),
        8: (
            T(91, 92, 93),
            -2.534571957450561 * d
            + 4.412838354235733 * Sg
            + 5.069143914901122 * nu * d
            - 17.35797912192449 * nu * Sg
            + 9.96250210166793 * nu**2 * Sg
            + 5.309259811236528 * d * S
            - 5.9123069732188815 * nu * d * S,
        ),
        9: (
            T(94, 95, 96, 97),
            -0.3871895915573065 * d
            - 6.336429893626402 * Sg
            + 3.8960952650453966 * nu * d
            + 19.009289680879206 * nu * Sg
            - 8.215028770149159 * nu**2 * d
            + 1.4043413769552666 * nu**3 * d
            - 0.13446321855011928 * d * S**2
            + 0.5378528742004771 * d * Sg**2
            - 6.336429893626402 * d * S
            + 1.0757057484009542 * S * Sg
            + 5.378528742004771 * nu * d * S**2
            + 1.6135586226014313 * nu * d * Sg**2
            + 4.840675867804293 * nu * S * Sg
            - 5.378528742004771 * nu**2 * d * Sg**2
            - 21.514114968019083 * nu**2 * S * Sg,
        ),
    }
    w6 = {
        5: (z, 0.8013768943966976 * d - 1.6027537887933951 * nu * d),
        7: (z, -5.40415700580337 * d + 14.137110342177637 * nu * d - 5.260320127321911 * nu**2 * d),
        8: (
            T(98, 99, 100),
            12.587998820966341 * d
            - 2.671256314655658 * Sg
            - 25.175997641932682 * nu * d
            + 13.35628157327829 * nu * Sg
            - 13.35628157327829 * nu**2 * Sg
            - 5.342512629311316 * d * S
            + 10.685025258622632 * nu * d * S,
        ),
        9: (
            z,
            8.987358699674806 * d
            - 46.17579654175598 * nu * d
            + 53.2568273604682 * nu**2 * d
            - 10.339621053833824 * nu**3 * d
            + 8.013768943966975 * d * S**2
            + 2.0034422359917436 * d * Sg**2
            + 8.013768943966975 * S * Sg
            - 16.027537887933953 * nu * d * S**2
            - 12.020653415950463 * nu * d * Sg**2
            - 48.08261366380185 * nu * S * Sg
            + 16.027537887933953 * nu**2 * d * Sg**2
            + 64.1101515517358 * nu**2 * S * Sg,
        ),
    }
    w7 = {
        5: (z, 0.8013768943966976 - 1.6027537887933951 * nu),
        7: (z, -5.40415700580337 + 14.137110342177637 * nu - 5.260320127321911 * nu**2),
        8: (
            t[101] + 3.0177162096765717,
            12.587998820966341 - 25.175997641932682 * nu - 5.342512629311316 * S + 10.685025258622632 * nu * S,
        ),
        9: (
            z,
            8.987358699674806
            - 46.17579654175598 * nu
            + 53.2568273604682 * nu**2
            - 10.339621053833824 * nu**3
            + 8.013768943966975 * S**2
            + 2.0034422359917436 * Sg**2
            - 16.027537887933953 * nu * S**2
            - 12.020653415950463 * nu * Sg**2
            + 16.027537887933953 * nu**2 * Sg**2,
        ),
    }
    return [w0, w1, w2, w3, w4, w5, w6, w7]


def mode_weights(v, q, chi1z, chi2z):
    """(re, im): lists of the eight weights' real and imaginary parts at v, each broadcast over the arguments."""
    nu = Source(q, chi1z, chi2z).nu
    lnv = np.log(v)
    N = NORMALISER * nu
    re, im = [], []
    for terms in weight_terms(q, chi1z, chi2z, lnv):
        re.append(N * sum(a * v**k for k, (a, _) in terms.items()))
        im.append(N * sum(b * v**k for k, (_, b) in terms.items()))
    return re, im


def mode_weights_array(v, q, chi1z, chi2z):
    """The eight weights as one complex array: (8,) at a point, (8, N) on a grid, (B, 8, N) for rows (B, 1)."""
    re, im = mode_weights(v, q, chi1z, chi2z)
    shape = np.broadcast_shapes(*(np.shape(a) for a in (v, q, chi1z, chi2z)))
    re = [np.broadcast_to(a, shape) for a in re]
    im = [np.broadcast_to(a, shape) for a in im]
    axis = 0 if shape == () else -2
    return np.stack(re, axis=axis) + 1j * np.stack(im, axis=axis)


def probe(v, q, chi1z, chi2z):
    """The members of pn4_probe at one point: (L, dL/dx, E, dE/dx, F, weights 0..6)."""
    x = v * v
    h = mode_weights_array(v, q, chi1z, chi2z)[:7]
    return (
        angular_momentum(x, q, chi1z, chi2z),
        dL_dx(x, q, chi1z, chi2z),
        binding_energy(x, q, chi1z, chi2z),
        dE_dx(x, q, chi1z, chi2z),
        flux(x, q, chi1z, chi2z),
        h,
    )


# ---------------------------------------------------------------------------------------------
# Partials of the mode weights in u = (v, q, chi1z, chi2z): slot 4 j + p = d h_j / d u_p.

VARIABLES = ("v", "q", "chi1z", "chi2z")
COMPLEX_STEP = 1e-30


def _stack_slots(parts, shape):
    """32 complex slots broadcast to shape and stacked like mode_weights_array: (32,) or (..., 32, N)."""
    parts = [np.broadcast_to(a, shape) for a in parts]
    return np.stack(parts, axis=0 if shape == () else -2)


def mode_partials(v, q, chi1z, chi2z, step=COMPLEX_STEP):
    """The 32 partials by complex step: each real and each imaginary part of a weight is a real
    series, so at u_p + i step its imaginary part is step times its u_p-partial, with no
    cancellation (exact to rounding)."""
    u = (v, q, chi1z, chi2z)
    slots = [None] * (4 * WEIGHTS)
    for p in range(4):
        shifted = list(u)
        shifted[p] = u[p] + 1j * step
        re, im = mode_weights(*shifted)
        for j in range(WEIGHTS):
            slots[4 * j + p] = np.imag(re[j]) / step + 1j * (np.imag(im[j]) / step)
    return _stack_slots(slots, np.broadcast_shapes(*(np.shape(a) for a in u)))


class Dual:
    """A value with its partials in u = (v, q, chi1z, chi2z), for forward mode on arrays.

    `grad` holds four entries, None where the partial is zero, so per-row quantities stay (B, 1)
    and carry only the partials they have.  Works with + - * /, integer powers, np.log and np.sqrt.
    """

    __slots__ = ("grad", "value")

    def __init__(self, value, grad=(None, None, None, None)):
        self.value, self.grad = value, tuple(grad)

    @classmethod
    def variables(cls, v, q, chi1z, chi2z):
        """The four variables, each seeded with its own unit partial."""
        return [cls(x, tuple(1.0 if k == p else None for k in range(4))) for p, x in enumerate((v, q, chi1z, chi2z))]

    @staticmethod
    def _lift(x):
        return x if isinstance(x, Dual) else Dual(x)

    @staticmethod
    def _combine(f, a, b):
        return tuple(None if x is None and y is None else f(x, y) for x, y in zip(a, b))

    def _chain(self, value, slope):
        """f(self) with f' = slope."""
        return Dual(value, tuple(None if g is None else slope * g for g in self.grad))

    @staticmethod
    def _plus(x, y):
        return y if x is None else x if y is None else x + y

    def __add__(self, other):
        o = self._lift(other)
        return Dual(self.value + o.value, self._combine(self._plus, self.grad, o.grad))

    __radd__ = __add__

    def __neg__(self):
        return self._chain(-self.value, -1.0)

    def __sub__(self, other):
        return self + (-self._lift(other))

    def __rsub__(self, other):
        return self._lift(other) + (-self)

    def __mul__(self, other):
        o = self._lift(other)

        def term(x, y):
            a = None if x is None else x * o.value
            b = None if y is None else self.value * y
            return b if a is None else a if b is None else a + b

        return Dual(self.value * o.value, self._combine(term, self.grad, o.grad))

    __rmul__ = __mul__

    def __truediv__(self, other):
        o = self._lift(other)
        return self * o._chain(1 / o.value, -1 / (o.value * o.value))

    def __rtruediv__(self, other):
        return self._lift(other) / self

    def __pow__(self, k):
        if not isinstance(k, int) or k < 1:
            return NotImplemented
        return self._chain(self.value**k, k * self.value ** (k - 1))

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        if method != "__call__" or kwargs:
            return NotImplemented
        if ufunc is np.log:
            (x,) = inputs
            return x._chain(np.log(x.value), 1 / x.value)
        if ufunc is np.sqrt:
            (x,) = inputs
            r = np.sqrt(x.value)
            return x._chain(r, 0.5 / r)
        ops = {
            np.add: operator.add,
            np.subtract: operator.sub,
            np.multiply: operator.mul,
            np.true_divide: operator.truediv,
        }
        if ufunc in ops:
            a, b = (self._lift(x) for x in inputs)
            return ops[ufunc](a, b)
        return NotImplemented


def mode_partials_forward(v, q, chi1z, chi2z):
    """The 32 partials in forward mode: the weights evaluated on Dual numbers."""
    re, im = mode_weights(*Dual.variables(v, q, chi1z, chi2z))
    shape = np.broadcast_shapes(*(np.shape(a) for a in (v, q, chi1z, chi2z)))
    zero = np.zeros(shape)
    slots = []
    for j in range(WEIGHTS):
        for p in range(4):
            a, b = (w[j].grad[p] if isinstance(w[j], Dual) else None for w in (re, im))
            slots.append((zero if a is None else a) + 1j * (zero if b is None else b))
    return _stack_slots(slots, shape)


def variable_partials(q, chi1z, chi2z):
    """{(name, variable): value}: the derivatives of the source-point variables and of a few table
    slots, written out as the series' definitions state them (t_k is slot k of the 102-slot table)."""
    m1, m2 = q / (1 + q), 1 / (1 + q)
    return {
        ("N", "q"): 6.341323676169605 * (1 - q) / (1 + q) ** 3,
        ("nu", "q"): (1 - q) / (1 + q) ** 3,
        ("delta", "q"): 2 / (1 + q) ** 2,
        ("m1", "q"): 1 / (1 + q) ** 2,
        ("m2", "q"): -1 / (1 + q) ** 2,
        ("S", "q"): 2 * (q * chi1z - chi2z) / (1 + q) ** 3,
        ("S", "chi1z"): m1 * m1,
        ("S", "chi2z"): m2 * m2,
        ("Sig", "q"): -(chi1z + chi2z) / (1 + q) ** 2,
        ("Sig", "chi1z"): -m1,
        ("Sig", "chi2z"): m2,
        ("t6", "q"): 5.086388105812046 * (1 + q) ** -2 - 10.172776211624091 * q * (1 + q) ** -3,
        ("t31", "q"): 0.6287647870399635 / (1 + q) ** 2,
        ("t32", "q"): 0.6287647870399635 / (1 + q) ** 2,
        ("t2", "q"): 1.3095238095238095 * (1 - q) / (1 + q) ** 3,
        ("t3", "chi1z"): -2 * m1 * m1 + 0.6666666666666666 * ((q - 1) / (1 + q)) * m1,
        ("t3", "chi2z"): -2 * m2 * m2 - 0.6666666666666666 * ((q - 1) / (1 + q)) * m2,
    }
