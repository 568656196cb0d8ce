#pragma once
// BatchEvaluatorT: one configured element-fit model for a batch of B rows.
//
// The configuration (breaks, m, coefficients, rates, mixing, gradient coefficients) is
// copied into the evaluator's own workspace pool.  Breaks and m are also kept on the host:
// a pool release (release_workspace, release_workspaces, finalize_kokkos) frees every slot,
// so the uploads are gone afterwards and the evaluator asks for set_coefficients again,
// which restages breaks and m from the host copies.
#include <Kokkos_Core.hpp>

#include <climits>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "evaluator/detail/config.hpp"
#include "module/array_arg.hpp"
#include "module/lifetime.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::evaluator {

inline constexpr int max_D = max_directions;

template <class T, class Space>
class BatchEvaluatorT {
 public:
  using cplx = std::complex<T>;

  BatchEvaluatorT(const ArrayArg<T>& breaks, const ArrayArg<int>& m, double phase_sign) {
    pool_.register_self();
    require_kokkos();
    counter_ = Kokkos::View<std::int64_t, Kokkos::HostSpace>("tau_nonconverged_counter");
    alive_ = std::make_shared<bool>(true);
    cfg_.phase_sign = static_cast<T>(phase_sign);
    if (breaks.ndim() != 1 || m.ndim() != 1) throw std::invalid_argument("breaks and m must be 1d");
    for (std::int64_t p = 0; p < m.shape[0]; ++p)
      if (m.data[p] == INT_MIN) throw std::invalid_argument("m must lie in [-2**31 + 1, 2**31 - 1]");
    require_indexable(breaks.shape[0], "breaks");
    require_indexable(m.shape[0], "m");
    host_breaks_.assign(breaks.data, breaks.data + breaks.shape[0]);
    host_emm_.assign(m.data, m.data + m.shape[0]);
    cfg_.E = static_cast<int>(breaks.shape[0]) - 1;
    cfg_.P = static_cast<int>(m.shape[0]);
    stage_shape();
    std::weak_ptr<bool> token = alive_;
    register_evaluator(token, [this] { release_device_state(); });
  }

  ~BatchEvaluatorT() { *alive_ = false; }

  BatchEvaluatorT(const BatchEvaluatorT&) = delete;
  BatchEvaluatorT& operator=(const BatchEvaluatorT&) = delete;

  int B() const { return cfg_.B; }
  int P() const { return cfg_.P; }
  int D() const { return cfg_.D; }
  bool mixing() const { return configured() && cfg_.nblk != 0; }

  void set_coefficients(const ArrayArg<cplx>& coefs) {
    if (coefs.ndim() != 4 || coefs.shape[1] != cfg_.P || coefs.shape[2] != cfg_.E)
      throw std::invalid_argument("coefs must be (B, P, E, O)");
    require_indexable(coefs.count(), "coefs");
    if (pool_.releases() != epoch_) stage_shape();
    const int B = static_cast<int>(coefs.shape[0]), O = static_cast<int>(coefs.shape[3]);
    auto v = stage_copy(pool_, "coefs", coefs.data, B, cfg_.P, cfg_.E, O);
    cfg_.coefs = reinterpret_cast<const T*>(v.data);
    cfg_.B = B;
    cfg_.O = O;
    cfg_.D = 0;
    cfg_.gcoefs = nullptr;
    cfg_.rates = nullptr;
    cfg_.rates_present = false;
    cfg_.mix = nullptr;
    cfg_.blocks = nullptr;
    cfg_.nblk = cfg_.nl = 0;
  }

  void set_rewind_rates(const ArrayArg<T>& rates) {
    require_coefficients();
    if (rates.ndim() != 2 || rates.shape[0] != cfg_.B || rates.shape[1] != cfg_.P)
      throw std::invalid_argument("rewind rates must be (B, P)");
    auto v = stage_copy(pool_, "rate", rates.data, cfg_.B, cfg_.P);
    cfg_.rates = v.data;
    cfg_.rates_present = true;
  }

