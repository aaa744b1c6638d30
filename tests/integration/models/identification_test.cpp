// Identification: every "*IDN?" answer the library tells apart, against one kelsim whose
// identity is changed through its control channel; answers that never come, come empty or
// are garbage, against a scripted peer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "integration/models/ScriptedPeer.h"
#include "support/KelSimSuite.h"

using kelsim_test::KelSim;

namespace {

struct Chosen {
    int id = -1;
    int type = -1;
    std::string className;
};

// Connects, notes the type number and class of the controller object, and closes again.
Chosen ConnectAndLook(int port) {
    Chosen c;
    // QX_ConnectTCPIP gives a negative id when the connection fails. The lookup and the close are
    // then skipped, because no connection exists to inspect or close.
    c.id = QX_ConnectTCPIP("127.0.0.1", port);
    if (c.id < 0) return c;
    // The controller is looked up while the connection is still open. Its class name is copied
    // into a std::string, so the result stays usable after QX_CloseConnection below.
    auto controller = CQxGKel2Collection::Instance().GetController(c.id);
    if (controller) {
        c.type = controller->ControllerType();
        c.className = controller->ClassName();
    }
    // Closed after every successful probe, so the next identity starts against a kelsim that holds
    // no connection from this test.
    QX_CloseConnection(c.id);
    return c;
}

// Counts the occurrences of " open" in the reply to the control query "CONNS?". For example, a
// reply that lists two connections, each marked " open", gives 2. The search restarts at p + 1, so
// each match is counted once.
int OpenConnections(KelSim& sim) {
    std::string conns = sim.Control("CONNS?");
    int n = 0;
    for (size_t p = conns.find(" open"); p != std::string::npos; p = conns.find(" open", p + 1)) ++n;
    return n;
}

// Waits (bounded) until kelsim sees no open connection.
bool AllClosed(KelSim& sim) {
    // At most 300 polls, 10 ms apart, so roughly three seconds pass before false is returned.
    for (int i = 0; i < 300; ++i) {
        if (OpenConnections(sim) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One expected row. A type of 0 with a null className marks identifications whose connection must
// fail instead of yielding a controller.
struct Family {
    std::vector<const char*> substrings;
    int type;                // 0: the connection must fail
    const char* className;
};

// One row per family; every substring of a row is tried on its own.
const std::vector<Family> kFamilies = {
    {{"K-104", "K104"}, 10, "CK104_KEL2_Controller"},
    {{"K-108", "K108"}, 28, "CnK108x_KEL2_Controller"},
    {{"K-212", "K212"}, 11, "CK212_KEL2_Controller"},
    {{"K-201", "K201"}, 12, "CK201Kel2Controller_0_000"},
    {{"K-203K006"}, 26, "CK203Kel2Controller_0_000"},
    {{"K-203", "K203"}, 14, "CK203Kel2Controller_0_000"},
    {{"K-205", "K205"}, 15, "CK205Kel2Controller_0_000"},
    {{"K204", "K-204"}, 18, "CK204Kel2Controller_0_000"},
    {{"K208", "K-208"}, 17, "CK208Kel2Controller_0_000"},
    {{"K209", "K-209"}, 33, "QX::QX_KEL2_DLL::CnK209Kel2Controller"},
    {{"K206", "K-206"}, 9, "CK206Kel2Controller_0_000"},
    {{"K207", "K-207"}, 27, "CK207Kel2Controller_0_000"},
    {{"K-103", "K103"}, 13, "CK103_KEL2_Controller"},
    {{"K-102", "K102"}, 20, "CK102_KEL2_Controller"},
    {{"K-105", "K105"}, 21, "CK105_KEL2_Controller"},
    {{"K-306", "K-307", "K-308", "K-309", "K-310", "K-311", "K-3X0", "K-312", "K-HEX", "K-303", "HEXAPOD"},
     19, "CHexapodKel2Controller_0_000"},
    {{"K501", "K-501"}, 39, "CQX_KEL2_ModFirmware"},
    {{"K-213", "K213"}, 22, "CK213_KEL2_Controller"},
    {{"K-214", "K214"}, 23, "CK214_KEL2_Controller"},
    {{"K-216", "K216"}, 29, "CnK216_KEL2_Controller"},
    {{"K-215", "K215"}, 36, "CnK215KEL2Controller"},
    {{"K-217", "K217"}, 37, "QX_TI_DSP_KEL2_Controller"},
    {{"K-101", "K101"}, 25, "CK101_KEL2_Controller"},
    {{"K-219", "K219"}, 40, "QX_TI_DSP_KEL2_Controller"},
    {{"K-502", "K502"}, 0, nullptr},
    {{"K211", "K-211"}, 24, "CnK211_KEL2_Controller"},
    {{"K107", "K-107"}, 30, "CnK107_KEL2_Controller"},
    {{"K-202", "K202"}, 31, "CK202Kel2Controller_0_000"},
    {{"K-109", "K109"}, 34, "CHexapodKel2Controller_0_000"},
    {{"K218B0203", "K-218B0203"}, 41, "CQxGKel2Controller"},
    {{"K304", "K-304"}, 0, nullptr},
    {{"K-106", "K106"}, 32, "CnK106_KEL2_Controller"},
    {{"K000"}, 42, "CQxGKel2Controller"},
};

// All tests of the suite share one kelsim with two axes. SetUp clears every fault and restores the
// generic preset before each test, so a case cannot carry state into the next.
class Identification : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "2"}); }
    void SetUp() override {
        sim->Control("FAULT * NONE");
        sim->Control("PRESET generic");
    }
    // The identity for the next connection; variantPreset chooses parameter 0x0D000700.
    void Identify(const std::string& idn, const char* variantPreset = "generic") {
        sim->Control(std::string("PRESET ") + variantPreset);
        sim->Control("IDN " + idn);
        sim->Control("CLEAR *");
    }
};


