/*
 * Reruns one test of the current executable in a child shell command built for env(1), optionally
 * wrapped in umockdev-run with a device tree written to a fresh temporary directory. The child's
 * combined output goes to a file there. Its exit status and the gtest summary in that file decide
 * the outcome, and the files and directory are removed afterwards.
 */
#include "support/ChildTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace qx::test {

void RunTestInChild(const std::string& filter, Udev udev, const std::string& tree, const std::string& env) {
    if (udev == Udev::Umockdev && ::access("/usr/bin/umockdev-run", X_OK) != 0)
        GTEST_SKIP() << "umockdev-run is not installed";
    char dir[] = "/tmp/qx_child_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string devices = std::string(dir) + "/devices.umockdev", out = std::string(dir) + "/out.txt";
    std::string runner;
    if (udev == Udev::Umockdev) {
        runner = "umockdev-run ";
        if (!tree.empty()) {
            std::ofstream(devices) << tree;
            runner += "-d " + devices + " ";
        }
        runner += "-- ";
    }
    char self[4096] = {};
    // readlink adds no terminator, so the buffer is zeroed and one byte is held back to keep the
    // path terminated.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // umockdev's preload library comes before a sanitizer's runtime: the sanitizer must not mind.
    const std::string command = "env " + env + " QX_TEST_UMOCKDEV_CHILD=1 " +
                                "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " + runner + self +
                                " --gtest_filter=" + filter + " > " + out + " 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    // A zero exit alone would also follow a filter matching no test. The summary line shows that
    // exactly one test ran and passed.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    std::remove(devices.c_str());
    std::remove(out.c_str());
    ::rmdir(dir);
}

} // namespace qx::test
