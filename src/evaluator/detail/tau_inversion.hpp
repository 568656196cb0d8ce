#pragma once
// Inversion of a row's time map: the real part of piece `tau_piece`, tau_b(phi).
//
// Chunks of at most 256 samples are inverted on one thread.  Each sample is clamped to the
// ends, bracketed (a bisection into one of 1024 subintervals of [b_0, b_E], or a walk
// forward from the previous sample's subinterval), then solved by a Newton iteration kept
// inside its bracket by a midpoint safeguard, capped at 30 iterations:
//     step = (tau(phi) - t) / tau'(phi);  converged when |step| <= (|phi_start| + 1) 4 eps.
// Batch mode iterates sixteen samples at a time while they share an element; sequential mode
// starts each sample from the secant through the two previous solutions.  Every operation is
// rounded by itself in the order written, so both the sixteen-lane and the scalar iteration
// give a sample the same bits, whatever else shares its group.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/config.hpp"
#include "evaluator/detail/eval_tile.hpp"

namespace dzz::evaluator {

inline constexpr int tau_chunk = 256;
inline constexpr int tau_lanes = 16;
inline constexpr int tau_max_iterations = 30;
inline constexpr int tau_levels = 10;
inline constexpr int tau_last_path = (1 << tau_levels) - 1;

// The real coefficients of one element of the time map, with its half width.
template <class T>
struct TauElement {
  const T* c;  // interleaved complex; only real parts are read
  T a, h;
  int O;
};

template <class T>
inline TauElement<T> tau_element(const EvalConfig<T>& cfg, int b, int piece, int e) {
  return {.c = pair_at(cfg.coefs, ((b * cfg.P + piece) * cfg.E + e) * cfg.O),
          .a = cfg.breaks[e],
          .h = (cfg.breaks[e + 1] - cfg.breaks[e]) * T(0.5),
          .O = cfg.O};
}

// Value of the time map at phi in element `el`.
template <class T>
inline T tau_value(const TauElement<T>& el, T phi) {
  const T x = (phi - el.a) / el.h - T(1);
  const T x2 = x + x;
  T b1 = 0, b2 = 0;
  for (int k = el.O - 1; k >= 1; --k) {
    const T nb = ((x2 * b1) + el.c[2 * k]) - b2;
    b2 = b1;
    b1 = nb;
  }
  return ((x * b1) + el.c[0]) - b2;
}

// Value and derivative of the time map at phi in element `el`.
template <class T>
inline void tau_value_slope(const TauElement<T>& el, T phi, T& f, T& fp) {
  const T x = (phi - el.a) / el.h - T(1);
  const T x2 = x + x;
  T b1 = 0, b2 = 0, d1 = 0, d2 = 0;
  for (int k = el.O - 1; k >= 1; --k) {
    const T nd = ((x2 * d1) + (b1 + b1)) - d2;
    const T nb = ((x2 * b1) + el.c[2 * k]) - b2;
    d2 = d1;
    d1 = nd;
    b2 = b1;
    b1 = nb;
  }
  f = ((x * b1) + el.c[0]) - b2;
  fp = (((x * d1) + b1) - d2) / el.h;
}

// Value-only time map of `piece` for row b at phi.
template <class T>
inline T eval_piece_real(const EvalConfig<T>& cfg, int b, int piece, T phi) {
  const int e = find_element(cfg.breaks, cfg.E, phi);
  return tau_value(tau_element(cfg, b, piece, e), phi);
}

// One Newton step of one sample; returns true when converged (the step is then not applied).
template <class T>
inline bool newton_step(T f, T fp, T t, T tol, T& phi, T& lo, T& hi) {
  const T step = (f - t) / fp;
  if (std::fabs(step) <= tol) return true;
  if (t >= f)
    lo = phi;
  else
    hi = phi;
  phi = phi - step;
  if (!(lo < phi && phi < hi)) phi = (hi + lo) * T(0.5);
  return false;
}

// The safeguarded iteration of one sample from phi_start in [lo, hi]; false if not converged.
template <class T>
inline bool newton_solve(const EvalConfig<T>& cfg, int b, int piece, T t, T lo, T hi, T phi_start, T eps, T& phi) {
  const T tol = (std::fabs(phi_start) + T(1)) * (T(4) * eps);
  phi = phi_start;
  for (int it = 0; it < tau_max_iterations; ++it) {
    const int e = find_element(cfg.breaks, cfg.E, phi);
    T f, fp;
    tau_value_slope(tau_element(cfg, b, piece, e), phi, f, fp);
    if (newton_step(f, fp, t, tol, phi, lo, hi)) return true;
  }
  return false;
}

// Clamping and bracketing shared by both modes; state lives for one chunk.
//
// The 1025 bounds of the subintervals form a bisection tree, so every bound has one value
// however it is reached (a bisection midpoint or a decoded path).  The time map at a bound is
// therefore evaluated at most once per chunk and cached: shuffled times then cost at most
// 1025 evaluations per chunk instead of one per subinterval walked, with the same bits.
template <class T>
struct TauBracketer {
  static constexpr int grid = tau_last_path + 1;  // bounds 0 .. grid

