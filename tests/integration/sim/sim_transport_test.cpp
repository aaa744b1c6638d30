// The simulator's links: daisy-chain addressing, the pseudo-terminal, discovery, reboot,
// restart on the same port, and faults switched through the control channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <thread>

#include "SimClient.h"
#include "support/KelSim.h"
#include "support/WaitFor.h"

using kelsim_test::KelSim;
using kelsim_test::SimClient;

TEST(KelSimTransport, DaisyChainRoutesByDeviceNumber) {
  KelSim sim({"--chain", "3"});
  SimClient c(sim.Port());
  for (int d = 1; d <= 3; ++d)
    EXPECT_EQ(c.Ask(std::to_string(d) + " 0 REG?").substr(0, 4), "0 " + std::to_string(d) + " ");
  c.Send("4 0 REG?\n");  // nobody there
  EXPECT_EQ(c.ReadFor(200), "");
  const std::string idn = c.Ask("2 0 *IDN?");
  EXPECT_EQ(idn.substr(0, 4), "0 2 ");
  EXPECT_NE(idn.find("100000002"), std::string::npos);
  // only the first line of a multi-line answer carries the prefix
  EXPECT_EQ(c.Ask("3 0 POS? 1 2"), "0 3 1=0.000000 \n2=0.000000\n");
  c.Send("2 0 MOV 1 1\n2 0 \x05");
  EXPECT_EQ(c.ReadAnswer(), "0 2 1\n");
  c.Send("1 0 \x05");
  EXPECT_EQ(c.ReadAnswer(), "0 1 0\n");
  // errors are kept per device
  c.Send("3 0 XXX\n");
  EXPECT_EQ(c.Ask("1 0 ERR?"), "0 1 0\n");
  EXPECT_EQ(c.Ask("3 0 ERR?"), "0 3 2\n");
  // devices without "REG?" for the fallback scan
  sim.Control("REG OFF");
  c.Send("1 0 REG?\n");
  EXPECT_EQ(c.ReadFor(200), "");
  EXPECT_EQ(c.Ask("1 0 ERR?"), "0 1 2\n");
  // the wire text as received, single characters escaped
  const std::string recv = sim.Control("RECV? 1");
  EXPECT_NE(recv.find("2 0 MOV 1 1\n2 0 \\x05\n1 0 \\x05\n"), std::string::npos) << recv;
}

