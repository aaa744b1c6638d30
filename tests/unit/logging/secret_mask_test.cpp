// Access words of CCL, SEP, WPA and ZZZ never reach a log in the clear.
#include <gtest/gtest.h>
#include "logging/QXLogger.h"

// Only the access words are replaced, each word by its own mask, while blanks, tabs and line ends
// stay. Query forms, commands without that argument, longer names like CCLX and the following
// lines pass unchanged.
TEST(SecretMask, CommandsWithAccessWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"CCL 1 secret", "CCL 1 <PASSWORD>"},
        {"ccl 1 secret\n", "ccl 1 <PASSWORD>\n"},
        {"1 0 CCL 1 secret", "1 0 CCL 1 <PASSWORD>"},
        {"3 0 wpa 347", "3 0 wpa <PASSWORD>"},
        {"CCL QTRLEVEL", "CCL <PASSWORD>"},
        {"CCL\t1  two words", "CCL\t1  <PASSWORD> <PASSWORD>"},
        {"SEP 100 1 0x32 5.5", "SEP <PASSWORD> 1 0x32 5.5"},
        {"Sep 100 1 0x32 5.5\r\n", "Sep <PASSWORD> 1 0x32 5.5\r\n"},
        {"WPA 100", "WPA <PASSWORD>"},
        {"WPA 100 1 0x32", "WPA <PASSWORD> 1 0x32"},
        {"  WPA   100  ", "  WPA   <PASSWORD>  "},
        {"CCL 1 secret\nERR?\n", "CCL 1 <PASSWORD>\nERR?\n"},
        {"ZZZ 347 PAMUPDATE", "ZZZ <PASSWORD> PAMUPDATE"},   // the parameter-memory update
        // nothing secret
        {"CCL 0", "CCL 0"},
        {"CCL?", "CCL?"},
        {"SEP? 1 0x32", "SEP? 1 0x32"},
        {"WPA", "WPA"},
        {"ZZZ", "ZZZ"},
        {"MOV 1 2.5", "MOV 1 2.5"},
        {"1 0 POS?", "1 0 POS?"},
        {"CCLX 1 2", "CCLX 1 2"},
        {"", ""},
    };
    // On failure the input is streamed so the failing case shows.
    for (const auto& [in, out] : cases) EXPECT_EQ(MaskSecretsInCommand(in), out) << in;
}
