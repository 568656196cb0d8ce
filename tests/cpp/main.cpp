// Shared main of the C++ tests: one Kokkos lifetime around every test.
#include <gtest/gtest.h>

#include <Kokkos_Core.hpp>

#include "module/exec_space.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Kokkos::initialize(argc, argv);
  dzz::make_caller_space();
  int rc = RUN_ALL_TESTS();
  dzz::drop_caller_space();
  Kokkos::finalize();
  return rc;
}
