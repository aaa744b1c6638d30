// Network search and connection by description, inside network namespaces of the test's own:
// this program moves itself into a private namespace before any test runs, and the peers
// (responders, kelsim) live in a second namespace behind a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "discovery/TCPIPControllerFinder.h"
#include "integration/discovery/Responders.h"
#include "support/KelSim.h"
#include "support/TestNetwork.h"
#include "support/WaitFor.h"

using namespace discovery_test;
using netns_test::PeerNetwork;
using Clock = std::chrono::steady_clock;
using Datagrams = std::vector<UdpResponder::Datagram>;

namespace {

// kPeer is the peer namespace's own address; kPeer3 to kPeer6 are added to it in SetUpTestSuite so
// that responders can send from them and servers can bind to them.
const std::string kPeer = PeerNetwork::kPeerAddress;   // 10.77.0.2
const std::string kPeer3 = "10.77.0.3";
const std::string kPeer4 = "10.77.0.4";
const std::string kPeer5 = "10.77.0.5";
const std::string kPeer6 = "10.77.0.6";

// result is what QX_EnumerateTCPIPDevices returned; text is filled only when the library changed
// at least one byte of the buffer.
struct Listing {
    int result = 0;
    std::string text;
    bool untouched = true;   // the buffer still holds what the test put there
};

// The buffer is filled with 'Z' and has one extra NUL past size, so whatever the library writes
// can be read as a C string, and untouched shows whether it wrote anything. A size below 1 still
// allocates one byte plus the NUL: size -1 gives a 2-byte buffer. With nullBuffer the library gets
// nullptr but still the given size.
Listing Enumerate(const char* filter = nullptr, int size = 4096, bool nullBuffer = false) {
    std::vector<char> buffer(static_cast<size_t>(std::max(size, 1)) + 1, 'Z');
    buffer.back() = '\0';
    Listing l;
    l.result = QX_EnumerateTCPIPDevices(nullBuffer ? nullptr : buffer.data(), size, filter);
    // The final sentinel NUL is left out of the check because the library is never given it.
    l.untouched = std::all_of(buffer.begin(), buffer.end() - 1, [](char c) { return c == 'Z'; });
    if (!l.untouched) l.text = buffer.data();
    return l;
}

// Splits on '\n' and removes one trailing blank per line, because entries in the list can end in "
// ". The final newline adds no empty entry, since the loop stops once start reaches the end: "a
// \nb\n" gives {"a", "b"}, and "" gives an empty set. Duplicate lines count separately.
std::multiset<std::string> Lines(const std::string& list) {
    std::multiset<std::string> lines;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        if (!line.empty() && line.back() == ' ') line.pop_back();
        lines.insert(line);
        start = end + 1;
    }
    return lines;
}

// Each int is narrowed to one char, so binary payloads can be written byte by byte.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// The four address bytes in network order; text that does not parse gives four zero bytes.
std::string Quad(const std::string& address) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

// XPort answer: the server's address in bytes 4..7, its TCP port in bytes 24 (low) and 25.
std::string XPortAnswer(const std::string& address, int port) {
    // A 30-byte answer. Port 50000 = 0xC350 puts 0x50 in byte 24 and 0xC3 in byte 25.
    std::string a(30, '\0');
    a[3] = static_cast<char>(0xF9);
    a.replace(4, 4, Quad(address));
    a[24] = static_cast<char>(port & 0xFF);
    a[25] = static_cast<char>(port >> 8);
    return a;
}

