#pragma once
// Running one test of the current test program again in a child process, for tests that need
// a process of their own: a fake udev (umockdev's preload library), or an environment that
// must be set before the library reads it.

#include <string>

namespace qx::test {

enum class Udev {
    Machine,    // the machine's own udev
    Umockdev,   // under umockdev-run: a fake udev, empty unless a device tree is given
};

// Runs this program's test `filter` in a child with QX_TEST_UMOCKDEV_CHILD=1 and `env` (words for
// env(1): assignments, "-u NAME") and, under umockdev, the device tree `tree` (umockdev's text
// format; empty: none). Expects the child's one test to pass; its output is the failure message.
// Skips when umockdev is asked for and not installed.
void RunTestInChild(const std::string& filter, Udev udev, const std::string& tree = "", const std::string& env = "");

} // namespace qx::test
