// The TCP/IP link over real loopback sockets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>   // struct tcp_info with the byte counts
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "LoopbackServer.h"
#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"
#include "interfaces/FlatInterface.h"
#include "interfaces/InterfaceFactory.h"
#include "interfaces/TCP_IP.h"
#include "platform/Thread.h"
#include "support/TraceFile.h"

// Every socket time-out this process sets, counted on its way to the C library: a link's
// exchanges should cost the system calls a plain blocking client makes, no more.
static std::atomic<int> g_TimeoutOptionsSet{0};

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) ++g_TimeoutOptionsSet;
    return real(fd, level, name, value, length);
}

namespace {

// Waits up to limitMs for a condition, in 20 ms steps.
template <typename Cond>
bool WaitFor(Cond cond, int limitMs = 5000) {
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (cond()) return true;
        qx::platform::SleepMs(20);
    }
    return cond();
}

// The library's trace, INFO and up.
struct TraceFile : kelsim_test::TraceFile {
    TraceFile() : kelsim_test::TraceFile("INFO") {}
};

// Bytes the client end of a connection to serverPort (a socket of this process) has handed to
// its kernel, sent or queued: counted at the write, however late the peer reads them. -1 when
// there is no such socket.
long long BytesWrittenTo(int serverPort) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in peer{}, self{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
        len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) continue;
        if (ntohs(peer.sin_port) != serverPort || ntohs(self.sin_port) == serverPort) continue;
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
        return static_cast<long long>(info.tcpi_bytes_sent - info.tcpi_bytes_retrans) + info.tcpi_notsent_bytes;
    }
    return -1;
}

class TcpLink : public ::testing::Test {
protected:
    std::atomic<int> errAnswer{0};

    LoopbackServer::Reply Answer(const std::string& line) {
        if (line == "POS?") return {"1=0.5\n"};
        if (line == "MULTI") return {"1=0.5 \n2=0.75\n"};
        if (line == "ERR?") return {std::to_string(errAnswer.load()) + "\n"};
        // Answers held back past the read's time-out: until the test releases it, or until the
        // next question has come.
        if (line == "SLOW") return {"late\n", false, 0, 0, LoopbackServer::Reply::Held::UntilRelease};
        if (line == "SLOWNEXT") return {"late\n", false, 0, 0, LoopbackServer::Reply::Held::UntilNextLine};
        if (line == "DIE") return {"", true};
        if (line == "BIG") return {std::string(10 * 1024 * 1024, 'x')};
        return {};   // "XXX", "NOANS" and anything else: no answer
    }

    std::unique_ptr<LoopbackServer> server =
        std::make_unique<LoopbackServer>([this](const std::string& l) { return Answer(l); });

    std::unique_ptr<CTCP_IP> Connect(int timeoutMs = 1000) {
        auto link = std::make_unique<CTCP_IP>("127.0.0.1", server->Port(), 2000);
        EXPECT_TRUE(link->IsConnected()) << link->GetPortError();
        link->SetLongWait(timeoutMs);
        return link;
    }

    static std::string Ask(CInterface& link, const char* command, int* code) {
        char buffer[IF_MAX_NUMBER_OF_BYTES] = "";
        *code = link.SendStringReadLine(command, buffer, sizeof buffer);
        return buffer;
    }
};

} // namespace

TEST_F(TcpLink, RoundTripMultiLineAndDescription) {
    auto link = Connect();
    int code;
    EXPECT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
    EXPECT_EQ(code, 0);
    link->TrimEndOfMsg(true);
    EXPECT_EQ(Ask(*link, "MULTI", &code), "1=0.5 ");
    EXPECT_EQ(code, qx::COM_MULTILINE_RESPONSE);
    char buffer[64];
    EXPECT_EQ(link->readLine(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "2=0.75");

    char description[128];
    ASSERT_EQ(link->GetDescription(description, sizeof description), 0);
    const std::string text = description;
    EXPECT_EQ(text.rfind("TCP/IP server on \"", 0), 0u) << text;
    EXPECT_NE(text.find(":" + std::to_string(server->Port()) + "\""), std::string::npos) << text;
    EXPECT_EQ(link->GetDescription(description, 10), qx::COM_BUFFER_OVERFLOW);

    InterfaceParameterRecord record;
    ASSERT_TRUE(link->GetConnectParameters(record));
    EXPECT_STREQ(record.typeName, "TCPIP");
    EXPECT_STREQ(record.tcpHost, "127.0.0.1");
    EXPECT_EQ(record.tcpPort, server->Port());
    EXPECT_EQ(record.timeoutMs, 1000);
    EXPECT_EQ(server->Received(), (std::vector<std::string>{"POS?", "MULTI"}));
}

// A send waits for the link's whole time-out, a read for a short slice (it cannot be woken):
// each keeps its own socket option, so that exchanges after the first set none.
TEST_F(TcpLink, ExchangesOfAHealthyLinkSetNoSocketOptions) {
    auto link = Connect(1000);
    int code = -1;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
    const int before = g_TimeoutOptionsSet.load();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
        ASSERT_EQ(code, 0);
    }
    EXPECT_EQ(g_TimeoutOptionsSet.load() - before, 0);
}