// The exact search request the 1901 responders compare against; the mask test checks that the
// library sends these bytes.
const std::string kUSRK3Search = Bytes({0xFF, 0x01, 0x01, 0x02});
// Six bytes that differ only in the last one, so n ties a module's answer, its port query and its
// port answer together.
std::string Mac(int n) { return Bytes({0x02, 0x00, 0x5E, 0x10, 0x00, n}); }
// USR-K3 module answer: FF 01, MAC, address, 20 bytes of name, 2 bytes of firmware.
std::string USRK3Answer(const std::string& address, int n) {
    // The answer is 2 + 6 + 4 + 20 + 2 = 34 bytes long.
    std::string name = "module";
    name.resize(20, '\0');
    return Bytes({0xFF, 0x01}) + Mac(n) + Quad(address) + name + Bytes({1, 2});
}
// The query the library is expected to send to learn module n's port; handlers compare it byte for
// byte.
std::string USRK3PortQuery(int n) { return Bytes({0xFF, 0x01, 0x02}) + Mac(n); }
// The port is big-endian here, unlike in XPortAnswer: 50000 gives C3 then 50.
std::string USRK3PortAnswer(int n, int port) { return Bytes({0xFF, 0x02}) + Mac(n) + Bytes({port >> 8, port & 0xFF}); }

}  // namespace

class Discovery : public ::testing::Test {
protected:
    // Builds the peer network once for the suite. If any extra address cannot be added, net is
    // freed and problem is set, so every test skips. Once Problem() is non-empty the loop stops
    // adding, and that text becomes the reason instead.
    static void SetUpTestSuite() {
        net = new PeerNetwork();
        for (const std::string& a : {kPeer3, kPeer4, kPeer5, kPeer6})
            if (net->Problem().empty() && !net->AddPeerAddress(a)) {
                delete net;
                net = nullptr;
                problem = "cannot add the test address " + a;
                return;
            }
        if (!net->Problem().empty()) problem = net->Problem();
    }
    static void TearDownTestSuite() {
        delete net;
        net = nullptr;
    }
    // Every test starts with mask 7; TearDown sets 7 again so a changed mask does not carry over
    // into the next test.
    void SetUp() override {
        if (!problem.empty()) GTEST_SKIP() << "no network namespace for the discovery tests: " << problem;
        QX_EnableTCPIPScan(7);
    }
    void TearDown() override { QX_EnableTCPIPScan(7); }

    // A peer object made in the peer namespace.
    template <class T, class... A>
    static std::unique_ptr<T> Peer(A&&... args) {
        // The constructor runs inside InPeer, so any socket the object opens belongs to the peer
        // namespace and keeps that namespace on its own threads afterwards. If made is still null,
        // the object was not built and an exception is thrown.
        std::unique_ptr<T> made;
        net->InPeer([&] { made = std::make_unique<T>(std::forward<A>(args)...); });
        if (!made) throw std::runtime_error("cannot make a peer object");
        return made;
    }
    // A UDP peer that answers every request with the same datagrams.
    static std::unique_ptr<UdpResponder> Answering(int port, Datagrams answers) {
        // The answers are copied into the handler, and every request of any content gets the whole
        // list.
        return Peer<UdpResponder>(port, UdpResponder::Handler([answers](const std::string&) { return answers; }));
    }

    static inline PeerNetwork* net = nullptr;
    static inline std::string problem;
};

// Three silent responders only record requests. Each case sets a mask and checks which
// destinations each port received: bit 1 sends "QX" to the subnet and limited broadcasts, while
// bits 2 and 4 each send to the subnet broadcast only.
TEST_F(Discovery, ScanMaskChoosesTheFinders) {
    auto udp = Answering(50000, {});
    auto xport = Answering(30718, {});
    auto usrk3 = Answering(1901, {});
    struct Case {
        int mask;
        std::set<std::string> udpDestinations, xportDestinations, usrk3Destinations;
    };
    const std::string subnet = PeerNetwork::kBroadcast, limited = "255.255.255.255";
    const Case cases[] = {
        {0, {}, {}, {}},
        {1, {subnet, limited}, {}, {}},
        {2, {}, {subnet}, {}},
        {4, {}, {}, {subnet}},
        {7, {subnet, limited}, {subnet}, {subnet}},
    };
    int previous = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        // QX_EnableTCPIPScan returns the previous mask, so the chain starts at the 7 set by SetUp
        // and then follows the cases in order.
        EXPECT_EQ(QX_EnableTCPIPScan(c.mask), previous);
        previous = c.mask;
        // Counts taken before the search, so that only this case's requests are checked.
        const size_t before[] = {udp->Requests().size(), xport->Requests().size(), usrk3->Requests().size()};
        const Listing l = Enumerate();
        EXPECT_EQ(l.result, 0);
        EXPECT_TRUE(l.untouched);
        // Checks that each new request carries the expected payload and collects the destinations
        // as a set, so repeats and order do not matter.
        auto destinations = [](UdpResponder& r, size_t from, const std::string& payload) {
            std::set<std::string> d;
            const auto requests = r.Requests();
            for (size_t i = from; i < requests.size(); ++i) {
                EXPECT_EQ(requests[i].bytes, payload);
                d.insert(requests[i].destination);
            }
            return d;
        };
        EXPECT_EQ(destinations(*udp, before[0], "QX"), c.udpDestinations);
        EXPECT_EQ(destinations(*xport, before[1], Bytes({0, 0, 0, 0xF8})), c.xportDestinations);
        EXPECT_EQ(destinations(*usrk3, before[2], kUSRK3Search), c.usrk3Destinations);
    }
}

