// The interface parameter record: versions and what each one carries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ErrorCodes.h"
#include "interfaces/InterfaceFactory.h"

// RecordVersion reads the number after "VER". Text without it counts as version 1, and "VER3"
// gives 3 without zero padding.
TEST(ParameterRecord, DefaultsAndVersionText) {
    InterfaceParameterRecord r;
    EXPECT_STREQ(r.version, "VER006");
    EXPECT_EQ(CInterfaceFactory::RecordVersion(r), 6);
    EXPECT_EQ(r.tcpPort, 50000);
    EXPECT_EQ(r.timeoutMs, 10000);
    EXPECT_EQ(r.pci[2], 0x31000000);
    std::strcpy(r.version, "X");
    EXPECT_EQ(CInterfaceFactory::RecordVersion(r), 1);
    std::strcpy(r.version, "VER3");
    EXPECT_EQ(CInterfaceFactory::RecordVersion(r), 3);
}

// Each field set here differs from its default, so reading the record shows which field groups the
// version carries.
TEST(ParameterRecord, EachVersionCarriesItsGroupsAndLaterOnesKeepDefaults) {
    InterfaceParameterRecord source;
    std::strcpy(source.tcpHost, "10.0.0.7");
    source.tcpPort = 1234;
    source.dcLinkInterfaceId = 5;
    source.pci[0] = 99;
    source.rsBaudRate = 9600;
    struct Case { const char* version; bool tcp; bool chain; bool pci; };
    // Each later version adds one group: version 3 TCP/IP, 4 the chain, 6 PCI. rsBaudRate is
    // carried by all versions. Groups a version lacks keep their defaults of 50000, -1 and 1.
    const Case cases[] = {{"VER001", false, false, false}, {"VER003", true, false, false},
                          {"VER004", true, true, false},   {"VER006", true, true, true}};
    std::vector<unsigned char> bytes(sizeof source);
    for (const Case& c : cases) {
        std::strcpy(source.version, c.version);
        std::memcpy(bytes.data(), &source, sizeof source);
        InterfaceParameterRecord r;
        ASSERT_TRUE(CInterfaceFactory::ReadRecord(bytes.data(), bytes.size(), r)) << c.version;
        EXPECT_EQ(r.rsBaudRate, 9600);
        EXPECT_EQ(r.tcpPort, c.tcp ? 1234 : 50000) << c.version;
        EXPECT_EQ(r.dcLinkInterfaceId, c.chain ? 5 : -1) << c.version;
        EXPECT_EQ(r.pci[0], c.pci ? 99 : 1) << c.version;
    }
    InterfaceParameterRecord r;
    // After the loop the bytes hold a version 6 record, so 100 bytes is too short to read.
    EXPECT_FALSE(CInterfaceFactory::ReadRecord(bytes.data(), 100, r));   // version 6 needs all of it
    EXPECT_FALSE(CInterfaceFactory::ReadRecord(nullptr, 0, r));
}

// An unknown type name gives COM_NOT_IMPLEMENTED. A known type whose record version lacks that
// type's group gives COM_ERROR.
TEST(ParameterRecord, OpenNewRefusesTypesItCannotOpen) {
    InterfaceParameterRecord r;
    std::strcpy(r.typeName, "NOSUCHLINK");
    int error = 0;
    EXPECT_EQ(CInterfaceFactory::OpenNew(r, &error), nullptr);
    EXPECT_EQ(error, qx::COM_NOT_IMPLEMENTED);
    std::strcpy(r.typeName, "TCPIP");
    std::strcpy(r.version, "VER002");   // no TCP/IP group yet
    EXPECT_EQ(CInterfaceFactory::OpenNew(r, &error), nullptr);
    EXPECT_EQ(error, qx::COM_ERROR);
}
