// Frame functions: workspace counters, Kokkos lifetime, execution-space queries.
#include "module/frame.hpp"

#include "module/lifetime.hpp"
#include "module/workspace.hpp"

namespace dzz {

void register_residency(py::module_& m) {
  m.def(
      "residency_begin", [](std::uint64_t) { not_built("residency_begin"); }, py::arg("max_events") = 4096,
      "Install Kokkos::Tools callbacks and start counting deep_copies (classified H2D/D2H/H2H/D2D by "
      "memory-space name, with bytes), fences, and kernel launches.  Not nestable.");
  m.def(
      "residency_end", []() -> py::dict { not_built("residency_end"); },
      "Stop counting, uninstall the callbacks, and return the counter dict (counts, bytes, and the "
      "recorded event list).");
  m.def("residency_active", []() -> bool { not_built("residency_active"); });
}

void register_frame_functions(py::module_& m) {
  m.def(
      "workspace_bytes", []() -> std::uint64_t { return workspace_retained_bytes.load(); },
      "Bytes currently retained by ALL persistent workspace pools.");
  m.def(
      "workspace_high_water", []() -> std::uint64_t { return workspace_high_water_bytes.load(); },
      "Peak bytes ever retained by the workspace pools (design hazard 3: persistence trades memory for "
      "synchronization).");
  m.def(
      "finalize_kokkos", []() -> bool { return finalize_kokkos(); },
      "Release every evaluator's device state and finalize Kokkos, if this module initialized it. Returns "
      "whether it finalized; safe to call more than once.");
  m.def(
      "release_workspaces", []() { release_all_workspaces(); },
      "Release every registered workspace pool, on every thread.\n\n"
      "The pools are grow-only and sized as ROUGHLY ONE BATCH OF THE LARGEST B EVER REQUESTED -- not by "
      "elapsed time or call count. A process that only runs B=16 holds a few MB; one that touches B=1024 "
      "once holds ~1.2 GB from then on (measured: 1.33 GB retained, +555 MB maxRSS, mostly cpp/pack's "
      "fused-stage scratch).\n\n"
      "CALL THIS when a single large batch is followed by many small ones: the large allocation is "
      "otherwise held for the life of the process, because a slot that is never requested again is never "
      "revisited and nothing reclaims it. One call after the large batch and the next evaluation rebuilds "
      "at the smaller size.\n\n"
      "Only safe from a QUIESCENT state -- never with an evaluation in flight on any thread.");
  m.def("execution_space", []() { return std::string(Kokkos::DefaultExecutionSpace::name()); });
  m.def("host_execution_space", []() { return std::string(Kokkos::DefaultHostExecutionSpace::name()); });
}

}  // namespace dzz