TEST_F(TcpLink, ConnectFailuresGiveTheirCodes) {
    struct Case { const char* host; int port; int code; };
    const int closedPort = LoopbackServer::FreePort();
    const Case cases[] = {
        {"127.0.0.1", closedPort, qx::COM_SOCKET_NO_RESPONSE},   // refused
        {"", 50000, qx::COM_HOST_NOT_FOUND},
        {"::1", closedPort, qx::COM_HOST_NOT_FOUND},   // an IPv6 address: the link is IPv4
    };
    for (const Case& c : cases) {
        CTCP_IP link(c.host, c.port, 2000);
        EXPECT_FALSE(link.IsConnected()) << c.host;
        EXPECT_EQ(link.GetPortError(), c.code) << c.host;
        int error = 0;
        EXPECT_EQ(CInterfaceFactory::OpenNewTCPIP(c.host, c.port, 2000, &error), nullptr);
        EXPECT_EQ(error, c.code) << c.host;
    }
    CTCP_IP link("127.0.0.1", closedPort, 2000);
    int code;
    Ask(link, "POS?", &code);
    EXPECT_EQ(code, qx::NOT_CONNECTED_ERROR);
}

TEST_F(TcpLink, NoAnswerTimesOutAndTheLateAnswerNeverFeedsTheNextCommand) {
    auto link = Connect(100);
    int code;
    Ask(*link, "SLOW", &code);
    EXPECT_EQ(code, qx::COM_TIMEOUT);
    // The late answer arrives before the next command's clearing.
    server->Release();
    EXPECT_TRUE(WaitFor([&] { return link->getNrMessagesInFIFO(false) >= 1; }));
    link->ClearFIFOs();
    EXPECT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(link->IsConnected());
}

// Input that waits in the socket is dropped by the next clearing: an answer that came after
// its read had given up, and, once a read has given up, every later surplus too, even behind
// an exchange that looked complete.
TEST_F(TcpLink, ClearingDropsLateInputThatWaitsInTheSocket) {
    auto link = Connect(100);
    int code;
    const int delivered = server->Delivered();
    Ask(*link, "SLOW", &code);   // "late\n" comes once the read has given up
    EXPECT_EQ(code, qx::COM_TIMEOUT);
    server->Release();
    ASSERT_TRUE(WaitFor([&] { return server->Delivered() >= delivered + 1; }, 20000));
    link->ClearFIFOs();   // "late\n" waits in the socket now, not in the FIFO
    EXPECT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
    EXPECT_EQ(code, 0);

    // The controller's answer to a question that timed out comes while the next question
    // waits: that one takes it ("late"), and its own answer comes behind, after the read.
    Ask(*link, "SLOWNEXT", &code);
    EXPECT_EQ(code, qx::COM_TIMEOUT);
    link->SetLongWait(20000);
    EXPECT_EQ(Ask(*link, "POS?", &code), "late\n");
    // Every line the server has is answered: "1=0.5" has come into the socket.
    ASSERT_TRUE(WaitFor([&] { return server->Handled() == static_cast<int>(server->Received().size()); }, 20000));
    link->ClearFIFOs();
    errAnswer = 7;
    EXPECT_EQ(Ask(*link, "ERR?", &code), "7\n");
    EXPECT_EQ(code, 0);
}

TEST_F(TcpLink, ReceiveWithoutWaitMakesOneShortRead) {
    auto link = Connect(5000);
    char buffer[IF_MAX_NUMBER_OF_BYTES];
    const long long start = qx::platform::TickMs();
    EXPECT_FALSE(link->ReceiveString(buffer, false));
    EXPECT_EQ(link->GetPortError(), qx::COM_TIMEOUT);
    EXPECT_LT(qx::platform::TickMs() - start, 2500);   // far below the 5 s time-out
    ASSERT_TRUE(link->SendString("POS?"));
    EXPECT_TRUE(WaitFor([&] { return link->getNrMessagesInFIFO(false) == 1; }));
    EXPECT_TRUE(link->ReceiveString(buffer, false));
    EXPECT_STREQ(buffer, "1=0.5\n");
}

