// The USB link over a double of the D2XX driver library (three converters, each talking to
// kelsim once opened), loaded through the library's dlopen path by QX_FTD2XX_LIB; the
// device-change watcher under umockdev's fake udev.
#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../drivers/DriverDouble.h"
#include "../session/SessionEvents.h"
#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "common/ErrorCodes.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "interfaces/FTDIUSB.h"
#include "interfaces/FtdiDevices.h"
#include "interfaces/FlatInterface.h"
#include "interfaces/InterfaceFactory.h"
#include "platform/Thread.h"
#include "support/ChildTest.h"
#include "support/WaitFor.h"

using kelsim_test::WaitFor;

namespace {

// Exercises the FTDI USB link (CFTDIUSB), its device listing and the device-change watcher against
// a driver library that lists three converters and records every driver call. Each test opens
// links by description, serial number or lookup, then checks the exact call sequence from
// driver->Calls(), the error code the link reports, and that no driver handle stays open. Reading
// Calls() also forgets what it returned, so a bare call marks the start of the part being checked.
// Presence and busy state are switched through functions the library exports, and watcher Dispatch
// calls or umockdev uevents stand for plug events.
const std::string kSerial0 = CUniqueSerNumber(int64_t{1234567}).DeviceSerial();
// Serial string of the second converter, made the same way as kSerial0; the flat connect tests
// open it by the number 42 as well as by this string.
const std::string kSerial1 = CUniqueSerNumber(int64_t{42}).DeviceSerial();

// Starts the driver library once for the whole suite with three listed converters, and after each
// test puts every converter back and checks that no handle was left open.
class FtdiLink : public driver_test::DriverDoubleSuite {
protected:
    static void SetUpTestSuite() {
        // One entry per converter, separated by ';', each as description|serial
        // string|vendor:product; the list order gives the indexes 0, 1 and 2 used by SetPresent
        // and SetBusy, and the third entry's other vendor ID is what the vendor filters later tell
        // apart.
        const std::string devices = "K-216 USB Controller|" + kSerial0 + "|0403:6001;K-101 Stage Controller|" + kSerial1 +
                                    "|0403:6010;Other Adapter|ab-0001|1a86:7523";
        setenv("QX_TEST_FTD2XX_DEVICES", devices.c_str(), 1);
        // The device list is put into the environment before this call, so it is already set when
        // the library is started.
        StartDouble("QX_FTD2XX_LIB", QX_TEST_FTD2XX_DOUBLE, "ftd2xxdouble", "QX_TEST_FTD2XX_PORT");
    }
    // Several tests unplug converters or mark them busy, so all three are made present and idle
    // again; the handle count then catches any link a test left open.
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            Control<void (*)(int, int)>("ftd2xxdouble_SetPresent")(i, 1);
            Control<void (*)(int, int)>("ftd2xxdouble_SetBusy")(i, 0);
        }
        EXPECT_EQ(OpenHandles(), 0) << "a handle stayed open";
    }
    template <typename F>
    static F Control(const char* name) {
        // Looks up an exported control function by name; a missing one is recorded as a non-fatal
        // failure naming it, and the null pointer is still returned.
        F f = driver->Function<F>(name);
        if (f == nullptr) ADD_FAILURE() << name;
        return f;
    }
    // Handles the driver library holds open; after each close or failed open the tests expect
    // zero.
    static int OpenHandles() { return Control<int (*)()>("ftd2xxdouble_OpenHandles")(); }

    // Closes the interface before deleting it, so a Link that leaves scope, even when an ASSERT
    // returns early, gives the driver handle back before TearDown counts handles.
    struct Closer {
        void operator()(CFTDIUSB* i) const {
            i->CloseInterface();
            delete i;
        }
    };
    using Link = std::unique_ptr<CFTDIUSB, Closer>;

    // Defaults give 8 data bits, stopBits 0, parity 0 and no handshake, which reach the driver as
    // FT_SetDataCharacteristics(8, 0, 0) and FT_SetFlowControl(0, 0, 0).
    static RS232Settings Settings(int baud, int dataBits = 8, int stopBits = 0, int parity = 0,
                                  const char* handshake = "NONE") {
        RS232Settings s;
        s.baudRate = baud;
        s.dataBits = dataBits;
        s.stopBits = stopBits;
        s.parity = parity;
        s.handshake = handshake;
        return s;
    }
    // On failure returns a marker holding the port error instead of an answer, so a failed
    // comparison shows which step failed and its code, e.g. "<send failed -4>" for a closed link.
    static std::string Ask(CInterface& link, const char* question) {
        char line[IF_MAX_NUMBER_OF_BYTES] = "";
        if (!link.SendString(question)) return "<send failed " + std::to_string(link.GetPortError()) + ">";
        return link.ReceiveString(line, true) ? line : "<failed " + std::to_string(link.GetPortError()) + ">";
    }
};