  const EvalConfig<T>& cfg;
  int b, piece;
  T b0, bE, tau_lo, tau_hi;
  bool have_prev = false;
  T prev_t = 0;
  int path = -1;
  T lo = 0, hi = 0, tau_at_hi = 0;
  T bound_tau[grid + 1];
  bool known[grid + 1];
  // Once a chunk has walked more subintervals than there are bounds (unsorted times), every
  // bound is evaluated at once and the walk becomes a scan of the table.
  T bound_x[grid + 1];
  bool full = false;
  bool monotone = false;  // the table never decreases, so the scan is a binary search
  int walked = 0;

  TauBracketer(const EvalConfig<T>& c, int row, int p) : cfg(c), b(row), piece(p) {
    b0 = cfg.breaks[0];
    bE = cfg.breaks[cfg.E];
    tau_lo = eval_piece_real(cfg, b, piece, b0);
    tau_hi = eval_piece_real(cfg, b, piece, bE);
    for (int g = 0; g <= grid; ++g) known[g] = false;
    bound_tau[0] = tau_lo;
    bound_tau[grid] = tau_hi;
    known[0] = known[grid] = true;
  }

  void decode(int p) {
    lo = b0;
    hi = bE;
    for (int j = tau_levels - 1; j >= 0; --j) {
      const T mid = (lo + hi) * T(0.5);
      if (p & (1 << j))
        lo = mid;
      else
        hi = mid;
    }
  }

  // The time map at bound g, whose phase is x.
  T at_bound(int g, T x) {
    if (!known[g]) {
      bound_tau[g] = eval_piece_real(cfg, b, piece, x);
      known[g] = true;
    }
    return bound_tau[g];
  }

  // Every bound's phase by the bisection tree, and the time map at each.
  void fill() {
    bound_x[0] = b0;
    bound_x[grid] = bE;
    for (int k = tau_levels - 1; k >= 0; --k)
      for (int g = 1 << k; g < grid; g += 2 << k) bound_x[g] = (bound_x[g - (1 << k)] + bound_x[g + (1 << k)]) * T(0.5);
    for (int g = 1; g < grid; ++g) at_bound(g, bound_x[g]);
    full = true;
    monotone = true;
    for (int g = 0; g < grid; ++g) monotone = monotone && bound_tau[g] <= bound_tau[g + 1];
  }

  // A decreasing time drops the kept bracket.  Returns whether it did.
  bool note_time(T t) {
    const bool dropped = have_prev && prev_t > t;
    if (dropped) path = -1;
    return dropped;
  }

