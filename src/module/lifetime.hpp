#pragma once
// Kokkos lifetime: who initialised it, the registry of live evaluators, and finalization.
#include <functional>
#include <memory>
#include <vector>

#include "module/environment.hpp"

namespace dzz {

struct EvaluatorEntry {
  std::weak_ptr<bool> alive;
  std::function<void()> release;
};

extern bool kokkos_initialized_here;

std::vector<EvaluatorEntry>& evaluator_registry();

// Appends an entry; entries of destroyed evaluators are dropped first so the list stays
// as long as the number of live evaluators.
void track_evaluator(std::weak_ptr<bool> alive, std::function<void()> release);

// The environment checked for the Kokkos start to come (check_kokkos_start; throws on a refusal),
// or an empty plan where somebody else started Kokkos, or it was finalized.
TeamPlan plan_kokkos_start();

// Initialises Kokkos with default settings, after the runtime's count of `plan`, unless somebody
// already has.
void initialize_kokkos_once(const TeamPlan& plan);

// Releases every live evaluator's device state and every pool, then finalizes Kokkos, if
// this module initialised it.  Returns whether it finalized.
bool finalize_kokkos();

}  // namespace dzz