// Seven base-32 digits hold 35 bits: 0 gives all lowest digits, 31 changes only the last digit to
// the highest, and 32 = 1 * 32 + 0 carries into the second-lowest digit; 2^35 - 1 is the largest
// value and gives the highest digit seven times.
TEST(UniqueSerNumber, SevenBase32DigitsBothWays) {
    EXPECT_EQ(CUniqueSerNumber(int64_t{0}).Text(), "1111111");
    EXPECT_EQ(CUniqueSerNumber(int64_t{31}).Text(), "111111W");
    EXPECT_EQ(CUniqueSerNumber(int64_t{32}).Text(), "1111121");
    EXPECT_EQ(CUniqueSerNumber((int64_t{1} << 35) - 1).Text(), "WWWWWWW");
    CUniqueSerNumber back("111111W");
    ASSERT_TRUE(back.IsValid());
    EXPECT_EQ(back.Number(), 31);
    // Text made from a number reads back as the same number, at both ends of the range and in
    // between.
    for (int64_t n : {int64_t{0}, int64_t{1234567}, int64_t{1700000000}, (int64_t{1} << 35) - 1}) {
        CUniqueSerNumber text(CUniqueSerNumber(n).Text().c_str());
        EXPECT_TRUE(text.IsValid());
        EXPECT_EQ(text.Number(), n);
    }
    // Six or eight characters, characters the codec does not accept, and empty text are all
    // invalid.
    for (const char* bad : {"111111", "11111111", "111111X", "1111110", "111 111", "", "abcdefg"})
        EXPECT_FALSE(CUniqueSerNumber(bad).IsValid()) << bad;
    EXPECT_FALSE(CUniqueSerNumber(static_cast<const char*>(nullptr)).IsValid());
    // Decimal pads to ten digits, the form the device list shows after "SN"; DeviceSerial is the
    // converter's serial string that the link hands to the driver.
    EXPECT_EQ(CUniqueSerNumber(int64_t{42}).Decimal(), "0000000042");
    EXPECT_EQ(CUniqueSerNumber(int64_t{42}).DeviceSerial(), "111112B!");   // 42 = 1 * 32 + 10
}

// Statuses 1 to 18 map in order to -34 to -51 (code = -(status + 33)); every status above 18, up
// to the all-ones value, falls to -51, and 0 stays 0. For example status 7 gives -40, the code a
// refused baud rate reports further down.
TEST_F(FtdiLink, EveryDriverStatusHasItsCodeAndAFailedOpenLeavesNoHandle) {
    struct Row {
        unsigned long status;
        int code;
        const char* text;
    };
    const Row rows[] = {
        {1, -34, "FTDIUSB: invalid handle"},
        {2, -35, "FTDIUSB: device not found"},
        {3, -36, "FTDIUSB: device not opened"},
        {4, -37, "FTDIUSB: IO error"},
        {5, -38, "FTDIUSB: insufficient resources"},
        {6, -39, "FTDIUSB: invalid parameter"},
        {7, -40, "FTDIUSB: invalid baud rate"},
        {8, -41, "FTDIUSB: device not opened for erase"},
        {9, -42, "FTDIUSB: device not opened for write"},
        {10, -43, "FTDIUSB: failed to write device"},
        {11, -44, "FTDIUSB: EEPROM read failed"},
        {12, -45, "FTDIUSB: EEPROM write failed"},
        {13, -46, "FTDIUSB: EEPROM erase failed"},
        {14, -47, "FTDIUSB: EEPROM not present"},
        {15, -48, "FTDIUSB: EEPROM not programmed"},
        {16, -49, "FTDIUSB: invalid arguments"},
        {17, -50, "FTDIUSB: not supported"},
        {18, -51, "FTDIUSB: other error"},
        {255, -51, "FTDIUSB: other error"},
        {1000, -51, "FTDIUSB: other error"},
    };
    EXPECT_EQ(FtdiDevices::TranslateStatus(0), 0);
    EXPECT_EQ(FtdiDevices::TranslateStatus(0xFFFFFFFFul), -51);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(FtdiDevices::TranslateStatus(r.status), r.code);
        EXPECT_EQ(qx::ErrorText(r.code), r.text);
        // The same status from the driver's open fails the link with that code.
        driver->FailNext("FT_OpenEx", static_cast<int>(r.status));
        // The constructor opens at once; the outcome is read through GetPortError, IsOpen and
        // IsConnected.
        CFTDIUSB link("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr);
        EXPECT_EQ(link.GetPortError(), r.code);
        EXPECT_FALSE(link.IsOpen());
        EXPECT_FALSE(link.IsConnected());
        EXPECT_EQ(OpenHandles(), 0);
    }
}

