#pragma once
// BatchEvaluatorT: one configured element-fit model for a batch of B rows.
//
// The configuration (breaks, m, coefficients, rates, mixing, gradient coefficients) is
// copied into the evaluator's own workspace pool.  Breaks and m are also kept on the host:
// a pool release (release_workspace, release_workspaces, finalize_kokkos) frees every slot,
// so the uploads are gone afterwards and the evaluator asks for set_coefficients again,
// which restages breaks and m from the host copies.
//
// Every setter runs its checks first, then forgets the state that depends on its upload,
// stages the copy and only then fills the state in.  A slot that must grow frees its old
// buffer before it allocates the new one, so a failed allocation leaves an evaluator that
// asks for the upload again ("set_coefficients first", or "set_gradient_coefficients first"
// for gradients), never one that points into freed memory.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "evaluator/detail/config.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/lifetime.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::evaluator {

// Slot keys of the evaluator's pool: the configuration copies ...
inline constexpr const char* breaks_slot = "evaluator.batch_evaluator.breaks";
inline constexpr const char* emm_slot = "evaluator.batch_evaluator.emm";
inline constexpr const char* coefs_slot = "evaluator.batch_evaluator.coefs";
inline constexpr const char* gcoefs_slot = "evaluator.batch_evaluator.gcoefs";
inline constexpr const char* rate_slot = "evaluator.batch_evaluator.rate";
inline constexpr const char* mix_slot = "evaluator.batch_evaluator.mix";
inline constexpr const char* blk_slot = "evaluator.batch_evaluator.blk";
// ... and the per-call buffers of the evaluation launchers (misaligned inputs and outputs).
inline constexpr const char* in_phi_slot = "evaluator.batch_evaluator.in_phi";
inline constexpr const char* in_t_slot = "evaluator.batch_evaluator.in_t";
inline constexpr const char* out_val_slot = "evaluator.batch_evaluator.out_val";
inline constexpr const char* out_grad_slot = "evaluator.batch_evaluator.out_grad";
inline constexpr const char* out_phi_slot = "evaluator.batch_evaluator.out_phi";

