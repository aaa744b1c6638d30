// The answer handlers of the network search and the list they make, fed directly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "discovery/DiscoveryAnswers.h"
#include "discovery/TCPIPControllerFinder.h"

using namespace QX::generic_i;

namespace QX::generic_i {
// Defined in ControllerEntry's own namespace so that argument-dependent lookup finds it, and
// failed comparisons print each entry as its quoted description.
void PrintTo(const ControllerEntry& e, std::ostream* os) { *os << '"' << e.Description() << '"'; }
}  // namespace QX::generic_i

namespace {

// Gives the parsers the string's bytes as a raw unsigned buffer; the pointer lives only as long as
// the string, so callers pass strings that outlive the call.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds a byte string from values, zeros and bytes above 127 included, which a string literal
// would cut short or need escapes for.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

}  // namespace

// Each answer maps to the entries it yields: an entry's description runs up to the "--" that
// closes its port section, and "x--port 7--y--port 8--" yields two entries. A missing port number
// gives 50000; port 0, a port above 65535 or an overflowing number yields nothing, as does an
// answer without a closing dash pair.
TEST(DiscoveryAnswers, ControllerAnswerFieldsInPairs) {
    struct Case {
        std::string answer;
        std::vector<ControllerEntry> entries;
    };
    // The sender's address, which every entry carries whatever the answer text says.
    const std::string a = "10.0.0.9";
    const Case cases[] = {
        {"QX K-104 SN 1 -- listening on port 50000 --", {{"QX K-104 SN 1 -- listening on port 50000 --", a, 50000}}},
        {"x--port 7--y--port 8--", {{"x--port 7--", a, 7}, {"y--port 8--", a, 8}}},
        // the number after the last "port" behind a "--" counts
        {"port 1 -- port 2 port 3 --", {{"port 1 -- port 2 port 3 --", a, 3}}},
        {"port 1 -- no number --", {{"port 1 -- no number --", a, 50000}}},
        {"a -- port --", {{"a -- port --", a, 50000}}},
        {"a -- port\n\v\f 9 --", {{"a -- port    9 --", a, 9}}},   // blanks of any kind, then made blanks
        {"a ---- port 10 -----", {{"a -- port 10 --", a, 10}}},
        {"a -- port 65535 --", {{"a -- port 65535 --", a, 65535}}},
        {"a -- port 65536 --", {}},
        {"a -- port 0 --", {}},
        {"a -- port 123456789012345678901234567890 --", {}},
        {"a -- port 1 -- b", {{"a -- port 1 --", a, 1}}},
        {"", {}},
        {"--", {}},
        {"no separator, port 1", {}},
        {"----------", {}},
        // the description's round brackets stay the only ones
        {"K (rev:2) -- port 5 --", {{"K [rev:2] -- port 5 --", a, 5}}},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the answer that caused it.
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ParseUDPAnswer(a, c.answer), c.entries);
    }
}

