// The test binary's main: fault injection is on for every test, so that any test may arm a
// fault in a host service or count how often the component called one.
#include <gtest/gtest.h>

#include "host/faults.h"

int main(int argc, char** argv) {
  qx7host::Faults::Enable(true);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