// Each case makes a fresh responder inside the loop, so answers from one case never reach the
// next. The expected lines show the rules traced: fields are split at "--" and paired, the port
// comes from the text or else from the request port 50000, and the address comes from the
// datagram's source.
TEST_F(Discovery, ControllerAnswersBecomeDescriptionLines) {
    struct Case {
        const char* name;
        Datagrams answers;   // sent for every request
        std::multiset<std::string> lines;
    };
    const Case cases[] = {
        {"two fields naming port 50000", {{kPeer, "QX K-104 SN 7 -- listening on port 50000 --"}},
         {"QX K-104 SN 7 -- listening on port 50000 -- (10.77.0.2:50000)"}},
        {"four fields: two controllers", {{kPeer, "A -- port 50001 --B -- port 50002 --"}},
         {"A -- port 50001 -- (10.77.0.2:50001)", "B -- port 50002 -- (10.77.0.2:50002)"}},
        {"no port named: the request port", {{kPeer, "C--D--"}}, {"C--D-- (10.77.0.2:50000)"}},
        {"three dashes count as two; control characters become blanks", {{kPeer, "E --- port\t50003 ---\r\n"}},
         {"E -- port 50003 -- (10.77.0.2:50003)"}},
        {"a field without partner is dropped", {{kPeer, "F -- port 50004 -- G"}}, {"F -- port 50004 -- (10.77.0.2:50004)"}},
        {"two answers from one address: one entry, the later",
         {{kPeer, "H -- port 1 --"}, {kPeer, "I -- port 2 --"}}, {"I -- port 2 -- (10.77.0.2:2)"}},
        {"the same answer from two addresses: two entries", {{kPeer, "J -- port 3 --"}, {kPeer3, "J -- port 3 --"}},
         {"J -- port 3 -- (10.77.0.2:3)", "J -- port 3 -- (10.77.0.3:3)"}},
        {"a port beyond 65535 names no controller", {{kPeer, "K -- port 65536 --"}}, {}},
    };
    QX_EnableTCPIPScan(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Answering(50000, c.answers);
        const Listing l = Enumerate();
        // The result is the number of entries, which matches the number of lines listed.
        EXPECT_EQ(l.result, static_cast<int>(c.lines.size()));
        EXPECT_EQ(Lines(l.text), c.lines);
        // With no entries the buffer must stay as the test filled it; otherwise the list ends in
        // '\n'.
        if (c.lines.empty()) {
            EXPECT_TRUE(l.untouched);
        } else {
            EXPECT_EQ(l.text.back(), '\n');
        }
    }
}

