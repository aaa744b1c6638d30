// A test suite whose tests share one kelsim: started by the suite's SetUpTestSuite through
// StartSim, stopped after its last test.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/KelSim.h"
#include "support/WaitFor.h"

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
    // Lets the answers a HOLD fault keeps back go; true once each has reached the client's
    // socket (bounded wait).
    static bool ReleaseHeldAnswers() {
        int held = 0;
        long long sent = 0;
        std::istringstream(sim->Control("HELD? *")) >> held >> sent;
        sim->Control("RELEASE *");
        const std::string all = "0 " + std::to_string(sent + held) + "\n";
        return WaitFor([&] { return sim->Control("HELD? *") == all; }, 20000);
    }

    static inline KelSim* sim = nullptr;
};

}  // namespace kelsim_test