TEST_F(TcpLink, PeerClosingDuringReadGivesMinus57AndReconnectBringsTheLinkBack) {
    TraceFile trace;
    auto link = Connect(1000);
    EXPECT_FALSE(link->EnableReconnect(true));
    int code;
    Ask(*link, "DIE", &code);
    EXPECT_EQ(code, qx::COM_SOCKET_TERMINATED);
    server->Stop();
    EXPECT_TRUE(link->IsReconnectThreadRunning());
    Ask(*link, "POS?", &code);
    EXPECT_EQ(code, qx::NOT_CONNECTED_ERROR);
    // At least one failed attempt while the server is away.
    ASSERT_TRUE(WaitFor([&] { return trace.Count("ReconnectThread() ...failed") >= 1; }, 20000));
    Ask(*link, "POS?", &code);
    EXPECT_EQ(code, qx::NOT_CONNECTED_ERROR);

    server->Start();
    ASSERT_TRUE(WaitFor([&] { return !link->IsReconnectThreadRunning(); }, 8000));
    EXPECT_TRUE(link->IsConnected());
    EXPECT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
    EXPECT_EQ(code, 0);
    // The reconnect cleared the controller's input with the usual exchange.
    auto received = server->Received();
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(received.end() - 3, received.end()),
              (std::vector<std::string>{"XXX", "ERR?", "POS?"}));
}

TEST_F(TcpLink, PeerClosingWithoutReconnectLeavesTheLinkClosed) {
    auto link = Connect(1000);
    int code;
    Ask(*link, "DIE", &code);
    EXPECT_EQ(code, qx::COM_SOCKET_TERMINATED);
    EXPECT_FALSE(link->IsConnected());
    EXPECT_FALSE(link->IsReconnectThreadRunning());
    EXPECT_EQ(link->SendStringCode("POS?"), qx::NOT_CONNECTED_ERROR);
}

TEST(TcpLinkSend, PeerClosingBeforeSendsGivesMinus57AndNoSigpipe) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply{}; }, true);
    CTCP_IP link("127.0.0.1", server.Port(), 2000);
    ASSERT_TRUE(link.IsConnected());
    link.SetLongWait(500);
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    int code = 0;
    // The first send may still be taken by the kernel; the peer's reset fails a later one.
    for (int i = 0; i < 100 && code == 0; ++i) {
        code = link.SendStringCode("POS?");
        if (code == 0) qx::platform::SleepMs(10);
    }
    EXPECT_EQ(code, qx::COM_SOCKET_TERMINATED);
    EXPECT_FALSE(link.IsConnected());
}

TEST_F(TcpLink, ConsecutiveTimeoutsCloseTheLinkAndAGoodReadResetsTheCount) {
    auto link = Connect(100);
    link->EnableReconnect(true);
    EXPECT_EQ(link->SetNrTimeoutsBeforeClose(3), 0);
    int code;
    const char* sequence[] = {"NOANS", "NOANS", "POS?", "NOANS", "NOANS"};
    for (const char* command : sequence) {
        Ask(*link, command, &code);
        EXPECT_EQ(code, std::strcmp(command, "POS?") == 0 ? 0 : qx::COM_TIMEOUT) << command;
        // Polling counts does not count toward the limit.
        link->getNrMessagesInFIFO(false);
    }
    EXPECT_TRUE(link->IsConnected());
    Ask(*link, "NOANS", &code);
    EXPECT_EQ(code, qx::NOT_CONNECTED_ERROR);
    EXPECT_TRUE(link->IsReconnectThreadRunning());
    // The server is still there: the link comes back by itself.
    ASSERT_TRUE(WaitFor([&] { return !link->IsReconnectThreadRunning(); }, 8000));
    EXPECT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
}

