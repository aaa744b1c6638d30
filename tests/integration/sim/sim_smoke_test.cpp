/*
 * Checks that a freshly constructed simulator listens on a port and its control channel reports
 * it.
 */
#include <gtest/gtest.h>

#include "support/KelSim.h"

TEST(KelSimFixture, StartsAndAnswersControl) {
  kelsim_test::KelSim sim;
  EXPECT_GT(sim.Port(), 0);
  EXPECT_EQ(sim.Control("PORT?"), std::to_string(sim.Port()) + "\n");
}