  // Clamps, or brackets the sample.  Returns true with `phase` set for a clamped sample,
  // else false with the sample's bracket in lo, hi (kept for the next sample).
  bool place(T t, T& phase) {
    have_prev = true;
    prev_t = t;
    if (t <= tau_lo) {
      phase = b0;
      return true;
    }
    if (t >= tau_hi) {
      phase = bE;
      return true;
    }
    if (path < 0) {
      lo = b0;
      hi = bE;
      path = 0;
      int g_lo = 0, g_hi = grid;
      for (int j = tau_levels - 1; j >= 0; --j) {
        const T mid = (hi + lo) * T(0.5);
        const int g_mid = g_lo + (1 << j);
        if (t >= at_bound(g_mid, mid)) {
          lo = mid;
          g_lo = g_mid;
          path |= 1 << j;
        } else {
          hi = mid;
          g_hi = g_mid;
        }
      }
      tau_at_hi = path == tau_last_path ? tau_hi : at_bound(g_hi, hi);
    } else if (t >= tau_at_hi) {
      // Walk forward until the time lies below the upper bound.
      if (!full && walked > grid) fill();
      if (full && monotone) {
        // The first bound above path + 1 that exceeds t, as the scan below finds it.
        const T* first_above = std::upper_bound(bound_tau + path + 2, bound_tau + grid, t);
        path = static_cast<int>(first_above - bound_tau) - 1;
        tau_at_hi = path == tau_last_path ? tau_hi : bound_tau[path + 1];
        lo = bound_x[path];
        hi = bound_x[path + 1];
      } else if (full) {
        for (;;) {
          ++path;
          if (path == tau_last_path) {
            tau_at_hi = tau_hi;
            break;
          }
          tau_at_hi = bound_tau[path + 1];
          if (!(t >= tau_at_hi)) break;
        }
        lo = bound_x[path];
        hi = bound_x[path + 1];
      } else {
        while (path < tau_last_path) {
          ++path;
          ++walked;
          const int g = path + 1;
          if (path == tau_last_path) {
            tau_at_hi = tau_hi;
            break;
          }
          if (!known[g]) decode(path);
          tau_at_hi = at_bound(g, hi);
          if (!(t >= tau_at_hi)) break;
        }
        decode(path);
      }
    }
    return false;
  }
};

// Batch mode.  Returns the number of samples that did not converge.
template <class T>
inline int invert_tau_chunk(const EvalConfig<T>& cfg, int b, int piece, T eps, const T* t_row, int k0, int k1,
                            T* phi_row) {
  if (k1 <= k0) return 0;
  const int n = k1 - k0;
  T ts[tau_chunk], los[tau_chunk], his[tau_chunk], phs[tau_chunk];
  bool active[tau_chunk];
  TauBracketer<T> br(cfg, b, piece);
  for (int i = 0; i < n; ++i) {
    const T t = t_row[k0 + i];
    ts[i] = t;
    br.note_time(t);
    active[i] = !br.place(t, phs[i]);
    los[i] = br.lo;
    his[i] = br.hi;
  }

  int failed = 0;
  for (int g0 = 0; g0 < n; g0 += tau_lanes) {
    const int gn = n - g0 < tau_lanes ? n - g0 : tau_lanes;
    bool act[tau_lanes];
    T ph[tau_lanes], lo[tau_lanes], hi[tau_lanes], tol[tau_lanes], t[tau_lanes];
    int any = -1;
    for (int l = 0; l < tau_lanes; ++l) {
      act[l] = l < gn && active[g0 + l];
      if (act[l]) {
        lo[l] = los[g0 + l];
        hi[l] = his[g0 + l];
        t[l] = ts[g0 + l];
        ph[l] = (lo[l] + hi[l]) * T(0.5);
        tol[l] = (std::fabs(ph[l]) + T(1)) * (eps * T(4));
        if (any < 0) any = l;
      }
    }
    if (any < 0) continue;
    for (int l = 0; l < tau_lanes; ++l)
      if (!act[l]) {  // idle lanes repeat a live one; their results are dropped
        lo[l] = lo[any];
        hi[l] = hi[any];
        t[l] = t[any];
        ph[l] = ph[any];
        tol[l] = tol[any];
      }

    int live = 0;
    for (int l = 0; l < tau_lanes; ++l) live += act[l];
    bool restarted = false;
    for (int pass = 0; pass < tau_max_iterations && live > 0; ++pass) {
      int e = -1;
      bool shared = true;
      for (int l = 0; l < tau_lanes; ++l) {
        if (!act[l]) continue;
        const int el = find_element(cfg.breaks, cfg.E, ph[l]);
        if (e < 0)
          e = el;
        else if (el != e)
          shared = false;
      }
      if (!shared) {
        // Lanes in several elements: each live lane is solved alone from its start.
        for (int l = 0; l < tau_lanes; ++l) {
          if (!act[l]) continue;
          const T lo0 = los[g0 + l], hi0 = his[g0 + l];
          if (!newton_solve(cfg, b, piece, t[l], lo0, hi0, (lo0 + hi0) * T(0.5), eps, ph[l])) ++failed;
        }
        restarted = true;
        break;
      }
      const TauElement<T> el = tau_element(cfg, b, piece, e);
      T f[tau_lanes], fp[tau_lanes];
      for (int l = 0; l < tau_lanes; ++l) tau_value_slope(el, ph[l], f[l], fp[l]);
      for (int l = 0; l < tau_lanes; ++l) {
        if (!act[l]) continue;
        if (newton_step(f[l], fp[l], t[l], tol[l], ph[l], lo[l], hi[l])) {
          act[l] = false;
          --live;
        }
      }
    }
    if (!restarted) failed += live;
    for (int l = 0; l < gn; ++l)
      if (active[g0 + l]) phs[g0 + l] = ph[l];
  }
  for (int i = 0; i < n; ++i) phi_row[k0 + i] = phs[i];
  return failed;
}

// Sequential mode: each sample starts from the secant through the two previous solutions
// when that prediction lies inside its bracket.  Non-converged samples are added to *counter.
template <class T>
inline void invert_tau_chunk_warm(const EvalConfig<T>& cfg, int b, int piece, T eps, const T* t_row, int k0, int k1,
                                  T* phi_row, int warm_start, std::int64_t* counter) {
  if (k1 <= k0) return;
  TauBracketer<T> br(cfg, b, piece);
  int hist = 0;
  T t1 = 0, t2 = 0, phi1 = 0, phi2 = 0;
  for (int k = k0; k < k1; ++k) {
    const T t = t_row[k];
    if (br.note_time(t) && warm_start == 1) hist = 0;
    T phase;
    if (!br.place(t, phase)) {
      const T lo = br.lo, hi = br.hi;
      T start = (hi + lo) * T(0.5);
      if (hist == 2 && t1 != t2) {
        const T pred = ((phi1 - phi2) * (t - t1)) / (t1 - t2) + phi1;
        if (lo < pred && pred < hi) start = pred;
      }
      if (!newton_solve(cfg, b, piece, t, lo, hi, start, eps, phase)) Kokkos::atomic_add(counter, std::int64_t{1});
      if (hist < 2) ++hist;
      t2 = t1;
      phi2 = phi1;
      t1 = t;
      phi1 = phase;
    }
    phi_row[k] = phase;
  }
}

// Chunk [k0, k1) of row b in the mode warm_start names (0 batch, 1 or 2 sequential);
// non-converged samples are added to *counter.
template <class T>
inline void invert_chunk(const EvalConfig<T>& cfg, int b, int piece, int warm_start, T eps, const T* t_row, int k0,
                         int k1, T* phi_row, std::int64_t* counter) {
  if (warm_start == 0) {
    const int failed = invert_tau_chunk(cfg, b, piece, eps, t_row, k0, k1, phi_row);
    if (failed != 0) Kokkos::atomic_add(counter, std::int64_t{failed});
  } else {
    invert_tau_chunk_warm(cfg, b, piece, eps, t_row, k0, k1, phi_row, warm_start, counter);
  }
}

// The one-thread time of inverting one sample, in ns: about 100 ns whatever the order, since the
// count of Newton steps depends on the map more than on O.  Measured at KOKKOS_NUM_THREADS=1 as
// evaluate_time minus evaluate at its phases (medians): 64-71 ns a sample on the chain's fits
// (O = 12, B = 1 to 64, about 2300 times a row), 128 ns on sorted times over two elements at
// (B, N, O) = (1, 65536, 3), 229 ns at (1, 65536, 8), 246 ns at (16, 4096, 8).
inline constexpr double inversion_sample_ns = 100.0;

// The inversion kernel of evaluate_time and evaluate_time_grad: the times (rows = 1 when all
// rows share them) into the phases `phi` (B, N), in whole chunks of tau_chunk samples, so chunk
// borders sit at the same samples whatever the thread count.  Launched only when B·N > 0.
template <class Space, class T>
void launch_inversion(const Space& space, const char* label, const EvalConfig<T>& cfg, int tau_piece, int warm_start,
                      const T* times, int rows, int N, T* phi, std::int64_t* counter) {
  static_assert(std::is_floating_point_v<T>, "the time map is inverted in double or float");
  const EvalConfig<T> c = cfg;
  const T eps = std::numeric_limits<T>::epsilon();
  const auto run = launch_space(space, work_ns(std::int64_t{c.B} * N, inversion_sample_ns));
  for_each_fixed_chunk(run, label, c.B, N, tau_chunk, [=](int b, int k0, int k1) {
    const T* t_row = times + static_cast<std::ptrdiff_t>(rows == 1 ? 0 : b) * N;
    T* phi_row = phi + static_cast<std::ptrdiff_t>(b) * N;
    invert_chunk(c, b, tau_piece, warm_start, eps, t_row, k0, k1, phi_row, counter);
  });
}

}  // namespace dzz::evaluator
