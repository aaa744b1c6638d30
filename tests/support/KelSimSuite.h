// A test suite whose tests share one kelsim: started by the suite's SetUpTestSuite through
// StartSim, stopped after its last test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/KelSim.h"

namespace kelsim_test {

class KelSimSuite : public ::testing::Test {
protected:
    static void StartSim(std::vector<std::string> args) { sim = new KelSim(std::move(args)); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    // Lines the simulator received since the last call, each as "<connection> <line>\n".
    static std::string Received() { return sim->Control("TAKE? *"); }

    static inline KelSim* sim = nullptr;
};

}  // namespace kelsim_test
