// Loading the D2XX driver library, in a process of its own (it loads once per process):
// missing, lacking a function the link needs, then present without the optional latency timer.
#include <gtest/gtest.h>

#include <string>

#include "../drivers/DriverDouble.h"
#include "interfaces/FTDIUSB.h"
#include "interfaces/FtdiDevices.h"
#include "interfaces/InterfaceFactory.h"
#include "support/KelSim.h"

using driver_test::DriverDouble;

namespace {

// The availability answer is cached: clearing the type's bit forgets it.
bool AvailableAfresh() {
    const int mask = SetInterfaceTypeMask(GetInterfaceTypeMask() & ~IF_TYPE_FTDIUSB);
    SetInterfaceTypeMask(mask);
    return IsInterfaceTypeAvailable(IF_TYPE_FTDIUSB);
}

// Every way into the link reports the unusable library as -34.
void ExpectUnusable() {
    EXPECT_FALSE(AvailableAfresh());
    EXPECT_EQ(FtdiDevices::CheckDriverLibrary(), -34);
    char list[256] = "";
    EXPECT_EQ(FtdiDevices::Enumerate(list, sizeof list, nullptr), -34);
    CFTDIUSB byDescription("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr);
    EXPECT_EQ(byDescription.GetPortError(), -34);
    CFTDIUSB byLookup("K-216 USB Controller", nullptr);
    EXPECT_EQ(byLookup.GetPortError(), -34);
    int error = 0;
    EXPECT_EQ(CInterfaceFactory::OpenNewFTDIUSB("1", CFTDIUSB::OPEN_BY_SERIAL_NUMBER, nullptr, &error), nullptr);
    EXPECT_EQ(error, -34);
}

TEST(FtdiLoading, MissingOrIncompleteLibraryGivesMinus34AndOneWithoutLatencyTimerServes) {
    kelsim_test::KelSim sim({"--axes", "1"});
    setenv("QX_TEST_FTD2XX_PORT", std::to_string(sim.Port()).c_str(), 1);
    setenv("QX_TEST_FTD2XX_DEVICES", "K-216 USB Controller|111111K!|0403:6001", 1);
    {
        SCOPED_TRACE("no file");
        setenv("QX_FTD2XX_LIB", "/nonexistent/libqx-no-such-ftd2xx.so", 1);
        ExpectUnusable();
    }
    {
        SCOPED_TRACE("lacking FT_GetDeviceInfo");
        DriverDouble incomplete(QX_TEST_FTD2XX_INCOMPLETE, "ftd2xxdouble");
        setenv("QX_FTD2XX_LIB", QX_TEST_FTD2XX_INCOMPLETE, 1);
        ExpectUnusable();
        EXPECT_EQ(incomplete.Calls(), "");   // none of its functions called
    }
    {
        SCOPED_TRACE("without FT_SetLatencyTimer");
        DriverDouble double_(QX_TEST_FTD2XX_NOLATENCY, "ftd2xxdouble");
        setenv("QX_FTD2XX_LIB", QX_TEST_FTD2XX_NOLATENCY, 1);
        EXPECT_TRUE(AvailableAfresh());
        EXPECT_EQ(FtdiDevices::CheckDriverLibrary(), 0);
        RS232Settings s;
        s.baudRate = 115200;
        CFTDIUSB link("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &s);
        ASSERT_EQ(link.GetPortError(), 0);
        char line[IF_MAX_NUMBER_OF_BYTES] = "";
        ASSERT_TRUE(link.SendString("ERR?"));
        ASSERT_TRUE(link.ReceiveString(line, true)) << link.GetPortError();
        EXPECT_STREQ(line, "0\n");
        const std::string calls = double_.Calls();
        EXPECT_EQ(calls.find("FT_SetLatencyTimer"), std::string::npos) << calls;
        EXPECT_NE(calls.find("FT_SetEventNotification(3)"), std::string::npos) << calls;
        link.CloseInterface();
        EXPECT_FALSE(link.IsOpen());
    }
}

} // namespace
