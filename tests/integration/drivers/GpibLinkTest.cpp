// The GPIB link over a double of the GPIB driver library (one device on board 0, backed by
// kelsim), loaded through the library's dlopen path by QX_GPIB_LIB.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "DriverDouble.h"
#include "QX_KEL2_DLL.h"
#include "interfaces/FlatInterface.h"
#include "interfaces/GpibDriver.h"
#include "interfaces/IEEE488.h"
#include "interfaces/InterfaceFactory.h"
#include "support/KelSimSuite.h"

using driver_test::Count;
using driver_test::DriverDouble;
using driver_test::TraceFile;

namespace {

constexpr int kPad = 4;

// Tests of this suite share one kelsim with two axes behind the GPIB double, and SetUp empties the
// double's call record before each test, so every Calls() result shows only what the test itself
// caused.
class GpibLink : public driver_test::DriverDoubleSuite {
protected:
    static void SetUpTestSuite() {
        // The device address goes into the environment before StartDouble opens the double and
        // starts kelsim; a connect to any other address finds no device, as the test with address
        // 7 shows.
        setenv("QX_TEST_GPIB_PAD", std::to_string(kPad).c_str(), 1);
        StartDouble("QX_GPIB_LIB", QX_TEST_GPIB_DOUBLE, "gpibdouble", "QX_TEST_GPIB_PORT");
    }
    // The calls since the last look, device descriptors written as "ud".
    static std::string Calls() {
        // Device descriptors differ from one ibdev to the next, so the first argument of each
        // descriptor-taking call is rewritten to "ud", e.g. "ibwrt(17, ..." becomes "ibwrt(ud,
        // ..."; board calls such as SendIFC, ibconfig, ibdev and ibsre keep their numbers.
        static const std::regex descriptor("(ibwrt|ibrd|ibrsp|ibtmo|ibeos|ibclr|ibonl)\\(\\d+");
        return std::regex_replace(driver->Calls(), descriptor, "$1(ud");
    }