// The exact list shows its format: every entry but the last ends in " \n", and the last ends in
// "\n". fits counts that text plus its NUL.
TEST_F(Discovery, ListFormatAndBufferSize) {
    QX_EnableTCPIPScan(1);
    auto peer = Answering(50000, {{kPeer, "QX K-104 SN 1 -- port 50000 --"}, {kPeer3, "QX K-210 SN 2 -- port 50000 --"}});
    const std::string list =
        "QX K-104 SN 1 -- port 50000 -- (10.77.0.2:50000) \nQX K-210 SN 2 -- port 50000 -- (10.77.0.3:50000)\n";
    const int fits = static_cast<int>(list.size()) + 1;
    struct Case {
        const char* name;
        int size;
        bool nullBuffer;
        int result;
    };
    // Each failing case returns -5 and must leave the buffer untouched, including the case that is
    // one byte short.
    const Case cases[] = {
        {"room for the list and its NUL", fits, false, 2},
        {"one byte short", fits - 1, false, -5},
        {"no buffer", fits, true, -5},
        {"negative size", -1, false, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listing l = Enumerate(nullptr, c.size, c.nullBuffer);
        EXPECT_EQ(l.result, c.result);
        if (c.result > 0) {
            EXPECT_EQ(l.text, list);
        } else {
            EXPECT_TRUE(l.untouched);
        }
    }
}

// The expected results show the filter matching any part of an entry without regard to case, the
// address included, and an empty filter keeping every entry.
TEST_F(Discovery, NameFilterMatchesAnyCase) {
    QX_EnableTCPIPScan(1);
    auto peer = Answering(50000, {{kPeer, "QX K-104 Piezo SN 1 -- port 50000 --"}, {kPeer3, "QX K-210 SN 2 -- port 50000 --"}});
    struct Case {
        const char* filter;
        std::multiset<std::string> lines;
    };
    const std::string first = "QX K-104 Piezo SN 1 -- port 50000 -- (10.77.0.2:50000)";
    const std::string second = "QX K-210 SN 2 -- port 50000 -- (10.77.0.3:50000)";
    const Case cases[] = {
        {"", {first, second}},
        {"k-104 PIEZO", {first}},
        {"10.77.0.3", {second}},
        {"qx k", {first, second}},
        {"K-999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const Listing l = Enumerate(c.filter);
        EXPECT_EQ(l.result, static_cast<int>(c.lines.size()));
        EXPECT_EQ(Lines(l.text), c.lines);
        if (c.lines.empty()) {
            EXPECT_TRUE(l.untouched);
        }
    }
}

// Mask 6 enables the 30718 and 1901 searches but not the 50000 one. The expected lines trace each
// outcome: an identifying server turns its reply's second and third comma fields into a
// description; a reply without commas is used as it stands; a refused connection, a silent server
// and a module without a port answer each become a marked entry; and a port of 0 in an answer from
// port 30718 gives no entry.
TEST_F(Discovery, SerialDeviceServersAreTestedOverTcp) {
    // XPort servers: one whose controller identifies, one whose port refuses, one silent.
    auto identifying = Peer<IdnServer>(kPeer, "Maker,K-104 Piezo,0123456,1.0.2");
    auto silent = Peer<IdnServer>(kPeer4, "");
    int refusingPort = 0;
    {
        // The server is destroyed at the end of the block, so connections to its port are refused.
        auto closed = Peer<IdnServer>(kPeer3, "");
        refusingPort = closed->Port();   // nothing listens there once it is gone
    }
    // kPeer sends two datagrams, but the expected list has only one entry for it; the first
    // datagram repeats the request bytes.
    auto xport = Answering(30718, {{kPeer, Bytes({0, 0, 0, 0xF8})},   // an echo of the request
                                   {kPeer, XPortAnswer(kPeer, identifying->Port())},
                                   {kPeer3, XPortAnswer(kPeer3, refusingPort)},
                                   {kPeer4, XPortAnswer(kPeer4, silent->Port())},
                                   {kPeer6, XPortAnswer(kPeer6, 0)}});   // no port: nothing
    // USR-K3 modules: one tells its data port, one does not.
    auto behindModule = Peer<IdnServer>(kPeer5, "no commas here");
    const int modulePort = behindModule->Port();
    // The handler captures modulePort by reference and answers port queries only for module 5, so
    // module 6 never learns its port.
    auto usrk3 = Peer<UdpResponder>(1901, UdpResponder::Handler([&](const std::string& request) {
        if (request == kUSRK3Search) return Datagrams{{kPeer5, USRK3Answer(kPeer5, 5)}, {kPeer6, USRK3Answer(kPeer6, 6)}};
        if (request == USRK3PortQuery(5)) return Datagrams{{kPeer5, USRK3PortAnswer(5, modulePort)}};
        return Datagrams{};
    }));

    QX_EnableTCPIPScan(6);
    const Listing l = Enumerate();
    const std::multiset<std::string> expected = {
        "QX K-104 Piezo SN 0123456 -- listening on port " + std::to_string(identifying->Port()) + " -- (10.77.0.2:" +
            std::to_string(identifying->Port()) + ")",
        "XPort: IP :10.77.0.3 <already connected to another host> (10.77.0.3:" + std::to_string(refusingPort) + ")",
        "XPort: IP :10.77.0.4 <no answer to \"*IDN?\"> (10.77.0.4:" + std::to_string(silent->Port()) + ")",
        "no commas here (10.77.0.5:" + std::to_string(modulePort) + ")",
        "USR-K3: IP :10.77.0.6 <cannot get port> (10.77.0.6:0)",
    };
    // Five entries: four from port 30718 (the port-0 answer gives none) and one marked entry for
    // module 6.
    EXPECT_EQ(l.result, 5);
    EXPECT_EQ(Lines(l.text), expected);
    // Each server was asked once: the search tests a server once however often it answered.
    EXPECT_EQ(identifying->Lines(), std::vector<std::string>{"*IDN?"});
    EXPECT_EQ(behindModule->Lines(), std::vector<std::string>{"*IDN?"});
}

// Mask 7 comes from SetUp. Every malformed datagram comes from kPeer3 and the single valid one
// from kPeer, so any entry for kPeer3 means a malformed answer was accepted.
TEST_F(Discovery, MalformedDatagramsAreDropped) {
    const std::string huge(1500, 'x');
    const Datagrams junk = {
        {kPeer3, ""},
        {kPeer3, "-"},
        {kPeer3, huge},
        {kPeer3, Bytes({0x00, 0xFF, '-', '-', 0x01, 0x00, '-', '-'})},
        {kPeer3, "no dashes at all, port 50000"},
        {kPeer3, "---------------------------"},
        {kPeer3, "a -- port 4294967296 --"},
        {kPeer3, "a -- port 00000000000000000000050000 --"},
        {kPeer3, "a -- port 0 --"},
    };
    // The junk is copied for each request and the valid answer goes last.
    auto udp = Peer<UdpResponder>(50000, UdpResponder::Handler([&](const std::string&) {
        Datagrams d = junk;
        d.push_back({kPeer, "QX K-104 SN 1 -- port 50000 --"});
        return d;
    }));
    // Binary kinds: answers too short for their layout, of the other kind, or naming no port.
    // (An XPort answer long enough for its layout is taken as it is and tested over TCP.)
    const Datagrams shortOrOdd = {{kPeer3, ""}, {kPeer3, "-"}, {kPeer3, Bytes({0x00, 0xFF, '-', '-', 0x01, 0x00})},
                                  {kPeer3, std::string(25, '\xFF')}, {kPeer3, XPortAnswer(kPeer3, 0)}};
    // The 1901 responder also gets a 1500-byte answer, 33 bytes of 0xFF (one byte short of
    // USRK3Answer's 34) and an FF 02 answer that nothing asked for.
    Datagrams notUSRK3 = shortOrOdd;
    notUSRK3.push_back({kPeer3, huge});
    notUSRK3.push_back({kPeer3, std::string(33, '\xFF')});
    notUSRK3.push_back({kPeer3, Bytes({0xFF, 0x02}) + std::string(40, '\0')});
    auto xport = Answering(30718, shortOrOdd);
    auto usrk3 = Answering(1901, notUSRK3);

    const Listing l = Enumerate();
    // Only the valid controller answer survives, so the list holds one entry.
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text, "QX K-104 SN 1 -- port 50000 -- (10.77.0.2:50000)\n");
}

// The three kinds of search run at once: each responder answers its search only once all
// three searches have been asked. Run one after another, the first kind's round (open
// ReceiveTimeoutMs after its request) would end long before the others ask, and its
// answer would come too late to be listed.
TEST_F(Discovery, FindersRunInParallel) {
    // The kind bits equal the mask bits, so kAllKinds means all three searches have asked.
    enum : int { kController = 1, kSerialServer = 2, kModule = 4, kAllKinds = 7 };
    std::atomic<int> asked{0};
    // Marks the kind asked, then holds the answer (bounded) until every kind has been asked.
    auto answerWhenAllAsked = [&asked](int kind, Datagrams answer) {
        // An atomic OR, so handlers on the three responder threads can mark their kind at the same
        // moment.
        asked |= kind;
        // This blocks the responder's own receive thread, so that responder handles nothing else
        // until all three have asked or the 20000 bound runs out.
        kelsim_test::WaitFor([&] { return asked.load() == kAllKinds; }, 20000);
        return answer;
    };
    int refusingPort = 0;
    {
        auto closed = Peer<IdnServer>(kPeer3, "");
        refusingPort = closed->Port();   // nothing listens there once it is gone
    }
    auto behindModule = Peer<IdnServer>(kPeer5, "no commas here");
    const int modulePort = behindModule->Port();
    auto controllers = Peer<UdpResponder>(50000, UdpResponder::Handler([&](const std::string&) {
        return answerWhenAllAsked(kController, {{kPeer, "QX K-104 SN 1 -- port 50000 --"}});
    }));
    auto xport = Peer<UdpResponder>(30718, UdpResponder::Handler([&](const std::string&) {
        return answerWhenAllAsked(kSerialServer, {{kPeer3, XPortAnswer(kPeer3, refusingPort)}});
    }));
    auto usrk3 = Peer<UdpResponder>(1901, UdpResponder::Handler([&](const std::string& request) {
        if (request == kUSRK3Search) return answerWhenAllAsked(kModule, {{kPeer5, USRK3Answer(kPeer5, 5)}});
        // The port query is answered at once, because it comes only after the module search has
        // been answered.
        if (request == USRK3PortQuery(5)) return Datagrams{{kPeer5, USRK3PortAnswer(5, modulePort)}};
        return Datagrams{};
    }));

    QX_EnableTCPIPScan(7);
    const Listing l = Enumerate();
    const std::multiset<std::string> expected = {
        "QX K-104 SN 1 -- port 50000 -- (10.77.0.2:50000)",
        "XPort: IP :10.77.0.3 <already connected to another host> (10.77.0.3:" + std::to_string(refusingPort) + ")",
        "no commas here (10.77.0.5:" + std::to_string(modulePort) + ")",
    };
    // All three kinds were marked, so every search had asked before the first answer was sent.
    EXPECT_EQ(asked.load(), kAllKinds);
    EXPECT_EQ(l.result, 3);
    EXPECT_EQ(Lines(l.text), expected);
}

// A peer that never stops talking cannot hold a search; StopSearch ends it at once.
TEST_F(Discovery, StopSearchEndsTheSearch) {
    // The talker sends through this responder's cached kPeer socket, so its datagrams come from
    // the same address as the real answer and add no new entry.
    auto udp = Answering(50000, {{kPeer, "QX K-104 SN 1 -- port 50000 --"}});
    std::atomic<bool> stopTalking{false};
    std::atomic<int> talked{0};
    std::thread talker([&] {
        // A datagram every 100 ms to whoever asked last, for at most 15 s.
        for (int i = 0; i < 150 && !stopTalking; ++i) {
            // talked is counted even when nobody has asked yet and nothing is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const sockaddr_in to = udp->LastRequester();
            if (to.sin_port != 0) udp->SendFrom(kPeer, to, "QX K-104 SN 1 -- port 50000 --");
            ++talked;
        }
    });
    // FindControllers runs on its own thread so that this thread can call StopSearch; the returned
    // future owns that thread's result.
    auto search = [](QX::generic_i::CnTCPIPControllerFinder& finder) {
        auto result = std::async(std::launch::async, [&finder] { return finder.FindControllers(); });
        return result;
    };
    double unstopped = 0, stopped = 0;
    size_t found = 0;
    const size_t requestsBefore = udp->Requests().size();
    {
        QX::generic_i::CnTCPIPControllerFinder finder(1);
        const Clock::time_point start = Clock::now();
        auto result = search(finder);
        // The first search is never stopped; its length is the baseline the stopped search is
        // compared with.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the search never ended";
        found = result.get().size();
        unstopped = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    // The number of requests one whole search sends, used below to tell when the second search has
    // sent all of its requests.
    const size_t perSearch = udp->Requests().size() - requestsBefore;   // one per round
    EXPECT_GT(perSearch, 0u);
    {
        QX::generic_i::CnTCPIPControllerFinder finder(1);
        const Clock::time_point start = Clock::now();
        auto result = search(finder);
        // Stopped once every round of this search has asked and the talker has talked to it since.
        const size_t requested = requestsBefore + 2 * perSearch;
        EXPECT_TRUE(kelsim_test::WaitFor([&] { return udp->Requests().size() >= requested; }, 20000));
        const int talkedBefore = talked;
        // Two more talks since that point mean the talker has been sending to the running search
        // before it is stopped.
        EXPECT_TRUE(kelsim_test::WaitFor([&] { return talked >= talkedBefore + 2; }, 20000));
        finder.StopSearch();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stopped search never ended";
        result.get();
        stopped = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    stopTalking = true;
    talker.join();
    EXPECT_EQ(found, 1u);
    // found is 1 although the talker repeats the answer, since repeats from one address are one
    // entry; the stopped search must take less than half the unstopped time.
    EXPECT_LT(stopped, 0.5 * unstopped) << "stopped " << stopped << " ms, unstopped " << unstopped << " ms";
}

TEST_F(Discovery, ConnectByTheDescriptionTheSearchReturned) {
    // The simulator's constructor runs in the peer namespace and answers the port-50000 search;
    // the expected description is built from the given --idn text and the simulator's reported
    // port.
    std::unique_ptr<kelsim_test::KelSim> sim = Peer<kelsim_test::KelSim>(std::vector<std::string>{
        "--bind", "0.0.0.0", "--udp-port", "50000", "--idn", "QX Simulation,K-104 Piezo Controller,4711,3.2.1"});
    QX_EnableTCPIPScan(1);
    const Listing l = Enumerate("k-104");
    ASSERT_EQ(l.result, 1) << l.text;
    // Removes the final '\n'; a single entry has no trailing blank, so what is left is the
    // description exactly as listed.
    const std::string description = l.text.substr(0, l.text.size() - 1);
    EXPECT_EQ(description, "QX K-104 Piezo Controller SN 4711 -- listening on port " + std::to_string(sim->Port()) +
                               " -- (10.77.0.2:" + std::to_string(sim->Port()) + ")");
    // The description string the search returned is handed back unchanged to connect.
    const int id = QX_ConnectTCPIPByDescription(description.c_str());
    ASSERT_GE(id, 0);
    char idn[256] = "";
    EXPECT_TRUE(QX_qIDN(id, idn, sizeof idn));
    // The reply keeps its line ending.
    EXPECT_STREQ(idn, "QX Simulation,K-104 Piezo Controller,4711,3.2.1\n");
    QX_CloseConnection(id);
}

int main(int argc, char** argv) {
    // Before any thread exists: the whole program, and every search in it, stays off the host's networks.
    const std::string problem = netns_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    // A failure only prints a message; every test still runs, and the fixture decides whether to
    // skip.
    if (!problem.empty()) std::fprintf(stderr, "discovery tests: no network namespace: %s\n", problem.c_str());
    return RUN_ALL_TESTS();
}
