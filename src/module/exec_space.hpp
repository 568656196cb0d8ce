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

// Policies for heavy work items, dealt to the threads as they come free instead of in fixed
// shares: items of unequal cost balance, and a thread that the system holds back (another process
// on its core) delays no other.  Which thread runs an item never changes a result, since each item
// owns its outputs.  Keep them for items worth an atomic fetch each (a row, a chunk, a tile of
// hundreds of samples); fine-grained loops keep the static split.
template <class Space, class... Traits>
using DynamicRange = Kokkos::RangePolicy<Space, Kokkos::Schedule<Kokkos::Dynamic>, Traits...>;
template <class Space, unsigned Rank, class... Traits>
using DynamicTiles = Kokkos::MDRangePolicy<Space, Kokkos::Rank<Rank>, Kokkos::Schedule<Kokkos::Dynamic>, Traits...>;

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