// Largest |m|.  Beyond 16 the phase factor takes |m| multiplications per sample and piece, so
// the bound, far above any physical mode, keeps the cost of a call proportionate.
inline constexpr int m_limit = 4096;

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
    check_shape_arguments(breaks, m);
    host_breaks_ = copy_values(breaks);
    host_emm_ = copy_values(m);
    for (int v : host_emm_)
      if (v < -m_limit || v > m_limit) throw std::invalid_argument(m_message());
    cfg_.E = static_cast<int>(breaks.shape[0]) - 1;
    cfg_.P = static_cast<int>(m.shape[0]);
    stage_shape();
    std::weak_ptr<bool> token = alive_;
    track_evaluator(token, [this] { release_device_state(); });
  }

  ~BatchEvaluatorT() { *alive_ = false; }

  BatchEvaluatorT(const BatchEvaluatorT&) = delete;
  BatchEvaluatorT& operator=(const BatchEvaluatorT&) = delete;

  int B() const { return cfg_.B; }
  int P() const { return cfg_.P; }
  int D() const { return cfg_.D; }
  bool mixing() const { return configured() && cfg_.nblk != 0; }

  void set_coefficients(const ArrayArg<cplx>& coefs) {
    check_coefficients(coefs, cfg_.P, cfg_.E);
    drop_uploads();
    if (pool_.releases() != epoch_) stage_shape();
    const int B = static_cast<int>(coefs.shape[0]), O = static_cast<int>(coefs.shape[3]);
    auto v = stage_copy(pool_, coefs_slot, coefs.data, B, cfg_.P, cfg_.E, O);
    cfg_.coefs = reinterpret_cast<const T*>(v.data);
    cfg_.O = O;
    cfg_.B = B;
  }

  void set_rewind_rates(const ArrayArg<T>& rates) {
    require_coefficients();
    if (rates.ndim() != 2 || rates.shape[0] != cfg_.B || rates.shape[1] != cfg_.P)
      throw std::invalid_argument("rewind rates must be (B, P)");
    require_indexable(rates, "rates");
    // Unconfigured until the copy is in place: values without the rates would pass for right.
    const EvalConfig<T> kept = cfg_;
    drop_uploads();
    auto v = stage_copy(pool_, rate_slot, rates.data, kept.B, kept.P);
    cfg_ = kept;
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
    require_indexable(mix, "mix");
    for (std::int64_t i = 0; i < nblk * nl; ++i)
      if (value_at(blocks, i) >= cfg_.P) throw std::invalid_argument("block piece index >= P");
    // Unconfigured until both copies are in place, as for the rates.
    const EvalConfig<T> kept = cfg_;
    drop_uploads();
    auto v = stage_copy(pool_, mix_slot, mix.data, kept.B, nblk, nl, nl);
    auto blk = stage_copy(pool_, blk_slot, blocks.data, nblk, nl);
    cfg_ = kept;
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
    require_indexable(gcoefs, "gcoefs");
    cfg_.D = 0;
    cfg_.gcoefs = nullptr;
    auto v = stage_copy(pool_, gcoefs_slot, gcoefs.data, cfg_.B, gcoefs.shape[1], cfg_.E, cfg_.O);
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

  // ---- the checks, shared with the one-shot evaluate_batch ----

  static void check_shape_arguments(const ArrayArg<T>& breaks, const ArrayArg<int>& m) {
    if (breaks.ndim() != 1 || m.ndim() != 1) throw std::invalid_argument("breaks and m must be 1d");
    require_indexable(breaks, "breaks");
    require_indexable(m, "m");
  }

  static std::string m_message() {
    return "m must lie in [-" + std::to_string(m_limit) + ", " + std::to_string(m_limit) + "]";
  }

  static void check_coefficients(const ArrayArg<cplx>& coefs, std::int64_t P, std::int64_t E) {
    if (coefs.ndim() != 4 || coefs.shape[1] != P || coefs.shape[2] != E)
      throw std::invalid_argument("coefs must be (B, P, E, O)");
    require_indexable(coefs, "coefs");
  }

  // The element search needs two breaks and the series one coefficient per element.
  static void check_evaluable(int E, int O) {
    if (E < 1 || O < 1)
      throw std::invalid_argument(
          "cannot evaluate: breaks must hold at least two values and coefs at least one coefficient per "
          "element");
  }

  // ---- shared by the evaluation launchers ----

  // Coefficients are held and their slots have not been released since the upload.
  bool configured() const { return cfg_.B != 0 && pool_.releases() == epoch_; }

  void require_coefficients() const {
    if (!configured()) throw std::runtime_error("set_coefficients first");
  }

  void require_gradients() const {
    require_coefficients();
    if (cfg_.D == 0) throw std::runtime_error("set_gradient_coefficients first");
  }

  void require_evaluable() const { check_evaluable(cfg_.E, cfg_.O); }

  void require_tau_piece(int tau_piece) const {
    if (tau_piece < 0 || tau_piece >= cfg_.P) throw std::invalid_argument("tau_piece out of range");
  }

  // Values (B, P, N) and gradients (B, D, P, N) of N samples.
  void require_gradient_results(int N) const {
    require_indexable(std::int64_t{cfg_.B} * cfg_.P * N, "the result");
    require_indexable(std::int64_t{cfg_.B} * cfg_.D * cfg_.P * N, "the gradient result");
  }

  const EvalConfig<T>& config() const { return cfg_; }
  WorkspacePool& pool() { return pool_; }
  std::int64_t* counter() const { return counter_.data(); }

 private:
  void stage_shape() {
    cfg_.breaks = stage_copy(pool_, breaks_slot, host_breaks_.data(), host_breaks_.size()).data;
    cfg_.emm = stage_copy(pool_, emm_slot, host_emm_.data(), host_emm_.size()).data;
    epoch_ = pool_.releases();
  }

  // Forgets the coefficients and everything bound to them (the slots keep their storage).
  void drop_uploads() {
    cfg_.B = 0;
    cfg_.D = 0;
    cfg_.coefs = cfg_.gcoefs = cfg_.rates = cfg_.mix = nullptr;
    cfg_.rates_present = false;
    cfg_.blocks = nullptr;
    cfg_.nblk = cfg_.nl = 0;
  }

  void require_counter() const {
    if (!counter_.is_allocated()) throw std::runtime_error("this evaluator was released by finalize_kokkos");
    require_kokkos();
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
