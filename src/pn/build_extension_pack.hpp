#pragma once
// build_extension_pack: the checks of a scalar pack call and its build with parallel loops.
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/staging.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/pack.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* pack_tau_coefs_slot = "pn.build_extension_pack.tau_coefs";
inline constexpr const char* pack_j_coefs_slot = "pn.build_extension_pack.j_coefs";
inline constexpr const char* pack_mode_coefs_slot = "pn.build_extension_pack.mode_coefs";
inline constexpr const char* pack_l_slot = "pn.build_extension_pack.l";
inline constexpr const char* pack_m_slot = "pn.build_extension_pack.m";
inline constexpr const char* pack_weight_index_slot = "pn.build_extension_pack.weight_index";

// The array arguments of one source point: breaks (E + 1,), tau and J (E, O), modes (K, E, O),
// l, m and weight_index (K,).
struct PackArgs {
  ArrayArg<double> breaks;
  ArrayArg<std::complex<double>> tau_coefs, J_coefs, mode_coefs;
  ArrayArg<std::int32_t> l, m, weight_index;
};

struct PackShape {
  int E = 0, O = 0, K = 0;
};

// l, m and weight_index hold K values each.  A (K, 0) array passes the extent test yet holds no
// value to read.
inline void require_mode_lists(const PackArgs& a, std::int64_t K) {
  for (const auto* v : {&a.l, &a.m, &a.weight_index})
    if (extent(*v, 0) != K || v->count() < K) throw std::invalid_argument("ell/emm/widx must be (K,)");
}

// The leading axis of breaks: E + 1 boundaries of E elements.
inline std::int64_t pack_elements(const ArrayArg<double>& breaks) {
  if (breaks.ndim() != 1) throw std::invalid_argument("breaks must be 1d");
  return breaks.shape[0] - 1;
}

// What the builder assumes, checked once the shapes are known (the scalar and the batched call
// share it): every extent fits int, the weight slots are 0..7, at least one element and one
// coefficient, an x grid; last, the shape rule of the mode lists.  `o_message` names the tau
// coefs' shape of the caller.
inline void require_builder_inputs(const PackArgs& a, std::int64_t E, std::int64_t O, std::int64_t K, int n_x,
                                   const char* o_message) {
  require_extents(a.breaks.shape, "breaks");
  require_extents(a.tau_coefs.shape, "tau_coefs");
  require_extents(a.J_coefs.shape, "J_coefs");
  require_extents(a.mode_coefs.shape, "mode_coefs");
  for (std::int64_t k = 0; k < K; ++k) {
    const std::int32_t w = value_at(a.weight_index, k);
    if (w < 0 || w >= mode_weight_count) throw std::invalid_argument("weight_index must hold slots 0 to 7");
  }
  if (E < 1) throw std::invalid_argument("breaks must be (E + 1,) with E >= 1");
  if (O < 1) throw std::invalid_argument(o_message);
  if (n_x < 1) throw std::invalid_argument("n_x must be >= 1");
  require_axes(a.l, {K}, "l");
  require_axes(a.m, {K}, "m");
  require_axes(a.weight_index, {K}, "weight_index");
}

// Every host check, in order: the shapes, the extents kernels index with int, then what the
// builder assumes (weight slots, at least one element and one coefficient, an x grid).
inline PackShape plan_extension_pack(const PackArgs& a, int n_x) {
  const std::int64_t E = pack_elements(a.breaks);
  if (a.tau_coefs.ndim() != 2 || a.tau_coefs.shape[0] != E) throw std::invalid_argument("tau coefs must be (E, O)");
  const std::int64_t O = a.tau_coefs.shape[1];
  require_shape(a.J_coefs, {E, O}, "J coefs must be (E, O)");
  if (a.mode_coefs.ndim() != 3 || a.mode_coefs.shape[1] != E || a.mode_coefs.shape[2] != O)
    throw std::invalid_argument("mode coefs must be (K, E, O)");
  const std::int64_t K = a.mode_coefs.shape[0];
  require_mode_lists(a, K);

  require_builder_inputs(a, E, O, K, n_x, "tau coefs must be (E, O) with O >= 1");
  return {.E = static_cast<int>(E), .O = static_cast<int>(O), .K = static_cast<int>(K)};
}