TEST_F(TcpLink, EndlessLineGivesMinus5WithBoundedMemoryAndTheLinkStaysUsable) {
    auto link = Connect(1000);
    int code;
    Ask(*link, "BIG", &code);
    EXPECT_EQ(code, qx::COM_BUFFER_OVERFLOW);
    EXPECT_EQ(link->getNrMessagesInFIFO(false), 0);
    // On a slow machine the tail of the 10 MB may still be on its way and swallow the next
    // answer (it has no line feed of its own): the link is usable again once it has passed.
    std::string answer;
    for (int i = 0; i < 20 && answer != "1=0.5\n"; ++i) {
        int error = 0;
        link->ClearBuffers(&error);
        answer = Ask(*link, "POS?", &code);
    }
    EXPECT_EQ(answer, "1=0.5\n");
    EXPECT_EQ(code, 0);
}

TEST_F(TcpLink, ClearBuffersIgnoresUnknownCommandAndReportsOtherErrors) {
    struct Case { int controllerError; int reported; };
    const Case cases[] = {{2, -999}, {0, 0}, {10, 10}};
    auto link = Connect(1000);
    for (const Case& c : cases) {
        errAnswer = c.controllerError;
        link->SendString("POS?");   // a stale answer to be cleared
        int error = -999;
        EXPECT_TRUE(link->ClearBuffers(&error));
        EXPECT_EQ(error, c.reported) << c.controllerError;
        EXPECT_EQ(link->getNrMessagesInFIFO(false), 0);
    }
    auto received = server->Received();
    EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 3),
              (std::vector<std::string>{"POS?", "XXX", "ERR?"}));
}

TEST(TcpDescription, HostAndPortAreTakenFromTheBrackets) {
    struct Case { const char* description; bool ok; const char* host; int port; };
    const Case cases[] = {
        {"Controller SN 0123 (127.0.0.1:50000)", true, "127.0.0.1", 50000},
        {"(localhost:1)", true, "localhost", 1},
        {"no brackets 127.0.0.1:50000", false, "", 0},
        {"(127.0.0.1:port)", false, "", 0},
        {"(127.0.0.1:70000)", false, "", 0},
        {"(:50000)", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(CTCP_IP::ParseDescription(c.description, host, port), c.ok) << c.description;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    std::string host;
    int port = 0;
    EXPECT_FALSE(CTCP_IP::ParseDescription(nullptr, host, port));
}

TEST_F(TcpLink, FactoryAndFlatFunctionsWorkByIdAndByDescription) {
    int error = 1;
    std::string description = "sim (127.0.0.1:" + std::to_string(server->Port()) + ")";
    std::shared_ptr<CInterface> byDescription = CInterfaceFactory::OpenNewTCPIPByDescription(description.c_str(), &error);
    ASSERT_NE(byDescription, nullptr);
    EXPECT_EQ(error, 0);
    const int id = byDescription->GetID();
    EXPECT_EQ(CInterfaceCollection::Instance().Lookup(id), byDescription);
    EXPECT_EQ(CInterfaceFactory::OpenNewTCPIPByDescription("no brackets", &error), nullptr);
    EXPECT_EQ(error, qx::COM_ERROR);

    char buffer[64];
    EXPECT_EQ(IFsetTimeout(id, 700), 0);
    EXPECT_EQ(IFgetTimeout(id), 700);
    EXPECT_EQ(readDevice(id, "POS?", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "1=0.5\n");
    EXPECT_EQ(IFclearComm(id), 0);
    EXPECT_EQ(IFgetNrLines(id), 0);
    EXPECT_EQ(IFisNotificationEnabled(id), 0);
    EXPECT_EQ(IFsendEchoedBinData(id, nullptr, 0, 0), qx::COM_NOT_IMPLEMENTED);
    EXPECT_EQ(IFregisterWindowMessage(id, buffer, 1, 2, 3), qx::COM_NOT_IMPLEMENTED);

    InterfaceParameterRecord record;
    byDescription->GetConnectParameters(record);
    const int second = connect_str(&record, &error);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, id);
    EXPECT_EQ(IFgetTimeout(second), 700);   // the record carries the time-out

    const int unknown = 1 << 20;
    EXPECT_EQ(readDevice(unknown, "POS?", buffer, sizeof buffer), qx::NOT_CONNECTED_ERROR);
    EXPECT_EQ(IFgetTimeout(unknown), qx::NOT_CONNECTED_ERROR);
    EXPECT_EQ(IFclearComm(unknown), qx::NOT_CONNECTED_ERROR);
    EXPECT_EQ(connect_tcp_ip("127.0.0.1", LoopbackServer::FreePort(), &error), -1);
    EXPECT_EQ(error, qx::COM_SOCKET_NO_RESPONSE);

    CInterfaceCollection::Instance().Delete(id);
    CInterfaceCollection::Instance().Delete(second);
    EXPECT_FALSE(CInterfaceCollection::Instance().IsValid(id));
}

TEST(TcpLocalAddresses, AdaptersAreIPv4AndNotLoopback) {
    for (const auto& a : CTCP_IP::FindLocalNetworkAdapters()) {
        EXPECT_NE(a.name, "lo");
        EXPECT_EQ(a.address.find(':'), std::string::npos);
    }
    for (const auto& address : CTCP_IP::FindLocalIPAddresses()) EXPECT_NE(address, "0.0.0.0");
}

TEST(TcpSocketErrors, OperatingSystemErrorsMapToLibraryCodes) {
    const std::pair<int, int> cases[] = {
        {EINTR, -59},        {EBADF, -56},      {ENOTSOCK, -56},   {ENOTCONN, -56},    {EWOULDBLOCK, -54},
        {EINPROGRESS, -54},  {EALREADY, -54},   {EMSGSIZE, -5},    {EADDRINUSE, -55},  {ENETDOWN, -32},
        {ECONNABORTED, -57}, {ECONNRESET, -57}, {EPIPE, -57},      {ETIMEDOUT, -58},   {ECONNREFUSED, -58},
        {QXSocket::kHostNotFound, -62},         {EACCES, -1},      {0, 0},
    };
    for (auto [error, code] : cases) EXPECT_EQ(QXSocket::ConvertOSError(error), code) << error;
}

TEST_F(TcpLink, BinaryModeDeliversExactlyTheBytesAsked) {
    auto link = Connect(1000);
    link->SetBinaryMode(1);
    ASSERT_TRUE(link->SendString("MULTI"));   // its answer taken as raw bytes
    unsigned char bytes[16] = {};
    ASSERT_TRUE(link->ReceiveBinData(bytes, 7));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 7), "1=0.5 \n");
    EXPECT_TRUE(WaitFor([&] { return link->getNrBytesInBinaryFIFO(false) == 7; }));
    EXPECT_FALSE(link->ReceiveBinData(bytes, 8));   // only 7 more will ever come
    EXPECT_EQ(link->GetPortError(), qx::COM_TIMEOUT);
    EXPECT_FALSE(link->ReceiveBinData(bytes, IF_MAX_NUMBER_OF_BYTES + 1));
    EXPECT_EQ(link->GetPortError(), qx::COM_BUFFER_OVERFLOW);
}