// Each substring is tried as written and fully lower-cased. For example, "K-104" gives "QX
// Simulation,K-104 Unit,7,1.0.0" and "qx simulation,k-104 unit,7,1.0.0". Both must choose the same
// type and class.
TEST_F(Identification, EverySubstringChoosesItsFamilysClass) {
    for (const Family& f : kFamilies) {
        for (const char* sub : f.substrings) {
            for (bool lower : {false, true}) {
                std::string idn = std::string("QX Simulation,") + sub + " Unit,7,1.0.0";
                if (lower)
                    for (char& ch : idn) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                SCOPED_TRACE(idn);
                Identify(idn);
                Chosen c = ConnectAndLook(sim->Port());
                // For rows without a class, the connect must return -1, and kelsim must see the
                // socket closed within the AllClosed bound.
                if (f.type == 0) {
                    EXPECT_EQ(c.id, -1) << "a type without a class fails the connection";
                    EXPECT_TRUE(AllClosed(*sim)) << "the link of a failed connection is closed";
                    continue;
                }
                // ASSERT ends this test here, since type and class mean nothing without a
                // connection.
                ASSERT_GE(c.id, 0);
                EXPECT_EQ(c.type, f.type);
                EXPECT_EQ(c.className, f.className);
            }
        }
    }
}

