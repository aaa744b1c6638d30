// Loading the GPIB and PCI/SPI driver libraries, in a process of its own (a library loads once
// per process): missing, lacking one function, then complete.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../drivers/DriverDouble.h"
#include "QX_KEL2_DLL.h"
#include "interfaces/InterfaceFactory.h"
#include "support/KelSim.h"

using driver_test::DriverDouble;

namespace {

struct Driver {
    const char* name;
    int type;
    const char* env;
    const char* complete;
    const char* incomplete;
    const char* prefix;
    int (*connect)();                   // the export
    std::shared_ptr<CInterface> (*open)(int* error);    // the factory
};

int ConnectGpib() { return QX_ConnectNIgpib(0, 4); }
int ConnectPci() { return QX_ConnectPCI_SPI(0); }
std::shared_ptr<CInterface> OpenGpib(int* error) {
    InterfaceParameterRecord record;
    std::strcpy(record.typeName, "IEEE488");
    return CInterfaceFactory::OpenNew(record, error);
}
std::shared_ptr<CInterface> OpenPci(int* error) {
    InterfaceParameterRecord record;
    std::strcpy(record.typeName, "PCI_SPI");
    return CInterfaceFactory::OpenNew(record, error);
}

const Driver kDrivers[] = {
    {"GPIB", IF_TYPE_GPIB, "QX_GPIB_LIB", QX_TEST_GPIB_DOUBLE, QX_TEST_GPIB_INCOMPLETE, "gpibdouble", ConnectGpib,
     OpenGpib},
    {"PCI/SPI", IF_TYPE_PCI_SPI, "QX_PCI_SPI_LIB", QX_TEST_PCI_SPI_DOUBLE, QX_TEST_PCI_SPI_INCOMPLETE, "pcidouble",
     ConnectPci, OpenPci},
};

// The availability answer is cached: clearing the type's bit forgets it.
bool AvailableAfresh(int type) {
    const int mask = SetInterfaceTypeMask(GetInterfaceTypeMask() & ~type);
    SetInterfaceTypeMask(mask);
    return IsInterfaceTypeAvailable(type);
}

TEST(DriverLoading, MissingOrIncompleteLibraryGivesMinus33AndNothingOfItIsCalled) {
    kelsim_test::KelSim sim({"--axes", "1"});
    setenv("QX_TEST_GPIB_PORT", std::to_string(sim.Port()).c_str(), 1);
    setenv("QX_TEST_PCI_PORT", std::to_string(sim.Port()).c_str(), 1);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        int error = 0;
        // No file at all.
        setenv(d.env, "/nonexistent/libqx-no-such-driver.so", 1);
        EXPECT_FALSE(AvailableAfresh(d.type));
        EXPECT_EQ(d.open(&error), nullptr);
        EXPECT_EQ(error, -33);
        EXPECT_EQ(d.connect(), -1);

        // A file lacking one function: refused whole, none of its functions called.
        {
            DriverDouble incomplete(d.incomplete, d.prefix);
            setenv(d.env, d.incomplete, 1);
            EXPECT_FALSE(AvailableAfresh(d.type));
            error = 0;
            EXPECT_EQ(d.open(&error), nullptr);
            EXPECT_EQ(error, -33);
            EXPECT_EQ(d.connect(), -1);
            EXPECT_EQ(incomplete.Calls(), "");
        }
        char text[128] = "";
        ASSERT_TRUE(QX_TranslateError(-33, text, sizeof text));
        EXPECT_STREQ(text, "A DLL or one of the required functions could not be loaded");

        // The complete file: available, and a controller connects through it.
        setenv(d.env, d.complete, 1);
        EXPECT_TRUE(AvailableAfresh(d.type));
        const int id = d.connect();
        EXPECT_GE(id, 0);
        QX_CloseConnection(id);
        // Loaded once: another file named later changes nothing.
        setenv(d.env, "/nonexistent/libqx-no-such-driver.so", 1);
        const int again = d.connect();
        EXPECT_GE(again, 0);
        QX_CloseConnection(again);
    }
}

} // namespace