// A set command and the error query behind it leave in one write: what a batch keeps back goes
// out before the answer is awaited, or when the batch ends.
TEST_F(TcpLink, BatchedWritesLeaveTogetherBeforeTheAnswerIsAwaited) {
    auto link = Connect();
    auto sent = [&](const std::string& line) {
        for (const std::string& l : server->Received())
            if (l == line) return true;
        return false;
    };
    link->BeginWriteBatch();
    const long long written = BytesWrittenTo(server->Port());
    ASSERT_GE(written, 0);
    ASSERT_TRUE(link->SendString("NOANS"));
    EXPECT_EQ(BytesWrittenTo(server->Port()), written) << "kept back while the batch runs";
    int code;
    EXPECT_EQ(Ask(*link, "POS?", &code), "1=0.5\n");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(link->EndWriteBatch());
    const std::vector<std::string> lines = server->Received();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "NOANS");
    EXPECT_EQ(lines.back(), "POS?");

    link->BeginWriteBatch();
    ASSERT_TRUE(link->SendString("NOANS2"));
    EXPECT_TRUE(link->EndWriteBatch());
    EXPECT_TRUE(WaitFor([&] { return sent("NOANS2"); })) << "sent when the batch ends without a read";

    const long long before = BytesWrittenTo(server->Port());
    ASSERT_TRUE(link->SendString("NOANS3"));   // outside a batch: at once
    EXPECT_EQ(BytesWrittenTo(server->Port()), before + 7) << "a write is counted when it is made";
    EXPECT_TRUE(WaitFor([&] { return sent("NOANS3"); }));

    // Another thread (a stop) is not held back, and what the batch holds goes out in front of it.
    link->BeginWriteBatch();
    ASSERT_TRUE(link->SendString("HELD"));
    std::thread([&] { EXPECT_TRUE(link->SendString("STOP")); }).join();
    EXPECT_TRUE(WaitFor([&] { return sent("STOP"); }));
    const std::vector<std::string> order = server->Received();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], "HELD");
    EXPECT_EQ(order.back(), "STOP");
    EXPECT_TRUE(link->EndWriteBatch());
}