// A run of two or more dashes becomes exactly two, while a single dash is left alone.
TEST(DiscoveryAnswers, DashRuns) {
    const std::pair<std::string, std::string> cases[] = {
        {"a-b", "a-b"}, {"a--b", "a--b"}, {"a---b", "a--b"}, {"a-----b", "a--b"}, {"---", "--"}, {"-", "-"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CollapseDashes(in), out) << in;
}

// The answer is 30 bytes, zero except for the module's IPv4 at offset 4 and the port at offsets 24
// and 25.
TEST(DiscoveryAnswers, XPortAnswer) {
    std::string answer(30, '\0');
    answer.replace(4, 4, Bytes({192, 168, 7, 200}));
    answer[24] = static_cast<char>(0x10);
    // The port is stored low byte first: 0x27 * 256 + 0x10 = 10000.
    answer[25] = static_cast<char>(0x27);   // 0x2710 = 10000
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
    };
    // Offset 25 holds the port's high byte, so 25 bytes are too few and 26 are enough; trailing
    // bytes are ignored, and a zero port is refused.
    const Case cases[] = {
        {"the echo of the request", Bytes({0, 0, 0, 0xF8}), false},
        {"empty", "", false},
        {"too short for the port", answer.substr(0, 25), false},
        {"just long enough", answer.substr(0, 26), true},
        {"longer", answer + std::string(900, 'x'), true},
        {"port 0", answer.substr(0, 24) + std::string(2, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerEntry e;
        ASSERT_EQ(ParseXPortAnswer("10.1.2.3", U(c.bytes), c.bytes.size(), e), c.taken);
        if (c.taken) {
            // The description names the address found inside the answer, while the entry's address
            // is the sender's.
            EXPECT_EQ(e, (ControllerEntry{"XPort: IP :192.168.7.200", "10.1.2.3", 10000}));
        }
    }
}

TEST(DiscoveryAnswers, USRK3AnswerAndDataPort) {
    const std::string mac = Bytes({2, 0, 0x5E, 1, 2, 3});
    // Layout: 0xFF 0x01, the six-byte MAC, the IPv4, then 22 filler bytes, so 2 + 6 + 4 + 22 = 34
    // bytes.
    const std::string answer = Bytes({0xFF, 0x01}) + mac + Bytes({10, 1, 2, 77}) + std::string(22, 'n');
    ASSERT_EQ(answer.size(), kUSRK3AnswerMin);
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
    };
    const Case cases[] = {
        {"34 bytes", answer, true},
        {"longer", answer + std::string(600, '\xFF'), true},
        {"33 bytes", answer.substr(0, 33), false},
        {"the request", Bytes({0xFF, 0x01, 0x01, 0x02}), false},
        {"a port answer", Bytes({0xFF, 0x02}) + answer.substr(2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        USRK3Module m;
        ASSERT_EQ(ParseUSRK3Answer("10.1.2.3", U(c.bytes), c.bytes.size(), m), c.taken);
        if (!c.taken) continue;
        // The port is 0 here because it comes from a second query, not from this answer.
        EXPECT_EQ(m.entry, (ControllerEntry{"USR-K3: IP :10.1.2.77", "10.1.2.3", 0}));
        const std::vector<unsigned char> query = USRK3PortQuery(m);
        // The port query is 0xFF 0x01 0x02 followed by the MAC taken from the answer.
        EXPECT_EQ(std::string(query.begin(), query.end()), Bytes({0xFF, 0x01, 0x02}) + mac);
    }

    USRK3Module m;
    ASSERT_TRUE(ParseUSRK3Answer("10.1.2.3", U(answer), answer.size(), m));
    // A port answer is 0xFF 0x02, the module's MAC, then the port high byte first: 0x2001 = 8193.
    // A short answer, another MAC or the wrong header gives 0.
    const std::string port = Bytes({0xFF, 0x02}) + mac + Bytes({0x20, 0x01});
    const std::pair<std::string, uint16_t> portCases[] = {
        {port, 0x2001},
        {port + "tail", 0x2001},
        {port.substr(0, 9), 0},
        {Bytes({0xFF, 0x02}) + Bytes({2, 0, 0x5E, 1, 2, 4}) + Bytes({0x20, 0x01}), 0},   // another module
        {Bytes({0xFF, 0x01}) + mac + Bytes({0x20, 0x01}), 0},
    };
    for (const auto& [bytes, expected] : portCases) EXPECT_EQ(ParseUSRK3PortAnswer(m, U(bytes), bytes.size()), expected);
}

TEST(DiscoveryAnswers, IdentificationOfATestedServer) {
    // Four comma-separated fields, trimmed of blanks, become "QX <model> SN <serial>" plus the
    // port, with the first field dropped; any other field count is returned unchanged, and round
    // brackets become square ones.
    const std::pair<std::string, std::string> cases[] = {
        {"Maker,K-104 Piezo,0123,1.0\n", "QX K-104 Piezo SN 0123 -- listening on port 4001 --"},
        {" Maker , K-210 , 7 , 2.0 ", "QX K-210 SN 7 -- listening on port 4001 --"},
        {"A,B,C", "A,B,C"},
        {"A,B,C,D,E", "A,B,C,D,E"},
        {"plain text", "plain text"},
        {"bell\a,K,1,2", "QX K SN 1 -- listening on port 4001 --"},
        {"M,K (a:b),1,2", "QX K [a:b] SN 1 -- listening on port 4001 --"},
    };
    for (const auto& [idn, identification] : cases) EXPECT_EQ(IdentificationFromIDN(idn, 4001), identification) << idn;
}

TEST(DiscoveryAnswers, ListMergeAndFilter) {
    const std::vector<ControllerEntry> entries = {
        {"QX K-104 SN 1 -- port 1 --", "10.0.0.2", 1},
        {"XPort: IP :10.0.0.3", "10.0.0.3", 10001},
        {"QX K-104 SN 1 -- port 1 --", "10.0.0.2", 1},   // the same controller found twice
        {"QX K-104 SN 1 -- port 1 --", "10.0.0.4", 1},
    };
    const std::vector<ControllerEntry> unique = RemoveDuplicates(entries);
    ASSERT_EQ(unique.size(), 3u);
    // Each entry is written as "description (address:port)", and a blank goes before the line feed
    // of every entry but the last.
    EXPECT_EQ(JoinDescriptions(unique),
              "QX K-104 SN 1 -- port 1 -- (10.0.0.2:1) \nXPort: IP :10.0.0.3 (10.0.0.3:10001) \n"
              "QX K-104 SN 1 -- port 1 -- (10.0.0.4:1)\n");
    EXPECT_EQ(JoinDescriptions({}), "");

    struct Case {
        std::vector<std::string> filters;
        size_t kept;
    };
    // Filters match the description or the address as substrings, ignoring case; an entry is kept
    // if any filter matches, and an empty filter list keeps all.
    const Case cases[] = {{{}, 3}, {{"xport"}, 1}, {{"XPORT", "10.0.0.4"}, 2}, {{"k-104 sn"}, 2}, {{"nothing"}, 0}};
    for (const Case& c : cases) {
        CnControllerNameFilter filter;
        filter.SetFilters(c.filters);
        EXPECT_EQ(filter.FilterControllers(unique).size(), c.kept) << (c.filters.empty() ? "" : c.filters[0]);
    }
}