TEST(KelSimTransport, SerialLinkThroughPseudoTerminal) {
  KelSim sim({"--pty", "--preset", "k104"});
  ASSERT_FALSE(sim.PtyPath().empty());
  int fd = ::open(sim.PtyPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  SimClient c(SimClient::AdoptFd{}, fd);
  EXPECT_NE(c.Ask("*IDN?").find("K-104"), std::string::npos);
  EXPECT_EQ(c.Ask("IFC? RSBAUD"), "RSBAUD=115200\n");
  EXPECT_EQ(c.Ask("#SIM IDN? DEV=1").substr(0, 6), "OK 1 \n");
}

TEST(KelSimTransport, DiscoveryAnswerNamesTheTcpPort) {
  KelSim sim({"--udp-port", "0"});
  ASSERT_GT(sim.UdpPort(), 0);
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sim.UdpPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(u, "QX", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
  char buf[1000] = {};
  const ssize_t n = ::recv(u, buf, sizeof buf - 1, 0);
  ::close(u);
  ASSERT_GT(n, 0);
  const std::string answer(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("--"), std::string::npos);
  EXPECT_NE(answer.find("port " + std::to_string(sim.Port())), std::string::npos) << answer;
}

TEST(KelSimTransport, RebootDropsTheLinkAndComesBackLater) {
  KelSim sim({"--rbt-delay", "300"});
  SimClient c(sim.Port());
  c.Send("SPA 1 0x1 7\nRBT\n");
  EXPECT_EQ(c.ReadFor(2000), "");
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(SimClient::CanConnect(sim.Port()));
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {  // bounded: 500 x 20 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    back = SimClient::CanConnect(sim.Port());
  }
  ASSERT_TRUE(back);
  SimClient d(sim.Port());
  EXPECT_EQ(d.Ask("SPA? 1 0x1"), "1 0x1=100\n");  // volatile value gone
  // a stopped and restarted simulator serves on the same port
  sim.Stop();
  EXPECT_FALSE(SimClient::CanConnect(sim.Port()));
  sim.Restart();
  SimClient e(sim.Port());
  EXPECT_EQ(e.Ask("ERR?"), "0\n");
}

TEST(KelSimTransport, FaultsFromTheControlChannel) {
  KelSim sim;
  SimClient c(sim.Port());
  EXPECT_EQ(c.Ask("ERR?"), "0\n");  // registered once it was served
  EXPECT_EQ(sim.Control("CONNS?").substr(0, 6), "1 tcp ");

  sim.Control("FAULT 1 SILENT");  // executed, never answered
  // The fault ends in-band, behind the query: its reply is the first thing that comes back.
  c.Send("MOV 1 1\nPOS? 1\n#SIM FAULT SELF NONE\n");
  EXPECT_EQ(c.ReadAnswer(), "OK 0\n");
  EXPECT_EQ(c.Ask("MOV? 1"), "1=1.000000\n");

  sim.Control("FAULT * WRONGKEYS");
  EXPECT_EQ(c.Ask("POS? 1 2").substr(0, 3), "X1=");
  sim.Control("FAULT * NONE");
  sim.Control("FAULT 1 BADNUMBERS");
  EXPECT_EQ(c.Ask("VEL? 1"), "1=1,5\n");
  sim.Control("FAULT 1 NONE");

  sim.Control("FAULT 1 NUL");
  EXPECT_EQ(c.Ask("ERR?"), std::string(4, '\0') + "0\n");
  sim.Control("FAULT 1 NONE");
  sim.Control("FAULT 1 LONGLINE");
  EXPECT_GT(c.Ask("ERR?").size(), 2048u);
  sim.Control("FAULT 1 NONE");

  sim.Control("FAULT 1 ENDLESS");  // the answer announces a line that never comes
  c.Send("POS? 1\n#SIM FAULT SELF NONE\n");   // what comes next is the reply to the fault's end
  const std::string endless = c.ReadAnswer();     // (the axis may still be on its way to 1)
  ASSERT_NE(endless.find('\n'), std::string::npos) << "no answer";
  EXPECT_EQ(endless.substr(0, 2), "1=") << endless;
  EXPECT_EQ(endless.substr(endless.find('\n') - 1), " \nOK 0\n") << endless;

  // faults for all connections also reach the ones opened later; in-band control works too
  sim.Control("FAULT * CLOSEAFTER 5");
  SimClient d(sim.Port());
  d.Send("*IDN?\n");
  EXPECT_EQ(d.ReadFor(1000).size(), 5u);
  EXPECT_TRUE(d.Closed());
  c.Send("#SIM FAULT * NONE\n");  // cleared before the reply goes out
  EXPECT_EQ(c.ReadFor(1000), "OK 0\n");

  sim.Control("REFUSE ON");
  EXPECT_FALSE(SimClient::CanConnect(sim.Port()));
  sim.Control("REFUSE OFF");
  bool back = false;
  for (int i = 0; i < 250 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    back = SimClient::CanConnect(sim.Port());
  }
  EXPECT_TRUE(back);
  EXPECT_THROW(sim.Control("NO_SUCH_THING"), std::runtime_error);
}

// HOLD keeps answers back for as long as it takes, until RELEASE; HELD? counts them, and
// counts a released one once it has reached the client. A dropped connection's is dropped.
TEST(KelSimTransport, HeldAnswersWaitForTheirRelease) {
  KelSim sim;
  SimClient c(sim.Port());
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
  sim.Control("FAULT 1 HOLD");
  EXPECT_EQ(sim.Control("FAULTS? 1"), "HOLD\n");
  c.Send("*IDN?\n");
  ASSERT_TRUE(kelsim_test::WaitFor([&] { return sim.Control("HELD? 1") == "1 0\n"; }, 20000));
  sim.Control("FAULT 1 NONE");  // the end of the fault lets nothing go
  EXPECT_EQ(sim.Control("HELD? *"), "1 0\n");
  sim.Control("RELEASE 1");
  EXPECT_NE(c.ReadAnswer().find("K000"), std::string::npos);
  EXPECT_TRUE(kelsim_test::WaitFor([&] { return sim.Control("HELD? 1") == "0 1\n"; }, 20000));
  EXPECT_EQ(c.Ask("ERR?"), "0\n");  // answers go at once again

  sim.Control("FAULT 1 HOLD");
  c.Send("ERR?\n");
  ASSERT_TRUE(kelsim_test::WaitFor([&] { return sim.Control("HELD? 1") == "1 1\n"; }, 20000));
  sim.Control("DROP 1");
  EXPECT_TRUE(kelsim_test::WaitFor([&] { return sim.Control("HELD? 1") == "0 1\n"; }, 20000));
  EXPECT_EQ(c.ReadAnswer(), "");
  EXPECT_TRUE(c.Closed());
  EXPECT_THROW(sim.Control("RELEASE 7"), std::runtime_error);  // no such connection
}

TEST(KelSimTransport, LateAnswerArrivesAfterTheDelay) {
  KelSim sim({"--fault", "DELAY 300"});
  SimClient c(sim.Port());
  const SimClient::Clock::time_point asked = SimClient::Clock::now();
  c.Send("*IDN?\n");
  EXPECT_NE(c.ReadAnswer(5000).find("K000"), std::string::npos);
  EXPECT_GE(SimClient::Clock::now() - asked, std::chrono::milliseconds(300)) << "never before its delay";
}
