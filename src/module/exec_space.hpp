#pragma once
// The two execution spaces every kernel runs on.
//
// The parallel space is the default Kokkos::OpenMP instance.  The serial space is
// Kokkos::Serial when this Kokkos has it, otherwise a one-thread Kokkos::OpenMP instance
// that runs each launch on the calling thread.  Both accessors refuse to hand out a space
// outside the Kokkos lifetime, so no launch can reach a finalized Kokkos.
#include <Kokkos_Core.hpp>

#include <string>

namespace dzz {

using ParallelSpace = Kokkos::OpenMP;
#if defined(KOKKOS_ENABLE_SERIAL)
using SerialSpace = Kokkos::Serial;
#else
using SerialSpace = Kokkos::OpenMP;
#endif

// Throws std::runtime_error unless Kokkos is initialised and not yet finalized.
void require_kokkos();

ParallelSpace parallel_space();
SerialSpace serial_space();

// Made once after Kokkos::initialize, dropped before Kokkos::finalize.
void make_serial_space();
void drop_serial_space();

// The exec_space argument of the PN functions: "host", "device" or "default", compared whole
// and case-sensitively; each runs on the parallel space.  Throws std::invalid_argument otherwise.
void check_exec_space(const std::string& value);

// Twin tags: the register functions and the launchers are templates over one of these.
struct ParallelTwin {
  using space_type = ParallelSpace;
  static constexpr const char* suffix = "";
  static space_type space() { return parallel_space(); }
};
struct SerialTwin {
  using space_type = SerialSpace;
  static constexpr const char* suffix = "_serial";
  static space_type space() { return serial_space(); }
};

}  // namespace dzz
