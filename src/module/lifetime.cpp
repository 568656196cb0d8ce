#include "module/lifetime.hpp"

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

void initialize_kokkos_once() {
  if (!Kokkos::is_initialized() && !Kokkos::is_finalized()) {
    Kokkos::initialize(Kokkos::InitializationSettings());
    kokkos_initialized_here = true;
  }
  if (Kokkos::is_initialized()) make_caller_space();
}

bool finalize_kokkos() {
  if (!kokkos_initialized_here || !Kokkos::is_initialized()) return false;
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
