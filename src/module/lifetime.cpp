#include "module/lifetime.hpp"

#include <omp.h>
#include <Kokkos_Core.hpp>
#include <algorithm>

#include "module/exec_space.hpp"
#include "module/workspace.hpp"

namespace dzz {

bool kokkos_initialized_here = false;

std::vector<EvaluatorEntry>& evaluator_registry() {
  static std::vector<EvaluatorEntry> registry;
  return registry;
}

void track_evaluator(std::weak_ptr<bool> alive, std::function<void()> release) {
  auto& reg = evaluator_registry();
  std::erase_if(reg, [](const EvaluatorEntry& e) {
    auto token = e.alive.lock();
    return !token || !*token;
  });
  reg.push_back(EvaluatorEntry{std::move(alive), std::move(release)});
}

TeamPlan plan_kokkos_start() {
  process_stack();  // the stack as the runtime read it, as it loaded with this module
  if (Kokkos::is_initialized() || Kokkos::is_finalized()) return TeamPlan{};
  return check_kokkos_start();
}

void initialize_kokkos_once(const TeamPlan& plan) {
  if (!Kokkos::is_initialized() && !Kokkos::is_finalized()) {
    // Kokkos first counts the runtime's threads with a region of the runtime's own size, and the
    // runtime keeps every thread it started for it.  Sized to the team first, the runtime starts
    // no thread beyond it: one thread stays one thread, and a count above the team's limit starts
    // none past it.  Kokkos sets the same count itself as it starts.
    if (plan.threads > 0) omp_set_num_threads(plan.threads);
    Kokkos::initialize(Kokkos::InitializationSettings());
    kokkos_initialized_here = true;
    note_team_started();
  }
  if (Kokkos::is_initialized()) make_caller_space();
}

bool finalize_kokkos() {
  if (!kokkos_initialized_here || !Kokkos::is_initialized()) return false;
  // Kokkos ends its team's data in a region of the team's size, on this thread's team.
  require_team();
  auto& reg = evaluator_registry();
  for (auto& entry : reg) {
    auto token = entry.alive.lock();
    if (token && *token) entry.release();
  }
  reg.clear();
  release_all_workspaces();
  drop_caller_space();
  Kokkos::finalize();
  kokkos_initialized_here = false;
  return true;
}

}  // namespace dzz