// The options of a pack call after its arrays, as bound.
struct PackOptions {
  bool seam_anchor_omega = false;
  bool ratio_powerlaw = false;
  double roll_orbits = 4.0;
  double anchor_orbits = 4.0;
  int n_per_orbit = 256;
  int n_x = 6000;
  bool n_x_rule = false;
  double n_x_err_target = 1e-6;
};

// The builder input that every row of a pack call shares: the arrays of `rows` rows of fits (1
// for the scalar call) as the plan's extents read them, each where it lies or, misaligned, copied
// to a slot of `store`; the shape and the options.  row_input adds a row's source point.
template <class Store>
PackIn pack_input(Store& store, const PackArgs& a, std::int64_t rows, const PackShape& s, const PackOptions& o) {
  return {.breaks = stage_in(store, pn_breaks_slot, a.breaks.data, s.E + 1).data,
          .tau_coefs = stage_in(store, pack_tau_coefs_slot, a.tau_coefs.data, rows, s.E, s.O).data,
          .J_coefs = stage_in(store, pack_j_coefs_slot, a.J_coefs.data, rows, s.E, s.O).data,
          .mode_coefs = stage_in(store, pack_mode_coefs_slot, a.mode_coefs.data, rows, s.K, s.E, s.O).data,
          .l = stage_in(store, pack_l_slot, a.l.data, s.K).data,
          .m = stage_in(store, pack_m_slot, a.m.data, s.K).data,
          .weight_index = stage_in(store, pack_weight_index_slot, a.weight_index.data, s.K).data,
          .E = s.E,
          .O = s.O,
          .K = s.K,
          .roll_orbits = o.roll_orbits,
          .anchor_orbits = o.anchor_orbits,
          .n_per_orbit = o.n_per_orbit,
          .n_x = o.n_x,
          .seam_anchor_omega = o.seam_anchor_omega,
          .ratio_powerlaw = o.ratio_powerlaw,
          .n_x_rule = o.n_x_rule,
          .n_x_err_target = o.n_x_err_target};
}

// Row b's input: the fits advanced to row b (64-bit offsets), its source point (row b of thetas,
// (q, chi1z, chi2z)) and f_low; the shared arrays and the options as they are.
inline PackIn row_input(const PackIn& shared, std::int64_t b, const double* thetas, const double* f_low) {
  PackIn in = shared;
  const std::int64_t eo = std::int64_t{shared.E} * shared.O;
  in.tau_coefs += b * eo;
  in.J_coefs += b * eo;
  in.mode_coefs += b * shared.K * eo;
  in.q = thetas[3 * b];
  in.chi1z = thetas[3 * b + 1];
  in.chi2z = thetas[3 * b + 2];
  in.f_low = f_low[b];
  return in;
}

// The message of a failed build's status, or nullptr for one without a text of its own.
inline const char* pack_status_text(int status) {
  switch (status) {
    case pack_f_low_not_positive:
      return "f_low must be positive (cycles/M)";
    case pack_no_anchor:
      return "J anchor has no root in the 4PN bracket";
    case pack_dt_dx_not_positive:
      return "PN dt/dx not positive on the requested x range; the 4PN flux is outside its trust region";
    case pack_not_monotonic:
      return "hybrid time map is not monotonic; the PN arm and the model disagree too strongly at the edge";
    case pack_spline_too_short:
      return "spline_nak needs n >= 4";
    case pack_knot_count:
      return "extension pack knot count out of range";
    case pack_out_of_memory:
      return "out of memory while building the extension pack";
    default:
      return nullptr;
  }
}

// The scalar build of one source point, theta = (q, chi1z, chi2z), into `out` (zero-initialised
// by the caller): the inputs staged, then pack_one_row with its loops as kernels on `space`.
template <class Space>
int build_extension_pack(const Space& space, const PackArgs& args, const PackShape& shape, const PackOptions& options,
                         const double (&theta)[3], double f_low, PackOut& out) {
  CallScratch scratch;
  const PackIn in = row_input(pack_input(scratch, args, 1, shape, options), 0, theta, &f_low);
  std::exception_ptr refusal;
  const int status = pack_one_row(in, out, KernelLoops<Space>{.space = space, .refusal = &refusal});
  if (refusal) std::rethrow_exception(refusal);
  return status;
}

}  // namespace dzz::pn