// When an identity contains substrings of several rows, the row listed first in kFamilies decides,
// not the substring seen first in the text. "K-101 on a K-216 rack" gives 29 because the K-216 row
// comes before K-101. "K000 inside a K-106" gives 32 for the same reason. "HEXAPOD K-109" gives 19
// because the hexapod row precedes K-109.
TEST_F(Identification, FirstRowInTableOrderWins) {
    struct Case {
        const char* idn;
        int type;
        const char* className;
    };
    const Case cases[] = {
        {"QX,K-203K006 and K-203,1,1.0", 26, "CK203Kel2Controller_0_000"},
        {"QX,K-203 sold as K-203K006,1,1.0", 26, "CK203Kel2Controller_0_000"},
        {"QX,K-210 board in a K-208,1,2.04", 17, "CK208Kel2Controller_0_000"},
        {"QX,K-104 with K-108 head,1,1.0", 10, "CK104_KEL2_Controller"},
        {"QX,K-101 on a K-216 rack,1,1.0", 29, "CnK216_KEL2_Controller"},
        {"QX,K000 inside a K-106,1,1.0", 32, "CnK106_KEL2_Controller"},
        {"QX,HEXAPOD K-109,1,1.0", 19, "CHexapodKel2Controller_0_000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.idn);
        Identify(k.idn);
        Chosen c = ConnectAndLook(sim->Port());
        ASSERT_GE(c.id, 0);
        EXPECT_EQ(c.type, k.type);
        EXPECT_EQ(c.className, k.className);
    }
}

// From these cases: a version of 2.032 or above asks the variant parameter, then picks type 8 when
// it reads "K-210.101" and type 7 otherwise. Lower versions never ask. ".N03" works from 2.011 and
// ".1A1" or ".101" from 2.023, all as type 6. A plain "K-210" below 2.032, a version that is not a
// number, or missing fields all fail.
TEST_F(Identification, K210VariantsFollowTheFirmwareVersionAndTheVariantParameter) {
    struct Case {
        const char* idn;
        const char* variantPreset;   // "k210-101": parameter 0x0D000700 reads "K-210.101"
        int type;                    // 0: no class, the connection fails
        const char* className;
        bool asksVariant;            // "SPA? 1 0x0d000700" goes out before the class is chosen
    };
    const Case cases[] = {
        {"QX Simulation,K-210 Motion,1,2.032", "generic", 7, "CK210Kel2Controller_2_032", true},
        {"QX Simulation,K-210 Motion,1,2.0329", "generic", 7, "CK210Kel2Controller_2_032", true},
        {"QX Simulation,K-210 Motion,1,2.04", "k210-101", 8, "CK210Kel2Controller_2_032__101", true},
        {"qx simulation,k210 motion,1,2.5", "k210-101", 8, "CK210Kel2Controller_2_032__101", true},
        // "101" in the identification itself does not matter, only the parameter's answer.
        {"QX Simulation,K-210.101 Motion,1,2.04", "generic", 7, "CK210Kel2Controller_2_032", true},
        {"QX Simulation,K-210.N03 Motion,1,2.04", "generic", 7, "CK210Kel2Controller_2_032", true},
        {"QX Simulation,K-210.N03 Motion,1,2.011", "generic", 6, "CK210Kel2Controller_2_11", false},
        {"QX Simulation,k-210.n03 motion,1,2.0119", "generic", 6, "CK210Kel2Controller_2_11", false},
        {"QX Simulation,K-210.N03 Motion,1,2.0109", "generic", 0, nullptr, false},
        {"QX Simulation,K-210.1A1 Motion,1,2.023", "generic", 6, "CK210Kel2Controller_2_11", false},
        {"QX Simulation,K-210.101 Motion,1,2.023", "generic", 6, "CK210Kel2Controller_2_11", false},
        {"QX Simulation,K-210.1A1 Motion,1,2.022", "generic", 0, nullptr, false},
        {"QX Simulation,K-210 Motion,1,2.031", "k210-101", 0, nullptr, false},
        {"QX Simulation,K-210 Motion,1,2.0319", "generic", 0, nullptr, false},
        {"QX Simulation,K-210 Motion,1,abc", "generic", 0, nullptr, false},
        {"QX Simulation,K-210 Motion", "generic", 0, nullptr, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.idn);
        Identify(k.idn, k.variantPreset);
        Chosen c = ConnectAndLook(sim->Port());
        // "RECV? *" lists the lines kelsim received in the order they were sent. This shows
        // whether the variant query went out at all.
        std::string sent = sim->Control("RECV? *");
        EXPECT_EQ(sent.find("SPA? 1 0x0d000700") != std::string::npos, k.asksVariant) << sent;
        if (k.asksVariant) {
            // Only checked when the variant query is expected. If "*IDN?" were missing, its npos
            // would be larger than any position, so the check fails.
            EXPECT_LT(sent.find("*IDN?"), sent.find("SPA? 1 0x0d000700"));
        }
        if (k.type == 0) {
            EXPECT_EQ(c.id, -1);
            EXPECT_TRUE(AllClosed(*sim));
            continue;
        }
        ASSERT_GE(c.id, 0);
        EXPECT_EQ(c.type, k.type);
        EXPECT_EQ(c.className, k.className);
    }
}

// Near misses: a letter O instead of a zero, a blank instead of the hyphen, a lone dash, and
// "K-10", which begins several family names but equals none. Each must fail and close its link.
TEST_F(Identification, UnknownModelsFailAndLeaveNoLinkOpen) {
    for (const char* idn : {"QX Simulation,X-999 Unknown Device,1,0.1.0", "K-2O1 with a letter O", "K 104",
                            "-", "QX Simulation,K-10,1,1.0"}) {
        SCOPED_TRACE(idn);
        Identify(idn);
        EXPECT_EQ(QX_ConnectTCPIP("127.0.0.1", sim->Port()), -1);
        EXPECT_TRUE(AllClosed(*sim));
    }
}

// Among these identities, only K-212, K-201 and K-202 send "ERR?" after "*IDN?". K-104 and K000
// must not.
TEST_F(Identification, SomeModelsAskTheirControllerErrorRightAfterConnecting) {
    struct Case {
        const char* idn;
        bool asksError;
    };
    const Case cases[] = {{"QX,K-212,1,1.0", true}, {"QX,K-201,1,1.0", true}, {"QX,K-202,1,1.0", true},
                          {"QX,K-104,1,1.0", false}, {"QX,K000,1,1.0", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.idn);
        Identify(k.idn);
        int id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        // Lines in the order sent; the link's own opening sequence comes before "*IDN?".
        std::string sent = sim->Control("RECV? *");
        size_t idn = sent.find("*IDN?");
        ASSERT_NE(idn, std::string::npos);
        // Searching from the "*IDN?" position ignores any "ERR?" that belongs to the link's
        // opening sequence before it.
        EXPECT_EQ(sent.find("ERR?", idn) != std::string::npos, k.asksError) << sent;
        // The answer is only logged: nothing is pending afterwards.
        EXPECT_EQ(QX_GetError(id), 0);
        QX_CloseConnection(id);
    }
}

// ---------------------------------------------------------------- hostile identification

int OpenFileDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Each case gets a fresh ScriptedPeer that answers only "*IDN?", with the case's reply, and counts
// the requests. The count is shared between the handler and the test thread, so both touch it only
// under m.
TEST(IdentificationFailure, SilentEmptyOrGarbageAnswersFailInBoundedTimeWithoutLeaks) {
    struct Case {
        const char* name;
        std::string reply;   // to every "*IDN?"; "" = never answer
    };
    const Case cases[] = {
        {"never answers", ""},
        {"empty line", "\n"},
        {"blank line", " \n"},
        {"garbage", "\x01\x7f#%&!?\n"},
        {"continuation lines only, no model", "QX \nSimulation \nnothing\n"},
        {"NUL bytes", std::string("\0\0\0\n", 4)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int idnRequests = 0;
        std::mutex m;
        ScriptedPeer peer([&](const std::string& request) -> std::string {
            std::lock_guard<std::mutex> lk(m);
            if (request == "*IDN?") ++idnRequests;
            return request == "*IDN?" ? k.reply : std::string();
        });
        // Taken before connecting, so any socket the failed connect leaves open shows up as a
        // difference afterwards.
        const int fdsBefore = OpenFileDescriptors();
        // The connect runs on its own thread, so a hang becomes a failed 30-second wait instead of
        // a blocked test binary.
        auto connect = std::async(std::launch::async, [&] { return QX_ConnectTCPIP("127.0.0.1", peer.Port()); });
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "connect hangs";
        EXPECT_EQ(connect.get(), -1);
        {
            std::lock_guard<std::mutex> lk(m);
            EXPECT_GE(idnRequests, 1);
            // Retries are allowed, but they must stay between one and three "*IDN?" requests.
            EXPECT_LE(idnRequests, 3) << "at most three attempts";
        }
        // Gives the peer up to 300 × 10 ms to notice the library's disconnect before checking.
        for (int i = 0; i < 300 && peer.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(peer.Connected()) << "the link is closed";
        EXPECT_EQ(OpenFileDescriptors(), fdsBefore) << "no descriptor left behind";
    }
}

// The first "*IDN?" gets no answer and the second gets a K-205 identity. The connection must
// succeed with the K-205 class after exactly two requests. "ERR?" is answered with 0, so any error
// query after connecting finds nothing pending.
TEST(IdentificationFailure, AnswerThatComesOnTheSecondAttemptIsUsed) {
    std::atomic<int> asked{0};
    ScriptedPeer peer([&](const std::string& request) -> std::string {
        // The atomic pre-increment returns the new count, so only the very first request sees 1
        // and gets the empty reply.
        if (request == "*IDN?") return ++asked == 1 ? std::string() : "QX Simulation,K-205 Motion,1,2.0\n";
        if (request == "ERR?") return "0\n";
        return std::string();
    });
    int id = QX_ConnectTCPIP("127.0.0.1", peer.Port());
    ASSERT_GE(id, 0);
    auto controller = CQxGKel2Collection::Instance().GetController(id);
    ASSERT_TRUE(controller);
    EXPECT_STREQ(controller->ClassName(), "CK205Kel2Controller_0_000");
    EXPECT_EQ(asked.load(), 2);
    QX_CloseConnection(id);
}

// The expected format: entries separated by '\n', every entry but the last followed by a blank
// before its newline, and the whole list ending in '\n'.
TEST(SupportedControllers, OneNamePerFamilyInTheListFormat) {
    char buffer[1024];
    ASSERT_TRUE(QX_GetSupportedControllers(buffer, sizeof buffer));
    std::string list = buffer;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), '\n');
    std::vector<std::string> names;
    size_t start = 0;
    while (start < list.size()) {
        // The list ends with '\n' and start stays below its size, so find always succeeds here.
        size_t lf = list.find('\n', start);
        std::string entry = list.substr(start, lf - start);
        // True only for the entry whose newline is the list's final byte. That entry alone has no
        // trailing blank.
        bool last = lf + 1 == list.size();
        if (!last) {
            ASSERT_FALSE(entry.empty());
            EXPECT_EQ(entry.back(), ' ') << "every entry but the last ends with a blank";
            entry.pop_back();
        }
        names.push_back(entry);
        start = lf + 1;
    }
    // Every pair is compared once, so a family named twice fails with both names in the message.
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
    // Every family that gets a class of its own is named.
    for (const char* family : {"K-101", "K-104", "K-108", "K-203", "K-205", "K-210", "K-216", "K501", "K000"})
        EXPECT_NE(std::find(names.begin(), names.end(), family), names.end()) << family;
    for (const char* unsupported : {"K-502", "K-304"})
        EXPECT_EQ(std::find(names.begin(), names.end(), unsupported), names.end()) << unsupported;

    // An 8-byte buffer is too small for the list. The call fails, yet still leaves a
    // NUL-terminated prefix of 7 characters. A null buffer fails outright.
    char small[8];
    EXPECT_FALSE(QX_GetSupportedControllers(small, sizeof small));
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_FALSE(QX_GetSupportedControllers(nullptr, 100));
}

} // namespace
