// The chain router: lines of several devices' answers, interleaved on one link, each reach
// the device it belongs to, and nothing else does.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/ChainRouter.h"

namespace {

struct Device : ChainClient {
    explicit Device(int n) : number(n) {}
    int ChainDeviceNumber() const override { return number; }
    void DeliverChainLine(std::string_view line) override { lines.emplace_back(line); }
    std::shared_ptr<ChainClient> ClientShare() override { return nullptr; }
    void CloseFromLink() override { ++closes; }
    int number;
    int closes = 0;
    std::vector<std::string> lines;
};


struct RouteCase {
    const char* name;
    std::vector<std::string> received;
    std::map<int, std::vector<std::string>> expected;   // by device (1, 2, 3 registered)
    unsigned dropped;
};

class ChainRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ChainRouting, EachLineReachesItsDevice) {
    const RouteCase& c = GetParam();
    CChainRouter router;
    // The third device is numbered 12, so "0 12 c=1" tests that the whole number is read and not
    // just its first digit.
    Device one(1), two(2), three(12);
    ASSERT_TRUE(router.Add(&one));
    ASSERT_TRUE(router.Add(&two));
    ASSERT_TRUE(router.Add(&three));
    for (const std::string& line : c.received) {
        // A script line "END n" stands for device n giving up on its answer and is not routed;
        // rfind at position 0 is a starts-with test.
        if (line.rfind("END ", 0) == 0) router.EndAnswer(std::stoi(line.substr(4)));
        else router.Route(line, "\n");
    }
    std::map<int, std::vector<std::string>> got;
    // Only devices that received lines enter the map, so the expected maps leave silent devices
    // out.
    for (Device* d : {&one, &two, &three})
        if (!d->lines.empty()) got[d->number] = d->lines;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(router.Dropped(), c.dropped);
}

// A prefixed line "0 <n> " goes to device n with the prefix stripped. A line ending in a blank
// before its line feed announces more, and the unprefixed lines that follow go to the same device
// until one ends without that blank. In PrefixForms, 255, a first field of 1 and "2x" are the
// three dropped lines, while extra spaces and "00" are accepted.
INSTANTIATE_TEST_SUITE_P(
    Interleaved, ChainRouting,
    ::testing::Values(
        RouteCase{"SingleLineAnswersOfThreeDevices",
                  {"0 2 b=1\n", "0 1 a=1\n", "0 12 c=1\n", "0 1 a=2\n"},
                  {{1, {"a=1\n", "a=2\n"}}, {2, {"b=1\n"}}, {12, {"c=1\n"}}},
                  0},
        RouteCase{"ContinuationFollowsTheAnnouncingDevice",
                  {"0 1 x \n", "y \n", "z\n", "0 2 w\n"},
                  {{1, {"x \n", "y \n", "z\n"}}, {2, {"w\n"}}},
                  0},
        // Another device's prefixed line ends the answer going on: the unprefixed line after
        // it belongs to no answer.
        RouteCase{"PrefixedLineEndsTheAnswerGoingOn",
                  {"0 1 x \n", "0 2 w\n", "y\n"},
                  {{1, {"x \n"}}, {2, {"w\n"}}},
                  1},
        RouteCase{"TwoMultiLineAnswersOneAfterTheOther",
                  {"0 2 a \n", "b\n", "0 1 c \n", "d \n", "e\n", "0 2 f\n"},
                  {{1, {"c \n", "d \n", "e\n"}}, {2, {"a \n", "b\n", "f\n"}}},
                  0},
        RouteCase{"DeviceThatStoppedWaitingGetsNoMore",
                  {"0 1 x \n", "END 1", "late\n", "0 1 next\n"},
                  {{1, {"x \n", "next\n"}}},
                  1},
        RouteCase{"EndOfAnotherDeviceLeavesTheAnswer",
                  {"0 1 x \n", "END 2", "y\n"},
                  {{1, {"x \n", "y\n"}}},
                  0},
        RouteCase{"UnknownDeviceAndStrayLinesDropped",
                  {"0 7 nobody\n", "stray\n", "0 1 ok\n"},
                  {{1, {"ok\n"}}},
                  2},
        RouteCase{"PrefixForms",
                  {"0  2   spaced\n", "0 2\n", "0 255 all\n", "1 0 back\n", "0 2x bad\n", "00 1 zeros\n"},
                  {{1, {"zeros\n"}}, {2, {"spaced\n", "\n"}}},
                  3}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// Numbers are unique among clients, a closed router takes no new ones, and TakeAll empties it.
TEST(ChainRouter, OneClientPerNumberAndNoneAfterClose) {
    CChainRouter router;
    Device a(3), b(3), c(4);
    EXPECT_TRUE(router.Add(&a));
    EXPECT_FALSE(router.Add(&b)) << "a second device with the same number";
    EXPECT_TRUE(router.Remove(&a));
    EXPECT_FALSE(router.Remove(&a));
    EXPECT_TRUE(router.Add(&b));
    router.Close();
    EXPECT_FALSE(router.Add(&c)) << "a closed link takes no device";
    const std::vector<ChainClient*> all = router.TakeAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], &b);
    // Route gives -1 when no client took the line.
    EXPECT_EQ(router.Route("0 3 x\n", "\n"), -1) << "taken out: routed nowhere";
}

}  // namespace