TEST_F(FtdiLink, OpenByDescriptionConfiguresTheConverterAndAnswersArrive) {
    RS232Settings s = Settings(115200);
    Link link(new CFTDIUSB("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &s));
    ASSERT_EQ(link->GetPortError(), 0);
    ASSERT_TRUE(link->IsConnected());
    // Opened, configured, the smallest latency the converter takes (it refuses 1), notified
    // of received characters and modem status, cleared, 300 ms driver time-outs.
    EXPECT_EQ(driver->Calls(),
              "FT_OpenEx(\"K-216 USB Controller\", 2)\n"
              "FT_SetBaudRate(115200)\n"
              "FT_SetDataCharacteristics(8, 0, 0)\n"
              "FT_SetFlowControl(0, 0, 0)\n"
              "FT_SetLatencyTimer(1)\n"
              "FT_SetLatencyTimer(2)\n"
              "FT_SetEventNotification(3)\n"
              "FT_Purge(1)\n"
              "FT_ResetDevice()\n"
              "FT_SetTimeouts(300, 300)\n");
    EXPECT_EQ(link->GetInterfaceType(), IF_TYPE_FTDIUSB);
    char description[128] = "";
    EXPECT_EQ(link->GetDescription(description, sizeof description), 0);
    EXPECT_STREQ(description, "USB - K-216 USB Controller");
    // "USB - K-216 USB Controller" is 26 characters plus the NUL, so a 10-byte buffer gives -5,
    // the same code Enumerate gives for a buffer too small.
    EXPECT_EQ(link->GetDescription(description, 10), -5);
    int status = 0;
    // This link type answers SerialPoll with -11.
    EXPECT_EQ(link->SerialPoll(&status), -11);

    EXPECT_EQ(Ask(*link, "*IDN?").rfind("QX Simulation,", 0), 0u);
    // A multi-line answer comes through whole, line by line.
    ASSERT_TRUE(link->SendString("POS? 1 2"));
    char line[IF_MAX_NUMBER_OF_BYTES] = "";
    // readLine gives -8 while more lines of the answer follow and 0 for the last one, so a caller
    // reads until it gets 0.
    EXPECT_EQ(link->readLine(line, sizeof line), -8);
    EXPECT_EQ(std::string(line).rfind("1=", 0), 0u) << line;
    EXPECT_EQ(link->readLine(line, sizeof line), 0);
    EXPECT_EQ(std::string(line).rfind("2=", 0), 0u) << line;
    // SendString appends the line feed before the text reaches FT_Write.
    EXPECT_NE(driver->Calls().find("FT_Write(\"POS? 1 2\n\")"), std::string::npos);

    // Clearing purges what was received (never a written command) and resets the converter.
    EXPECT_TRUE(link->ClearBuffers(nullptr));
    EXPECT_EQ(driver->Calls(), "FT_Purge(1)\nFT_ResetDevice()\n");
    ExpectLongLineDropped(*link);

    link->CloseInterface();
    EXPECT_FALSE(link->IsOpen());
    // After the close, a description or a send fails with -4, and the send leaves -4 as the port
    // error.
    EXPECT_EQ(link->GetDescription(description, sizeof description), -4);
    EXPECT_FALSE(link->SendString("ERR?"));
    EXPECT_EQ(link->GetPortError(), -4);
    EXPECT_EQ(OpenHandles(), 0);
}

// Table of settings to driver calls: data, stop and parity values are passed on as long as they
// are in range (here 7, 1, 2 and 5, 2, 4), while 9 data bits, 7 stop bits and parity 9 become 8, 2
// and 0. Handshake XONXOFF gives flag 1024 with characters 17 and 19, RTSCTS gives 256, DTRDSR
// gives 512, and any other text gives no flow control.
TEST_F(FtdiLink, SettingsBecomeTheDriversDataCharacteristicsAndFlowControl) {
    const struct {
        RS232Settings settings;
        const char* expected;
    } cases[] = {
        {Settings(9600, 7, 1, 2, "XONXOFF"),
         "FT_SetBaudRate(9600)\nFT_SetDataCharacteristics(7, 1, 2)\nFT_SetFlowControl(1024, 17, 19)\n"},
        {Settings(38400, 5, 2, 4, "RTSCTS"),
         "FT_SetBaudRate(38400)\nFT_SetDataCharacteristics(5, 2, 4)\nFT_SetFlowControl(256, 0, 0)\n"},
        {Settings(57600, 9, 7, 9, "DTRDSR"),
         "FT_SetBaudRate(57600)\nFT_SetDataCharacteristics(8, 2, 0)\nFT_SetFlowControl(512, 0, 0)\n"},
        {Settings(230400, 6, 0, 0, "whatever"),
         "FT_SetBaudRate(230400)\nFT_SetDataCharacteristics(6, 0, 0)\nFT_SetFlowControl(0, 0, 0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Link link(new CFTDIUSB("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &c.settings));
        ASSERT_EQ(link->GetPortError(), 0);
        EXPECT_NE(driver->Calls().find(c.expected), std::string::npos);
    }
    // A rate the converter refuses fails the open with its code, and the handle is closed.
    RS232Settings bad = Settings(5000000);
    CFTDIUSB refused("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &bad);
    EXPECT_EQ(refused.GetPortError(), -40);
    EXPECT_FALSE(refused.IsOpen());
    EXPECT_NE(driver->Calls().find("FT_Close()"), std::string::npos);
    EXPECT_EQ(OpenHandles(), 0);
    // A failure at a later step, flow control with status 4 (-37), also closes the handle.
    driver->FailNext("FT_SetFlowControl", 4);
    RS232Settings ok = Settings(9600);
    CFTDIUSB flowRefused("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &ok);
    EXPECT_EQ(flowRefused.GetPortError(), -37);
    EXPECT_EQ(OpenHandles(), 0);
}

TEST_F(FtdiLink, OpenBySerialNumberUsesTheConvertersSerialString) {
    RS232Settings s = Settings(115200);
    Link link(new CFTDIUSB("1234567", CFTDIUSB::OPEN_BY_SERIAL_NUMBER, &s));
    ASSERT_EQ(link->GetPortError(), 0);
    // Position 0: the open by serial string is the first driver call, so no device listing comes
    // before it; "1234567" is turned into kSerial0.
    EXPECT_EQ(driver->Calls().find("FT_OpenEx(\"" + kSerial0 + "\", 1)"), 0u);
    EXPECT_NE(Ask(*link, "ERR?"), "");
    // Through the factory, entered in the collection; a serial number nobody has: -35.
    int error = 0;
    // The factory opens the link and enters it in the interface collection, which gives it an ID
    // of 0 or more.
    std::shared_ptr<CInterface> viaFactory = CInterfaceFactory::OpenNewFTDIUSB("42", CFTDIUSB::OPEN_BY_SERIAL_NUMBER, &s, &error);
    ASSERT_NE(viaFactory, nullptr) << error;
    EXPECT_GE(viaFactory->GetID(), 0);
    EXPECT_EQ(Ask(*viaFactory, "ERR?"), "0\n");
    viaFactory->CloseInterface();
    viaFactory.reset();
    // Neither a number no device has nor text that is not a valid serial number reaches a device;
    // both report -35.
    EXPECT_EQ(CInterfaceFactory::OpenNewFTDIUSB("999", CFTDIUSB::OPEN_BY_SERIAL_NUMBER, &s, &error), nullptr);
    EXPECT_EQ(error, -35);
    EXPECT_EQ(CInterfaceFactory::OpenNewFTDIUSB("12x", CFTDIUSB::OPEN_BY_SERIAL_NUMBER, &s, &error), nullptr);
    EXPECT_EQ(error, -35);
}

TEST_F(FtdiLink, LookupOpensTheDeviceByItsIndexAndAnUnknownDescriptionGivesMinus4) {
    RS232Settings s = Settings(57600);
    // Without an open mode the description is looked up in the device list and the device opened
    // by its index: "K-101 Stage Controller" is entry 1, hence FT_Open(1).
    Link link(new CFTDIUSB("K-101 Stage Controller", &s));
    ASSERT_EQ(link->GetPortError(), 0);
    EXPECT_EQ(driver->Calls().find("FT_Open(1)\nFT_SetBaudRate(57600)\n"), 0u);
    EXPECT_EQ(Ask(*link, "ERR?"), "0\n");

    CFTDIUSB unknown("K-999 Nobody", &s);
    // A failed lookup gives -4 without any open being tried.
    EXPECT_EQ(unknown.GetPortError(), -4);
    EXPECT_FALSE(unknown.IsOpen());
    // All three converters are unplugged; TearDown plugs them in again.
    for (int i = 0; i < 3; ++i) Control<void (*)(int, int)>("ftd2xxdouble_SetPresent")(i, 0);
    CFTDIUSB none("K-101 Stage Controller", &s);
    EXPECT_EQ(none.GetPortError(), -4);
    // By description without lookup, a description nobody has: the driver's "not found".
    CFTDIUSB direct("K-999 Nobody", CFTDIUSB::OPEN_BY_DESCRIPTION, &s);
    EXPECT_EQ(direct.GetPortError(), -35);
}

TEST_F(FtdiLink, FlatConnectFunctionsOpenTheConverterTheyNameAndGiveItsId) {
    const std::string ofSerial0 = "FT_OpenEx(\"" + kSerial0 + "\", 1)\n";
    const std::string ofSerial1 = "FT_OpenEx(\"" + kSerial1 + "\", 1)\n";
    // Each case gives a flat connect call, the FT_OpenEx line it must cause, and the error
    // expected when it fails.
    const struct {
        const char* what;
        std::function<int(int*)> connect;
        std::string opened;   // how the driver was asked; empty: the open fails
        int error;
    } cases[] = {
        {"by serial number", [](int* e) { return IFconnectRS_FTDIUSBbySerNumber("1234567", 115200, e); }, ofSerial0, 0},
        {"by description",
         [](int* e) { return IFconnectRS_FTDIUSBbyDescription("K-101 Stage Controller", 57600, e); },
         "FT_OpenEx(\"K-101 Stage Controller\", 2)\n", 0},
        {"by both", [](int* e) { return IFconnectRS_FTDIUSBbyDescriptionSN("K-101 Stage Controller", "42", 9600, e); },
         ofSerial1, 0},
        {"by both, the serial number as listed",
         [](int* e) { return IFconnectRS_FTDIUSBbyDescriptionSN("K-216 USB Controller", "0001234567", 9600, e); },
         ofSerial0, 0},
        {"by both, the converter's serial string",
         [](int* e) { return IFconnectRS_FTDIUSBbyDescriptionSN("K-101 Stage Controller", kSerial1.c_str(), 9600, e); },
         ofSerial1, 0},
        {"by both, serial number left out",
         [](int* e) { return IFconnectRS_FTDIUSBbyDescriptionSN("K-216 USB Controller", nullptr, 9600, e); },
         "FT_OpenEx(\"K-216 USB Controller\", 2)\n", 0},
        {"unknown serial number", [](int* e) { return IFconnectRS_FTDIUSBbySerNumber("999", 115200, e); }, "", -35},
        {"no serial number", [](int* e) { return IFconnectRS_FTDIUSBbySerNumber(nullptr, 115200, e); }, "", -35},
        {"unknown description", [](int* e) { return IFconnectRS_FTDIUSBbyDescription("K-999 Nobody", 115200, e); }, "", -35},
        // Each exists, but not together: neither of the two devices is taken.
        {"description and serial number of different devices",
         [](int* e) { return IFconnectRS_FTDIUSBbyDescriptionSN("K-216 USB Controller", "42", 9600, e); }, "", -4},
        {"both of nobody", [](int* e) { return IFconnectRS_FTDIUSBbyDescriptionSN("K-999 Nobody", "7", 9600, e); }, "", -4},
    };
    // Each serial number form the flat functions accept (the bare number, the ten-digit decimal as
    // listed, the converter's own serial string) ends in the same open by serial string; with a
    // description and a serial number of one device the serial wins, and with the serial left out
    // the description is used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the call record so this case sees only its own calls.
        driver->Calls();
        // A value no call produces, so an error output that was never written shows up.
        int error = 12345;
        const int id = c.connect(&error);
        const std::string calls = driver->Calls();
        if (c.opened.empty()) {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(error, c.error);
            // A failed connect never gets as far as configuring the converter.
            EXPECT_EQ(calls.find("FT_SetBaudRate"), std::string::npos) << calls;
            EXPECT_EQ(OpenHandles(), 0);
            continue;
        }
        ASSERT_GE(id, 0) << error;
        EXPECT_EQ(error, 0);
        EXPECT_NE(calls.find(c.opened + "FT_SetBaudRate("), std::string::npos) << calls;
        // No handshake: XON/XOFF would eat those bytes out of binary data.
        EXPECT_NE(calls.find("FT_SetDataCharacteristics(8, 0, 0)\nFT_SetFlowControl(0, 0, 0)\n"), std::string::npos) << calls;
        // The ID reaches the device and is the collection's until its Delete.
        char answer[64] = "";
        EXPECT_EQ(readDevice(id, "ERR?", answer, sizeof answer), 0);
        EXPECT_STREQ(answer, "0\n");
        EXPECT_EQ(IFgetDescription(id, answer, sizeof answer), 0);
        EXPECT_EQ(std::string(answer).rfind("USB - ", 0), 0u) << answer;
        // Deleting the ID from the collection closes the link: the ID then gives
        // NOT_CONNECTED_ERROR and no handle stays open.
        CInterfaceCollection::Instance().Delete(id);
        EXPECT_EQ(readDevice(id, "ERR?", answer, sizeof answer), qx::NOT_CONNECTED_ERROR);
        EXPECT_EQ(OpenHandles(), 0);
    }
    // Without an error pointer the failure is the ID alone.
    EXPECT_EQ(IFconnectRS_FTDIUSBbyDescriptionSN("K-216 USB Controller", "42", 9600), -1);
    // A driver that cannot list its devices: its code.
    driver->FailNext("FT_ListDevices", 4);
    int error = 0;
    EXPECT_EQ(IFconnectRS_FTDIUSBbyDescriptionSN("K-101 Stage Controller", "42", 9600, &error), -1);
    EXPECT_EQ(error, -37);
}

// The record taken from an open link holds type, description, baud rate and settings, so OpenNew
// opens the same converter with the same configuration, RTSCTS included as flag 256, and the same
// long wait.
TEST_F(FtdiLink, ParameterRecordOpensTheSameDeviceAgain) {
    RS232Settings s = Settings(19200, 8, 0, 0, "RTSCTS");
    InterfaceParameterRecord record;
    {
        // The first link is closed at the end of this block, before the record is used to open
        // again.
        Link link(new CFTDIUSB("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &s));
        ASSERT_EQ(link->GetPortError(), 0);
        link->SetLongWait(1234);
        ASSERT_TRUE(link->GetConnectParameters(record));
    }
    EXPECT_STREQ(record.typeName, "FTDIUSB");
    EXPECT_STREQ(record.usbDescription, "K-216 USB Controller");
    EXPECT_EQ(record.usbBaudRate, 19200);
    driver->Calls();
    int error = 0;
    std::shared_ptr<CInterface> again = CInterfaceFactory::OpenNew(record, &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(again->GetLongWait(), 1234);
    EXPECT_NE(driver->Calls().find("FT_OpenEx(\"K-216 USB Controller\", 2)\nFT_SetBaudRate(19200)\n"
                                   "FT_SetDataCharacteristics(8, 0, 0)\nFT_SetFlowControl(256, 0, 0)\n"),
              std::string::npos);
    again->CloseInterface();
    again.reset();
}

// The reader sleeps on the driver's notification while it waits, and nothing looks at the
// driver while nobody reads.
TEST_F(FtdiLink, TheReaderSleepsUntilTheDriverSignals) {
    // Counts how often the converter's receive queue was looked at.
    auto looks = Control<int (*)()>("ftd2xxdouble_QueueLooks");
    Link link(new CFTDIUSB("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr));
    ASSERT_EQ(link->GetPortError(), 0);
    // Answers come at once, many times over.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Ask(*link, "ERR?"), "0\n") << i;
    // Idle for a second or more: a reader that polled the queue would look thousands of times
    // a second; an idle link has no reader at all (a thread of its own looked twice per 100 ms
    // slice). The bound follows the time that really passed (a loaded machine oversleeps).
    const int before = looks();
    // The bound is scaled to the idle time that actually passed: 60 looks per second, so 1000 ms
    // allows fewer than 60 and 1500 ms fewer than 90; std::max keeps it from going below 60 when
    // the measured time is short.
    const long long start = qx::platform::TickMs();
    qx::platform::SleepMs(1000);
    const long long idleMs = qx::platform::TickMs() - start;
    EXPECT_LT(looks() - before, 60 * std::max<long long>(idleMs, 1000) / 1000) << "in " << idleMs << " ms";
    EXPECT_EQ(Ask(*link, "ERR?"), "0\n");
}

// Time-out 0 is no time limit: the hand-over to the communication thread and the wait for
// an answer that comes late both wait for as long as it takes.
TEST_F(FtdiLink, TimeoutZeroWaitsWithoutLimit) {
    Link link(new CFTDIUSB("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr));
    ASSERT_EQ(link->GetPortError(), 0);
    // A long wait of 0 means no time limit.
    link->SetLongWait(0);
    // The simulator delays its answers, so this Ask only succeeds if nothing gives up on a time
    // limit; the next command turns the fault off again.
    sim->Control("FAULT * DELAY 300");
    EXPECT_EQ(Ask(*link, "*IDN?").rfind("QX Simulation,", 0), 0u);
    sim->Control("FAULT * NONE");
    EXPECT_EQ(Ask(*link, "ERR?"), "0\n");
}

TEST_F(FtdiLink, WriteFailuresReachTheSenderAndTheLinkGoesOn) {
    Link link(new CFTDIUSB("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr));
    ASSERT_EQ(link->GetPortError(), 0);
    // Status 4 gives -37, and SendString reports the failure itself.
    driver->FailNext("FT_Write", 4);
    EXPECT_FALSE(link->SendString("ERR?"));
    EXPECT_EQ(link->GetPortError(), -37);
    // The next write takes only part of the text, which SendString reports as -2.
    driver->FailNext("FT_Write:short", 0);
    EXPECT_FALSE(link->SendString("*IDN?"));   // "*ID" went out
    EXPECT_EQ(link->GetPortError(), -2);
    // The empty send adds the line feed, so the controller receives the part already sent as one
    // unknown command: the first ERR? answers 2 and the second 0.
    ASSERT_TRUE(link->SendString(""));         // ends the fragment: an unknown command
    EXPECT_EQ(Ask(*link, "ERR?"), "2\n");
    EXPECT_EQ(Ask(*link, "ERR?"), "0\n");
}

// Enumerate returns the count and writes one line per converter as description, "SN" and serial
// number; the filter text keeps only matching descriptions, and null with size 0 asks for the
// count alone.
TEST_F(FtdiLink, EnumerationListsFiltersAndReportsOverflow) {
    char list[512] = "";
    const std::string all = "K-216 USB Controller SN 0001234567\nK-101 Stage Controller SN 0000000042\n"
                            "Other Adapter SN ab-0001\n";
    EXPECT_EQ(FtdiDevices::Enumerate(list, sizeof list, nullptr), 3);
    EXPECT_EQ(list, all);
    EXPECT_EQ(FtdiDevices::Enumerate(nullptr, 0, nullptr), 3);   // the count alone
    EXPECT_EQ(FtdiDevices::Enumerate(list, sizeof list, "K-1"), 1);
    EXPECT_STREQ(list, "K-101 Stage Controller SN 0000000042\n");
    EXPECT_EQ(FtdiDevices::Enumerate(list, sizeof list, "nothing like it"), 0);
    EXPECT_STREQ(list, "");
    // Vendor and product IDs (read from the opened device).
    EXPECT_EQ(FtdiDevices::EnumerateByIds(list, sizeof list, nullptr, 0x0403, 0x6010), 1);
    EXPECT_STREQ(list, "K-101 Stage Controller SN 0000000042\n");
    const int vids[] = {0x1A86, 0x0403};
    std::vector<FTDIDeviceInfo> entries;
    // With both vendor IDs all three converters are listed; serialNumber holds the ten-digit
    // decimal for the converters whose serial string is decoded, and the raw text for the other.
    // Passing only the first vendor ID keeps just the adapter with 1A86.
    EXPECT_EQ(FtdiDevices::List(list, sizeof list, &entries, nullptr, vids, 2, -1), 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].serialString, kSerial0);
    EXPECT_EQ(entries[0].serialNumber, "0001234567");
    EXPECT_EQ(entries[2].serialNumber, "ab-0001");
    EXPECT_EQ(FtdiDevices::List(list, sizeof list, nullptr, nullptr, vids, 1, -1), 1);
    EXPECT_STREQ(list, "Other Adapter SN ab-0001\n");

    // The buffer must hold the text and its NUL: one byte less is -5.
    std::vector<char> exact(all.size() + 1);
    EXPECT_EQ(FtdiDevices::Enumerate(exact.data(), static_cast<int>(exact.size()), nullptr), 3);
    EXPECT_EQ(FtdiDevices::Enumerate(exact.data(), static_cast<int>(all.size()), nullptr), -5);
    EXPECT_EQ(FtdiDevices::Enumerate(list, 0, nullptr), -5);

    // A converter another process holds is listed with empty fields, not dropped.
    Control<void (*)(int, int)>("ftd2xxdouble_SetBusy")(1, 1);
    EXPECT_EQ(FtdiDevices::Enumerate(list, sizeof list, nullptr), 3);
    EXPECT_STREQ(list, "K-216 USB Controller SN 0001234567\n SN \nOther Adapter SN ab-0001\n");
    // A driver that cannot count gives its code.
    driver->FailNext("FT_ListDevices", 4);
    EXPECT_EQ(FtdiDevices::Enumerate(list, sizeof list, nullptr), -37);
    // The library loaded, so CheckDriverLibrary gives 0 and the FTDI USB type is reported as
    // available.
    EXPECT_EQ(FtdiDevices::CheckDriverLibrary(), 0);
    EXPECT_TRUE(IsInterfaceTypeAvailable(IF_TYPE_FTDIUSB));
}

// Counts what the watcher raises.
struct EventLog : CObserver {
    std::mutex mutex;
    std::vector<std::pair<bool, int>> events;   // (removal observable, event)
    void Update(CObservable* o, int, int event) override {
        std::lock_guard<std::mutex> lk(mutex);
        events.emplace_back(o == &CDeviceChangeWatcher::Instance().RemovalEvents(), event);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lk(mutex);
        return events.size();
    }
};

// A device-change event closes only the link whose converter is no longer listed; the other link
// keeps working, and its handle is the one still counted.
TEST_F(FtdiLink, AnInterfaceWhoseDeviceHasGoneClosesOnADeviceChange) {
    Link stays(new CFTDIUSB("K-216 USB Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr));
    Link goes(new CFTDIUSB("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr));
    ASSERT_EQ(goes->GetPortError(), 0);
    struct Closed : CObserver {
        int count = 0;
        // Counts only event 1, which the closing link raises once.
        void Update(CObservable*, int, int event) override { count += event == 1; }
    } closed;
    closed.Observe(goes.get(), 0);
    // A dispatch while every converter is still present closes nothing.
    CDeviceChangeWatcher::Instance().Dispatch("add");   // nothing gone: both stay
    EXPECT_TRUE(goes->IsOpen());
    Control<void (*)(int, int)>("ftd2xxdouble_SetPresent")(1, 0);
    CDeviceChangeWatcher::Instance().Dispatch("remove");
    EXPECT_FALSE(goes->IsOpen());
    EXPECT_EQ(closed.count, 1);
    EXPECT_TRUE(stays->IsOpen());
    EXPECT_EQ(Ask(*stays, "ERR?"), "0\n");
    EXPECT_EQ(OpenHandles(), 1);
}

// With reconnect on, a converter that is unplugged is looked for by its serial number, wherever
// it comes back (here the list shifts: the device before it has gone too); its arrival starts
// the attempt at once, and the session above is asked before callers may use the link.
TEST_F(FtdiLink, ARepluggedConverterIsFoundAgainByItsSerialNumber) {
    // Counts the callbacks of a reconnecting link; in this test OnLinkBack returns 0 and
    // OnLinkInService follows it.
    struct Session : ReconnectObserver {
        std::atomic<int> lost{0}, back{0}, inService{0};
        void OnLinkLost(int) override { ++lost; }
        int OnLinkBack() override { return ++back, 0; }
        void OnLinkInService() override { ++inService; }
        void OnLinkRefused(int) override {}
        void OnReconnectEnded() override {}
    };
    RS232Settings s = Settings(115200);
    Link link(new CFTDIUSB("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &s));
    ASSERT_EQ(link->GetPortError(), 0);
    auto session = std::make_shared<Session>();
    link->AddReconnectObserver(session);
    link->EnableReconnect(true);
    driver->Calls();   // forget the open
    auto setPresent = Control<void (*)(int, int)>("ftd2xxdouble_SetPresent");
    // Converter 0 goes too, so when converter 1 comes back it is first in the list and no longer
    // at its old index; only a search by serial string finds it.
    setPresent(0, 0);
    setPresent(1, 0);
    CDeviceChangeWatcher::Instance().Dispatch("remove");
    EXPECT_TRUE(link->IsReconnecting());
    EXPECT_EQ(session->lost.load(), 1);
    // While the link reconnects, sends are refused with NOT_CONNECTED_ERROR.
    EXPECT_EQ(link->SendStringCode("ERR?"), qx::NOT_CONNECTED_ERROR);
    setPresent(1, 1);   // back, now the first in the list
    CDeviceChangeWatcher::Instance().Dispatch("add");
    ASSERT_TRUE(WaitFor([&] { return session->inService.load() == 1; }, 10000));
    EXPECT_EQ(session->back.load(), 1);
    EXPECT_NE(driver->Calls().find("FT_OpenEx(\"" + kSerial1 + "\", 1)\n"), std::string::npos);
    EXPECT_EQ(Ask(*link, "ERR?"), "0\n");
    // Only the reconnected handle is open; the one from before the unplug was given back.
    EXPECT_EQ(OpenHandles(), 1);
}

// The same through the session: the events in order, every attempt asks for the converter's
// own serial string (no other converter is ever opened), and a close while the reconnect looks
// for the converter returns at once and leaves no handle.
TEST_F(FtdiLink, TheSessionSeesTheConverterGoAndComeBackAndACloseEndsTheSearch) {
    RS232Settings s = Settings(115200);
    // The collection takes the link and gives the session its ID; the test then drops its own
    // reference.
    auto link = std::make_shared<CFTDIUSB>("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, &s);
    ASSERT_EQ(link->GetPortError(), 0);
    const int id = CQxGKel2Collection::Instance().ConnectOnInterface(link);
    ASSERT_GE(id, 0);
    link.reset();
    QX_SetTimeout(id, 2000);
    session_test::EventLog log;
    ASSERT_TRUE(QX_SetConnectionCallback(id, &session_test::EventLog::Callback, &log));
    ASSERT_FALSE(QX_EnableReconnect(id, TRUE));
    // A velocity set before the unplug and read back after the reconnect shows the same
    // controller, with its state, is in use.
    const double vel = 3;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    auto setPresent = Control<void (*)(int, int)>("ftd2xxdouble_SetPresent");
    std::string calls;
    // Calls() forgets what it returns, so the record is gathered over all polls, and each
    // FT_OpenEx line in it is collected.
    auto opens = [&] {
        calls += driver->Calls();
        std::vector<std::string> named;
        for (size_t at = calls.find("FT_OpenEx("); at != std::string::npos; at = calls.find("FT_OpenEx(", at + 1))
            named.push_back(calls.substr(at, calls.find('\n', at) - at));
        return named;
    };
    driver->Calls();   // forget the open

    setPresent(1, 0);
    CDeviceChangeWatcher::Instance().Dispatch("remove");
    ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_RECONNECTING; }, 10000));
    // At least two open attempts are made while the converter is away.
    ASSERT_TRUE(WaitFor([&] { return opens().size() >= 2; }, 20000));   // attempts while it is away
    setPresent(1, 1);
    CDeviceChangeWatcher::Instance().Dispatch("add");
    ASSERT_TRUE(WaitFor([&] { return log.Kinds().size() >= 2; }, 20000));
    EXPECT_EQ(log.Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    // Every attempt, those that failed included, asked for the converter's own serial string.
    for (const std::string& open : opens()) EXPECT_EQ(open, "FT_OpenEx(\"" + kSerial1 + "\", 1)");
    double v = 0;
    ASSERT_TRUE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(v, 3);   // the same controller, its state kept

    setPresent(1, 0);
    CDeviceChangeWatcher::Instance().Dispatch("remove");
    ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_RECONNECTING; }, 10000));
    // The close runs on another thread so that a close that blocks during the search fails after
    // 20 s instead of hanging the test; afterward the session state is 0 and no handle is open.
    auto closed = std::async(std::launch::async, [&] { QX_CloseConnection(id); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close waited";
    EXPECT_EQ(QX_GetSessionState(id), 0);
    EXPECT_EQ(OpenHandles(), 0);
}

// Runs in a child under umockdev's fake udev (see the test below): the uevents of the testbed
// reach the watcher's udev monitor.
TEST_F(FtdiLink, UdevRemovalClosesTheLinkInFakeTree) {
    // Runs only in the child process the next test starts with QX_TEST_UMOCKDEV_CHILD set.
    if (!std::getenv("QX_TEST_UMOCKDEV_CHILD")) GTEST_SKIP() << "runs as the child of the test below";
    ASSERT_TRUE(umockdev_in_mock_environment());
    UMockdevTestbed* testbed = umockdev_testbed_new();
    // A fake USB device with the second converter's vendor and product IDs, so its uevents concern
    // the converter the link opens.
    gchar* usb = umockdev_testbed_add_device(testbed, "usb", "1-1", nullptr, "idVendor", "0403", "idProduct", "6010",
                                             nullptr, "ID_VENDOR_ID", "0403", "ID_MODEL_ID", "6010", "DEVTYPE",
                                             "usb_device", nullptr);
    ASSERT_NE(usb, nullptr);
    EventLog log;
    // Observing both watcher events starts the udev monitor; the test waits for IsMonitoring
    // before sending uevents.
    log.Observe(&CDeviceChangeWatcher::Instance().RemovalEvents(), 0);
    log.Observe(&CDeviceChangeWatcher::Instance().OtherEvents(), 0);
    Link link(new CFTDIUSB("K-101 Stage Controller", CFTDIUSB::OPEN_BY_DESCRIPTION, nullptr));
    ASSERT_EQ(link->GetPortError(), 0);
    ASSERT_TRUE(WaitFor([] { return CDeviceChangeWatcher::Instance().IsMonitoring(); }, 10000));

    // A "change" with the converter still listed raises one event and leaves the link open.
    umockdev_testbed_uevent(testbed, usb, "change");   // the device is still there
    ASSERT_TRUE(WaitFor([&] { return log.Count() >= 1; }, 10000));
    EXPECT_TRUE(link->IsOpen());

    Control<void (*)(int, int)>("ftd2xxdouble_SetPresent")(1, 0);
    // The converter is unlisted before its "remove" uevent, so the watcher finds it gone and
    // closes the link.
    umockdev_testbed_uevent(testbed, usb, "remove");
    EXPECT_TRUE(WaitFor([&] { return !link->IsOpen(); }, 10000));
    ASSERT_TRUE(WaitFor([&] { return log.Count() >= 3; }, 10000));
    {
        std::lock_guard<std::mutex> lk(log.mutex);
        // The change gives DEVNODES_CHANGED; the removal gives DEVICE_REMOVE_COMPLETE on the
        // removal observable and then DEVNODES_CHANGED again.
        const std::vector<std::pair<bool, int>> expected = {
            {false, CDeviceChangeWatcher::DEVNODES_CHANGED},
            {true, CDeviceChangeWatcher::DEVICE_REMOVE_COMPLETE},
            {false, CDeviceChangeWatcher::DEVNODES_CHANGED}};
        EXPECT_EQ(log.events, expected);
    }
    // Nobody observes any more: the monitor ends.
    log.StopObserving(&CDeviceChangeWatcher::Instance().RemovalEvents());
    log.StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    EXPECT_TRUE(WaitFor([] { return !CDeviceChangeWatcher::Instance().IsMonitoring(); }, 10000));
    g_free(usb);
    g_object_unref(testbed);
}

TEST_F(FtdiLink, UdevRemovalClosesTheLink) {
    if (std::getenv("QX_TEST_UMOCKDEV_CHILD")) GTEST_SKIP() << "the parent's part";
    // Runs the test above in a child process under umockdev, which provides the fake udev that
    // child checks for.
    qx::test::RunTestInChild("FtdiLink.UdevRemovalClosesTheLinkInFakeTree", qx::test::Udev::Umockdev);
}

} // namespace