  void set_mixing(const ArrayArg<cplx>& mix, const ArrayArg<int>& blocks) {
    require_coefficients();
    if (mix.ndim() != 4 || mix.shape[0] != cfg_.B) throw std::invalid_argument("mix must be (B, swsph_nblk, nl, nl)");
    if (blocks.ndim() != 2 || blocks.shape[0] != mix.shape[1] || blocks.shape[1] != mix.shape[2])
      throw std::invalid_argument("blocks must be (swsph_nblk, nl) matching mix");
    const std::int64_t nblk = mix.shape[1], nl = mix.shape[2];
    if (nl > 4) throw std::invalid_argument("nl > 4 unsupported");
    if (mix.shape[3] != nl) throw std::invalid_argument("mix blocks must be square");
    require_indexable(mix.count(), "mix");
    for (std::int64_t i = 0; i < nblk * nl; ++i)
      if (blocks.data[i] >= cfg_.P) throw std::invalid_argument("block piece index >= P");
    auto v = stage_copy(pool_, "mix", mix.data, cfg_.B, nblk, nl, nl);
    auto blk = stage_copy(pool_, "blk", blocks.data, nblk, nl);
    cfg_.mix = reinterpret_cast<const T*>(v.data);
    cfg_.blocks = blk.data;
    cfg_.nblk = static_cast<int>(nblk);
    cfg_.nl = static_cast<int>(nl);
  }

  void set_gradient_coefficients(const ArrayArg<cplx>& gcoefs) {
    require_coefficients();
    // P = 0 leaves the direction count undefined; such an upload is refused like a bad shape.
    if (gcoefs.ndim() != 4 || gcoefs.shape[0] != cfg_.B || cfg_.P == 0 || gcoefs.shape[1] % cfg_.P != 0 ||
        gcoefs.shape[2] != cfg_.E || gcoefs.shape[3] != cfg_.O)
      throw std::invalid_argument("gradient coefs must be (B, D*P, E, O)");
    const std::int64_t D = gcoefs.shape[1] / cfg_.P;
    if (D > max_D) throw std::invalid_argument("more than max_D parameter directions");
    require_indexable(gcoefs.count(), "gcoefs");
    auto v = stage_copy(pool_, "gcoefs", gcoefs.data, cfg_.B, static_cast<int>(D) * cfg_.P, cfg_.E, cfg_.O);
    cfg_.gcoefs = reinterpret_cast<const T*>(v.data);
    cfg_.D = static_cast<int>(D);
  }

  std::uint64_t workspace_bytes() const { return pool_.bytes(); }
  std::uint64_t workspace_grows() const { return pool_.grows(); }

  std::int64_t tau_nonconverged_count() const {
    require_counter();
    std::int64_t n = 0;
    Kokkos::deep_copy(n, counter_);
    return n;
  }
  void reset_tau_nonconverged_count() {
    require_counter();
    Kokkos::deep_copy(counter_, std::int64_t{0});
  }

  void release_workspace() { WorkspacePool::release(&pool_); }

  // Reached only through the registry entry, by finalize_kokkos.
  void release_device_state() {
    counter_ = Kokkos::View<std::int64_t, Kokkos::HostSpace>();
    cfg_.breaks = nullptr;
    cfg_.emm = nullptr;
    cfg_.coefs = cfg_.gcoefs = cfg_.rates = cfg_.mix = nullptr;
    cfg_.blocks = nullptr;
    WorkspacePool::release(&pool_);
  }

  // ---- shared by the evaluation launchers ----

  // Coefficients are held and their slots have not been released since the upload.
  bool configured() const { return cfg_.B != 0 && pool_.releases() == epoch_; }

  void require_coefficients() const {
    if (!configured()) throw std::runtime_error("set_coefficients first");
  }

  // The element search needs two breaks and the series one coefficient per element.
  void require_evaluable() const {
    if (cfg_.E < 1 || cfg_.O < 1)
      throw std::invalid_argument(
          "cannot evaluate: breaks must hold at least two values and coefs at least one coefficient per "
          "element");
  }

  const EvalConfig<T>& config() const { return cfg_; }
  WorkspacePool& pool() { return pool_; }
  const Kokkos::View<std::int64_t, Kokkos::HostSpace>& counter() const { return counter_; }

 private:
  void stage_shape() {
    cfg_.breaks = stage_copy(pool_, "breaks", host_breaks_.data(), host_breaks_.size()).data;
    cfg_.emm = stage_copy(pool_, "emm", host_emm_.data(), host_emm_.size()).data;
    epoch_ = pool_.releases();
  }

  void require_counter() const {
    if (!counter_.is_allocated()) throw std::runtime_error("this evaluator was released by finalize_kokkos");
  }

  // The pool is declared first and destroyed last, after the views made over it.
  WorkspacePool pool_;
  Kokkos::View<std::int64_t, Kokkos::HostSpace> counter_;
  std::shared_ptr<bool> alive_;
  EvalConfig<T> cfg_;
  std::vector<T> host_breaks_;
  std::vector<int> host_emm_;
  std::uint64_t epoch_ = 0;
};

}  // namespace dzz::evaluator
