// The driver library doubles as a test sees them: the same file the library loads (so the
// same instance), its record of calls and its failures on demand; and a trace file.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "support/KelSimSuite.h"
#include "support/TraceFile.h"

namespace driver_test {

class DriverDouble {
public:
    // prefix: "gpibdouble" or "pcidouble"
    DriverDouble(const char* file, const char* prefix) : m_prefix(prefix) {
        m_handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) ADD_FAILURE() << dlerror();
    }
    ~DriverDouble() {
        if (m_handle) dlclose(m_handle);
    }
    DriverDouble(const DriverDouble&) = delete;
    DriverDouble& operator=(const DriverDouble&) = delete;

    template <typename F>
    F Function(const char* name) const {
        return m_handle ? reinterpret_cast<F>(dlsym(m_handle, name)) : nullptr;
    }
    // The calls made since the last Calls(), one "name(args)" line each.
    std::string Calls() const {
        auto take = Function<int (*)(char*, int)>((m_prefix + "_TakeCalls").c_str());
        if (take == nullptr) return "<no TakeCalls>";
        std::string buffer(1 << 20, '\0');
        int n = take(buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0) return "<calls do not fit>";
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    // The next call of function fails with error.
    void FailNext(const char* function, int error) const {
        auto fail = Function<void (*)(const char*, int)>((m_prefix + "_FailNext").c_str());
        ASSERT_NE(fail, nullptr);
        fail(function, error);
    }

private:
    void* m_handle = nullptr;
    std::string m_prefix;
};

// A suite whose tests share one kelsim (two axes) behind a driver library double.
class DriverDoubleSuite : public kelsim_test::KelSimSuite {
protected:
    // Starts kelsim, points the library (libraryVariable) and the double (portVariable) at
    // it, and opens the double for the tests.
    static void StartDouble(const char* libraryVariable, const char* file, const char* prefix,
                            const char* portVariable) {
        StartSim({"--axes", "2"});
        setenv(libraryVariable, file, 1);
        setenv(portVariable, std::to_string(sim->Port()).c_str(), 1);
        driver = new DriverDouble(file, prefix);
    }
    static void TearDownTestSuite() {
        delete driver;
        driver = nullptr;
        KelSimSuite::TearDownTestSuite();
    }
    void SetUp() override { driver->Calls(); }

    // An answer line longer than the line buffer fails the read with -5 and its tail never
    // becomes the answer of the next question.
    static void ExpectLongLineDropped(CInterface& link) {
        sim->Control("FAULT * LONGLINE");   // 3000 characters and a line feed instead of the answer
        ASSERT_TRUE(link.SendString("ERR?"));
        char line[IF_MAX_NUMBER_OF_BYTES] = "";
        EXPECT_FALSE(link.ReceiveString(line, true));
        EXPECT_EQ(link.GetPortError(), -5);
        sim->Control("FAULT * NONE");
        ASSERT_TRUE(link.SendString("ERR?"));
        ASSERT_TRUE(link.ReceiveString(line, true)) << link.GetPortError();
        EXPECT_STREQ(line, "0\n");
    }

    static inline DriverDouble* driver = nullptr;
};

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The library's trace at DEBUG, for the life of the object.
using kelsim_test::TraceFile;

} // namespace driver_test