    // A link to the device opened through the factory, as a connect opens it; closed when
    // the test lets go of it.
    using Link = std::shared_ptr<CInterface>;
    // On failure this returns nullptr and, if error is given, the factory's code; the record only
    // names the type and the device, everything else keeps its default.
    static Link Open(int device = kPad, int* error = nullptr) {
        InterfaceParameterRecord record;
        std::strcpy(record.typeName, "IEEE488");
        record.gpibDevice = device;
        int e = 0;
        std::shared_ptr<CInterface> i = CInterfaceFactory::OpenNew(record, &e);
        if (error) *error = e;
        if (!i) return nullptr;
        // The returned pointer aliases the factory's object: the deleter holds a copy of i, so the
        // object stays alive until CloseInterface has run when the last Link copy goes.
        return Link(i.get(), [i](CInterface* link) { link->CloseInterface(); });
    }
    static std::string Receive(CInterface& link) {
        char line[IF_MAX_NUMBER_OF_BYTES] = "";
        // A failure comes back as "<failed N>" with the port error, so a mismatch in EXPECT_EQ
        // shows the code rather than an empty line.
        return link.ReceiveString(line, true) ? line : "<failed " + std::to_string(link.GetPortError()) + ">";
    }
};

TEST_F(GpibLink, ConnectOpensBoardAndDeviceAndEveryAnswerLineIsOneTransfer) {
    // The double's record must start with SendIFC on board 0, because find returns 0 only when it
    // is the very first call of the connect.
    const int id = QX_ConnectNIgpib(0, kPad);
    ASSERT_GE(id, 0);
    std::string calls = Calls();
    // Interface clear, board option 7 = 0, the device with the 10 s step (13), EOS LF ending
    // reads, the time-out step again.
    EXPECT_EQ(calls.find("SendIFC(0)"), 0u) << calls;
    EXPECT_NE(calls.find("ibconfig(0, 7, 0)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ibdev(0, 4, 0, 13, 1, 0)"), std::string::npos) << calls;
    // The eos setting is matched only by its closing argument, 10 ORed with gpib::REOS, so the
    // check holds whatever descriptor comes before it.
    EXPECT_NE(calls.find(", " + std::to_string(10 | gpib::REOS) + ")"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ibwrt(ud, \"*IDN?\n\")"), std::string::npos) << calls;

    ASSERT_TRUE(QX_MOV(id, "1 2", std::array<double, 2>{0.25, 0.75}.data()));
    double pos[2] = {};
    ASSERT_TRUE(QX_qMOV(id, "1 2", pos));   // a two-line answer
    EXPECT_DOUBLE_EQ(pos[0], 0.25);
    EXPECT_DOUBLE_EQ(pos[1], 0.75);
    calls = Calls();
    // Poll before read: every transfer follows a poll that saw MAV.
    EXPECT_GE(Count(calls, "ibrsp("), Count(calls, "ibrd("));
    EXPECT_NE(calls.find("ibwrt(ud, \"MOV? 1 2\n\")"), std::string::npos) << calls;
    // Four transfers in all, one per answer line, so a transfer never carries two lines of an
    // answer.
    EXPECT_EQ(Count(calls, "ibrd("), 1u /*ERR? of MOV*/ + 2u /*MOV?*/ + 1u /*ERR?*/) << calls;

    char description[64] = "";
    ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
    EXPECT_STREQ(description, "NI-GPIB board 0, device 4");
    QX_CloseConnection(id);
    // Closing the connection gives the device descriptor back by taking it offline.
    EXPECT_NE(Calls().find("ibonl(ud, 0)"), std::string::npos);

    // The same through the interface functions of the connection code.
    int error = 0;
    // connect_ni_gpib returns an interface id, not a connection id; deleting it from
    // CInterfaceCollection takes the device offline just as closing a connection does.
    const int ifId = connect_ni_gpib(0, kPad, &error);
    ASSERT_GE(ifId, 0) << error;
    char answer[64] = "";
    EXPECT_EQ(readDevice(ifId, "ERR?", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "0\n");
    CInterfaceCollection::Instance().Delete(ifId);
    EXPECT_NE(Calls().find("ibonl(ud, 0)"), std::string::npos);
}

TEST_F(GpibLink, TimeOutsRoundUpToTheBusStepsAndZeroDisablesThem) {
    const struct {
        int ms, rounded, code;
    } steps[] = {{0, 0, 0},           {1, 1, 5},           {2, 3, 6},           {3, 3, 6},
                 {9, 10, 7},          {11, 30, 8},         {31, 100, 9},        {250, 300, 10},
                 {300, 300, 10},      {301, 1000, 11},     {2000, 3000, 12},    {10000, 10000, 13},
                 {10001, 30000, 14},  {99999, 100000, 15}, {100001, 300000, 16}, {300001, 1000000, 17},
                 {2000000, 1000000, 17}};
    for (const auto& s : steps) {
        // RoundTimeout picks the smallest bus step not below the request: 11 ms becomes 30 ms with
        // code 8, 301 ms becomes 1000 ms with code 11; anything above the largest step, such as
        // 2000000, is capped at 1000000 with code 17, and 0 gives code 0.
        const CGpibPort::TimeoutStep step = CGpibPort::RoundTimeout(s.ms);
        EXPECT_EQ(step.milliseconds, s.rounded) << s.ms;
        EXPECT_EQ(step.code, s.code) << s.ms;
    }

    const int id = QX_ConnectNIgpib(0, kPad);
    ASSERT_GE(id, 0);
    Calls();
    // QX_SetTimeout returns the previous time-out, here the 10000 ms step the connect set.
    EXPECT_EQ(QX_SetTimeout(id, 250), 10000);
    EXPECT_EQ(QX_SetTimeout(id, 0), 300);   // 250 was stored as 300
    // Each change is exactly one ibtmo carrying the step code: 10 for 300 ms, 0 for none.
    EXPECT_EQ(Calls(), "ibtmo(ud, 10)\nibtmo(ud, 0)\n");
    // Without a time-out the answers still come.
    double pos[2] = {};
    EXPECT_TRUE(QX_qPOS(id, "1 2", pos));
    EXPECT_EQ(QX_SetTimeout(id, -5), 0);   // nothing changes
    // This returns 0, the disabled time-out, which shows the negative request before it left the
    // setting as it was.
    EXPECT_EQ(QX_SetTimeout(id, 1000), 0);
    QX_CloseConnection(id);
}

TEST_F(GpibLink, PollBeforeReadWithoutMessageGivesTimeOutAndNoTransfer) {
    Link link = Open();
    ASSERT_TRUE(link);
    // A short wait lets the empty poll loop end quickly with -7 instead of waiting out the 10 s
    // default.
    link->SetLongWait(100);
    Calls();
    char line[IF_MAX_NUMBER_OF_BYTES];
    // Nothing was sent, so the device never reports MAV and the loop only polls.
    EXPECT_FALSE(link->ReceiveString(line, true));
    EXPECT_EQ(link->GetPortError(), -7);
    std::string calls = Calls();
    EXPECT_GT(Count(calls, "ibrsp("), 1u);   // polled on until the time-out
    EXPECT_EQ(Count(calls, "ibrd("), 0u) << calls;

    // With a message waiting: one poll sees MAV, one transfer takes the line.
    ASSERT_TRUE(link->SendString("ERR?"));
    EXPECT_EQ(Receive(*link), "0\n");
    calls = Calls();
    EXPECT_EQ(Count(calls, "ibrd("), 1u) << calls;

    // Poll before read off: the transfer itself waits.
    EXPECT_EQ(link->SetPollBeforeRead(0), 0);
    ASSERT_TRUE(link->SendString("ERR?"));
    EXPECT_EQ(Receive(*link), "0\n");
    calls = Calls();
    EXPECT_EQ(Count(calls, "ibrsp("), 0u) << calls;
    EXPECT_EQ(Count(calls, "ibrd("), 1u) << calls;
}

// Every driver error number: its explanation in the trace and its library code.
TEST_F(GpibLink, EveryErrorNumberIsReportedWithItsTextAndCode) {
    // Numbers without a name share this text; 8 and 21 still keep their own codes (-21, -29),
    // while 9, 13 and 99 map to -1.
    const char* unknown = "Unknown error; Error flag is set in ibsta but iberr contains invalid parameter!";
    const struct {
        int iberr, code;
        const char* text;
    } errors[] = {
        {0, -13, "Error 0 = EDVR; DOS error!"},
        {1, -14, "Error 1 = ECIC; function requires IEEE488 PC-board to be CIC!"},
        {2, -15, "Error 2 = ENOL; no listener on send function!"},
        {3, -16, "Error 3 = EADR; IEEE488 PC-board not addressed correctly!"},
        {4, -17, "Error 4 = EARG; invalid argument to function call!"},
        {5, -18, "Error 5 = ESAC; IEEE488 PC-board is not the BUS controller!"},
        {6, -19, "Error 6 = EABO; i/o operation aborted!"},
        {7, -20, "Error 7 = ENEB; no  IEEE488 PC-board in system!"},
        {8, -21, unknown},
        {9, -1, unknown},
        {10, -22, "Error 10 = EOIP; i/o operation started before previous was completed!"},
        {11, -23, "Error 11 = ECAP; no capacity for operation!"},
        {12, -24, "Error 12 = EFSO; file system error!"},
        {13, -1, unknown},
        {14, -25, "Error 14 = EBUS; command error during device call!"},
        {15, -26, "Error 15 = ESTB; serial poll status byte lost!"},
        {16, -27, "Error 16 = ESRQ; SRQ stuck in ON position!"},
        {20, -28, "Error 20 = ETAB; function can not handle given table!"},
        {21, -29, unknown},
        {99, -1, unknown},
    };
    Link link = Open();
    ASSERT_TRUE(link);
    TraceFile trace;
    for (const auto& e : errors) {
        // Only trace written after this case counts, so each failure must add its report line
        // exactly once.
        const size_t before = trace.Text().size();
        // The double fails the next ibwrt with this iberr; SendString then reports failure and the
        // code in GetPortError.
        driver->FailNext("ibwrt", e.iberr);
        EXPECT_FALSE(link->SendString("ERR?")) << e.iberr;
        EXPECT_EQ(link->GetPortError(), e.code) << e.iberr;
        const std::string line =
            std::string("C_NI_IEEE488::ReportGPIBError(): \"Error during sending string\" ") + e.text + "\n";
        EXPECT_EQ(Count(trace.Text().substr(before), line), 1u) << line;
    }
    // The codes of the driver errors are the "IEEE488: " ones.
    for (int code = -29; code <= -13; ++code) {
        char text[128] = "";
        ASSERT_TRUE(QX_TranslateError(code, text, sizeof text));
        EXPECT_EQ(std::string(text).rfind("IEEE488: ", 0), 0u) << code;
    }
    // A failing command reports its code to the caller.
    const int id = QX_ConnectNIgpib(0, kPad);
    ASSERT_GE(id, 0);
    // ENOL maps to -15 as in the table; QX_GetError hands the link's code on to the caller.
    driver->FailNext("ibwrt", gpib::ENOL);
    EXPECT_FALSE(QX_SVO(id, "1", std::array<BOOL, 1>{TRUE}.data()));
    EXPECT_EQ(QX_GetError(id), -15);
    QX_CloseConnection(id);
}

// Each operation that fails in the driver: its report text and the code the caller sees.
TEST_F(GpibLink, FailingDriverCallsGiveTheirReportAndCode) {
    using Check = std::function<int(CInterface&)>;   // the operation; returns the code seen
    const struct {
        const char* function;
        int iberr;
        const char* report;
        int code;
        Check check;
    } cases[] = {
        {"ibrsp", gpib::ESTB, "Error in GPIBReadThread, while()", -26,
         [](CInterface& l) {
             char line[IF_MAX_NUMBER_OF_BYTES];
             EXPECT_FALSE(l.ReceiveString(line, true));
             return l.GetPortError();
         }},
        {"ibrd", gpib::EABO, "Error in C_NI_IEEE488::Read", -19,
         [](CInterface& l) {
             EXPECT_TRUE(l.SendString("ERR?"));
             char line[IF_MAX_NUMBER_OF_BYTES];
             EXPECT_FALSE(l.ReceiveString(line, true));
             int code = l.GetPortError();
             // The unread answer is cleared so that the check after the case gets its own ERR?
             // answer.
             EXPECT_TRUE(l.ClearBuffers(nullptr));
             return code;
         }},
        {"ReadStatusByte", gpib::ESTB, "Error during serial poll", -2,
         [](CInterface& l) {
             int status = -1;
             // SerialPoll returns its code directly, -2, not the code of the driver error.
             return l.SerialPoll(&status);
         }},
        {"ibsre", gpib::ECIC, "Error during enable remote", -2, [](CInterface& l) { return l.EnableRemote(true); }},
        {"ibtmo", gpib::EARG, "Error during init of I/O timeout period", -17,
         [](CInterface& l) {
             // The failed ibtmo leaves the 10000 ms set at opening in place, and that is also what
             // is returned.
             EXPECT_EQ(l.SetLongWait(1000), 10000);
             EXPECT_EQ(l.GetLongWait(), 10000);   // unchanged
             return l.GetPortError();
         }},
        {"ibclr", gpib::EBUS, "Error during clearing device", -25,
         [](CInterface& l) {
             EXPECT_FALSE(l.ClearBuffers(nullptr));
             return l.GetPortError();
         }},
    };
    TraceFile trace;
    for (const auto& c : cases) {
        // A fresh link per case keeps a failure in one case from touching the next.
        Link link = Open();
        ASSERT_TRUE(link);
        driver->FailNext(c.function, c.iberr);
        EXPECT_EQ(c.check(*link), c.code) << c.function;
        EXPECT_NE(trace.Text().find(std::string("ReportGPIBError(): \"") + c.report + "\""), std::string::npos)
            << c.function;
        // The link works on afterwards.
        EXPECT_TRUE(link->SendString("ERR?")) << c.function;
        EXPECT_EQ(Receive(*link), "0\n") << c.function;
    }

    // Opening: the board and the device.
    const struct {
        const char* function;
        int iberr;
        const char* report;
        int code;
    } opening[] = {
        {"SendIFC", gpib::ENEB, "Error during sending Interface Clear to NI-board", -20},
        {"ibconfig", gpib::ECIC, "Error during sending ibconfig to NI-board", -14},
        {"ibdev", gpib::EARG, "Error during opening IEEE488 Bus device", -17},
        {"ibtmo", gpib::EARG, "Error during init of I/O timeout period", -17},
    };
    for (const auto& o : opening) {
        // Each failure hits the first call of that name during opening, so the open stops there
        // and the factory returns nothing.
        driver->FailNext(o.function, o.iberr);
        int error = 0;
        EXPECT_FALSE(Open(kPad, &error)) << o.function;
        EXPECT_EQ(error, o.code) << o.function;
        EXPECT_NE(trace.Text().find(std::string("ReportGPIBError(): \"") + o.report + "\""), std::string::npos)
            << o.function;
    }
    // A final open succeeds, showing that no armed failure is left behind.
    EXPECT_TRUE(Open());
}

TEST_F(GpibLink, NoDeviceAtTheAddressFailsBeforeTheTimeOutAndALaterConnectWorks) {
    const auto start = std::chrono::steady_clock::now();
    // Nothing answers at address 7, so the identification write finds no listener.
    EXPECT_EQ(QX_ConnectNIgpib(0, 7), -1);
    // No listener: the first write fails at once, long before the 10 s answer time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::string calls = Calls();
    EXPECT_NE(calls.find("ibdev(0, 7, 0, 13, 1, 0)"), std::string::npos) << calls;
    EXPECT_EQ(Count(calls, "ibrd("), 0u) << calls;
    // The descriptor from ibdev is taken offline even though the connect failed.
    EXPECT_EQ(Count(calls, "ibonl("), 1u) << calls;   // the descriptor is given back
    const int id = QX_ConnectNIgpib(0, kPad);
    ASSERT_GE(id, 0);
    // The double has only board 0, so board 1 cannot connect.
    EXPECT_EQ(QX_ConnectNIgpib(1, kPad), -1);   // no second board
    double pos[1];
    EXPECT_TRUE(QX_qPOS(id, "1", pos));
    QX_CloseConnection(id);
}

TEST_F(GpibLink, SerialPollRemoteAndListenersAndTheClosedLink) {
    Link link = Open();
    ASSERT_TRUE(link);
    int status = -1;
    EXPECT_EQ(link->SerialPoll(&status), 0);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(link->SendString("ERR?"));
    // Up to 200 polls 5 ms apart, about a second, until the answer sets MAV.
    for (int i = 0; i < 200 && status != gpib::MAV; ++i) {   // the answer on its way
        ASSERT_EQ(link->SerialPoll(&status), 0);
        if (status != gpib::MAV) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status, gpib::MAV);
    EXPECT_EQ(link->EnableRemote(true), 0);
    int addresses[30] = {};
    // The factory's IEEE488 link is cast to C_NI_IEEE488 to reach its driver object for the
    // listener search.
    auto* gpibLink = static_cast<C_NI_IEEE488*>(link.get());
    // Board 0 has one listener, the device at kPad, written into the first slot.
    EXPECT_EQ(gpibLink->Gpib().FindGPIBListeners(0, addresses, 30), 1);
    EXPECT_EQ(addresses[0], kPad);
    EXPECT_EQ(link->SetPollBeforeRead(1), 0);
    InterfaceParameterRecord record;
    ASSERT_TRUE(link->GetConnectParameters(record));
    EXPECT_STREQ(record.typeName, "IEEE488");
    EXPECT_STREQ(record.gpibLibrary, "NI");
    EXPECT_EQ(record.gpibDevice, kPad);
    EXPECT_EQ(record.gpibOptions[3], 10);
    EXPECT_EQ(link->GetInterfaceType(), 2);
    const std::string calls = Calls();
    EXPECT_NE(calls.find("ibsre(0, 1)"), std::string::npos) << calls;

    link->CloseInterface();
    // After closing, each operation fails with -4 without reaching the driver, so the only call
    // recorded is the ibonl of the close.
    EXPECT_FALSE(link->IsConnected());
    EXPECT_EQ(link->EnableRemote(true), -4);
    EXPECT_EQ(link->SerialPoll(&status), -4);
    EXPECT_FALSE(link->SendString("ERR?"));
    EXPECT_EQ(link->GetPortError(), -4);
    EXPECT_EQ(Calls(), "ibonl(ud, 0)\n");
}

TEST_F(GpibLink, AnswerLineLongerThanTheBufferIsDroppedWhole) {
    Link link = Open();
    ASSERT_TRUE(link);
    // The same check runs for the PCI/SPI link, so both transports must drop an overlong line
    // whole.
    ExpectLongLineDropped(*link);
}

} // namespace
