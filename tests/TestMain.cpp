// The tests' main: a task arena that a test makes gets the threads it asks for, on two cores
// as on fifteen, so that the parallel forms run with as many threads everywhere.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

int main(int argc, char** argv) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 16);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
