#pragma once
// One kernel row of theta_contract_grad: the exchange-symmetrised squared-exponential kernel
// of a batch row against the training points, with its theta-derivatives.
//
// With k(x) = exp(-1/2 sum_a ((x_a - U_a) / l_a)^2), the reflected coordinates
// v = (-u0, u1, -u2) = m * u and the group's parity sign s,
//     K    = (k(u) + s k(v)) / 2,
//     dK/du_a = (-(u_a - U_a) / l_a^2 k(u) + s (-(u_a - m_a U_a) / l_a^2) k(v)) / 2,
// where m_a^2 = 1 turns the chain factor m_a of k(v) into the m_a on U_a.  The Jacobian
// J[a][c] = du_a/dtheta_c then gives dK/dtheta_c = sum_a dK/du_a J[a][c], so the contraction
// handles four channels of one shape and the d/du tensor is never formed.
//
// Every product, quotient and sum is rounded by itself in the grouping written here (no fma,
// no reciprocal), so both execution spaces store the same bits.
#include <cmath>

namespace dzz::gpr {

// The multipliers that take the kernel coordinates to their image under exchange of the bodies.
inline constexpr double exchange_multiplier[3] = {-1.0, 1.0, -1.0};

// What a (row, group) work item forms once, before its loop over the training points.
struct KernelRowFrame {
  double u[3], v[3], ls[3], q[3];
  double s;
  double J[3][3];
};

inline KernelRowFrame kernel_row_frame(const double* u, const double* ls, double s, const double* jac) {
  KernelRowFrame f;
  for (int a = 0; a < 3; ++a) {
    f.u[a] = u[a];
    f.v[a] = exchange_multiplier[a] * u[a];
    f.ls[a] = ls[a];
    f.q[a] = ls[a] * ls[a];
    for (int c = 0; c < 3; ++c) f.J[a][c] = jac[3 * a + c];
  }
  f.s = s;
  return f;
}

// Channel 0 (the kernel value) and channels 1 to 3 (its theta-derivatives) at training point U.
inline void symmetrised_kernel(const KernelRowFrame& f, const double* U, double out[4]) {
  double x[3], y[3];
  for (int a = 0; a < 3; ++a) {
    x[a] = (f.u[a] - U[a]) / f.ls[a];
    y[a] = (f.v[a] - U[a]) / f.ls[a];
  }
  const double SA = ((0.0 + x[0] * x[0]) + x[1] * x[1]) + x[2] * x[2];
  const double SB = ((0.0 + y[0] * y[0]) + y[1] * y[1]) + y[2] * y[2];
  const double kA = std::exp(SA * -0.5);
  const double kB = std::exp(SB * -0.5);
  out[0] = (f.s * kB + kA) * 0.5;
  double D[3];
  for (int a = 0; a < 3; ++a) {
    const double dA = -(f.u[a] - U[a]) / f.q[a];
    const double dB = -(f.u[a] - exchange_multiplier[a] * U[a]) / f.q[a];
    D[a] = ((dB * kB) * f.s + dA * kA) * 0.5;
  }
  for (int c = 0; c < 3; ++c) out[1 + c] = (D[0] * f.J[0][c] + D[1] * f.J[1][c]) + D[2] * f.J[2][c];
}

}  // namespace dzz::gpr
