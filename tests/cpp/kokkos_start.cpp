// Starts and stops Kokkos with default settings: whatever it does with the environment shows in
// its exit (an abort for a value it refuses).
#include <Kokkos_Core.hpp>

int main() {
  Kokkos::initialize(Kokkos::InitializationSettings());
  Kokkos::finalize();
  return 0;
}
