// The PCI/SPI link over a double of the card library (whole answers, backed by kelsim),
// loaded through the library's dlopen path by QX_PCI_SPI_LIB.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DriverDouble.h"
#include "QX_KEL2_DLL.h"
#include "interfaces/PCI_SPI.h"
#include "support/KelSimSuite.h"

using driver_test::Count;
using driver_test::DriverDouble;

namespace {

class PciSpiLink : public driver_test::DriverDoubleSuite {
protected:
    static void SetUpTestSuite() {
        setenv("QX_TEST_PCI_CARDS", "2", 1);
        StartDouble("QX_PCI_SPI_LIB", QX_TEST_PCI_SPI_DOUBLE, "pcidouble", "QX_TEST_PCI_PORT");
    }
};

TEST_F(PciSpiLink, ConnectUsesTheDefaultCardSettingsAndAnswersBecomeLines) {
    const int id = QX_ConnectPCI_SPI(1);
    ASSERT_GE(id, 0);
    SPI_CardSettings s{};
    driver->Function<void (*)(SPI_CardSettings*)>("pcidouble_LastSettings")(&s);
    const std::array<int32_t, 9> expected = {1, 0x31000000, 50, 4, 2, 0, 1, 0, 0};
    const std::array<int32_t, 9> got = {s.CardNo, s.Speed, s.TriggerTime, s.AxisCount, s.MODE_CS, s.Autonegotiation,
                                        s.MODE_LatchOnFallingEdge, s.MODE_OutputOnFallingEdge, s.MODE_UseDCLK};
    EXPECT_EQ(got, expected);
    std::string calls = driver->Calls();
    EXPECT_NE(calls.find(", \"*IDN?\n\")"), std::string::npos) << calls;

    ASSERT_TRUE(QX_MOV(id, "1 2", std::array<double, 2>{0.5, -0.25}.data()));
    double pos[2] = {};
    ASSERT_TRUE(QX_qMOV(id, "1 2", pos));   // one answer of two lines
    EXPECT_DOUBLE_EQ(pos[0], 0.5);
    EXPECT_DOUBLE_EQ(pos[1], -0.25);
    // A character command goes alone, without line feed.
    BOOL moving[2] = {TRUE, TRUE};
    EXPECT_TRUE(QX_IsMoving(id, "1 2", moving));
    calls = driver->Calls();
    EXPECT_NE(calls.find(", \"\x05\")"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\nERR?"), std::string::npos) << calls;   // never two commands in one call

    char description[128] = "";
    ASSERT_TRUE(QX_GetInterfaceDescription(id, description, sizeof description));
    EXPECT_STREQ(description, "QX SPI PCI - card 1: SPI test card 1");
    QX_CloseConnection(id);
    EXPECT_NE(driver->Calls().find("SPI_CloseConnection("), std::string::npos);
}

TEST_F(PciSpiLink, AnswersLongerThanOneFetchLoseNothing) {
    const int tcp = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    const int pci = QX_ConnectPCI_SPI(0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(pci, 0);
    // Header and 1000 rows: many fetches of 1023 characters, lines cut between them.
    std::vector<double> viaTcp(1000), viaPci(1000, -1.0);
    ASSERT_TRUE(QX_qDRR_SYNC(tcp, 1, 1, 1000, viaTcp.data()));
    ASSERT_TRUE(QX_qDRR_SYNC(pci, 1, 1, 1000, viaPci.data()));
    EXPECT_EQ(viaPci, viaTcp);
    EXPECT_GT(Count(driver->Calls(), ", 1024)"), 5u);
    QX_CloseConnection(tcp);
    QX_CloseConnection(pci);
}

TEST_F(PciSpiLink, FailuresOfTheCardLibrary) {
    // No such card; a later connect works.
    EXPECT_EQ(QX_ConnectPCI_SPI(2), -1);
    driver->FailNext("SPI_ConnectSPI", pcispi::SPI_ERR_IO);
    EXPECT_EQ(QX_ConnectPCI_SPI(0), -1);
    const int id = QX_ConnectPCI_SPI(0);
    ASSERT_GE(id, 0);

    // A command the card does not take.
    driver->FailNext("SPI_KelCommandset", pcispi::SPI_ERR_IO);
    EXPECT_FALSE(QX_SVO(id, "1", std::array<BOOL, 1>{TRUE}.data()));
    EXPECT_EQ(QX_GetError(id), -2);
    // An answer that cannot be fetched.
    driver->FailNext("SPI_KelGetAnswer", pcispi::SPI_ERR_IO);
    double pos[1];
    EXPECT_FALSE(QX_qPOS(id, "1", pos));
    EXPECT_EQ(QX_GetError(id), -3);
    EXPECT_TRUE(QX_qPOS(id, "1", pos));   // the stale answer does not feed this one
    // The card cannot tell the answer size: the connection is closed.
    driver->Calls();
    driver->FailNext("SPI_KelGetAnswerSize", pcispi::SPI_ERR_IO);
    EXPECT_FALSE(QX_qPOS(id, "1", pos));
    EXPECT_NE(driver->Calls().find("SPI_CloseConnection("), std::string::npos);
    EXPECT_FALSE(QX_IsConnected(id));
    EXPECT_FALSE(QX_qPOS(id, "1", pos));
    EXPECT_EQ(QX_GetError(id), -4);
    QX_CloseConnection(id);
}

TEST_F(PciSpiLink, EnumerationListsTheCards) {
    char list[128] = "";
    EXPECT_EQ(CPciSpiPort::EnumerateDevices(list, sizeof list), 2);
    EXPECT_STREQ(list, "SPI test card 0 \nSPI test card 1\n");
    char small[10];
    EXPECT_EQ(CPciSpiPort::EnumerateDevices(small, sizeof small), -5);
}

TEST_F(PciSpiLink, AnswerLineLongerThanTheBufferIsDroppedWhole) {
    auto port = std::make_unique<CPciSpiPort>(SPI_CardSettings{});
    ASSERT_EQ(port->Open(), 0);
    std::unique_ptr<QX_PCI_SPI> link(new QX_PCI_SPI(std::move(port)));
    ASSERT_TRUE(link->IsConnected()) << link->GetPortError();
    ExpectLongLineDropped(*link);
    link->CloseInterface();
}

} // namespace
